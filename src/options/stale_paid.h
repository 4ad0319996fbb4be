// Paid orders that never finished: an order at status 1 (paid) whose confirmation stopped before
// the delivered update (the process was killed, the database went away, the read-back of a lost
// answer ran out) is never taken up again by a confirmation. The sweep finds such orders in this
// and last month's order tables and leaves one prop_fail row (and one error line) for each, for
// the operators; it never delivers and never changes the order row. Several instances may sweep
// at once: the row is inserted only when the order has none.
//
//   base::Go([] { options::StalePaidSweep(); });  // every deploy.stale_paid_scan seconds
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace options {

// The prop_fail message of a paid order whose delivery did not finish.
inline constexpr const char* kStalePaidMsg = "paid, delivery not finished";

// One pass at `now`: orders paid more than deploy.stale_paid_after seconds before it, still at
// status 1 and without a prop_fail row, each get one. Gives the rows written.
int64_t SweepStalePaid(base::SysTime now);

// SweepStalePaid at once and then every deploy.stale_paid_scan seconds (both read at each pass,
// so a configuration change applies), for the life of the process.
[[noreturn]] void StalePaidSweep();

}  // namespace options
