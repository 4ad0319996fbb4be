// Compare-and-set of stored per-user values. Several instances of the service share the stores,
// so a value that is read, changed and written back is written only while it still holds what
// was read; a writer that lost the race reads the value again, runs its rule again and retries,
// a bounded number of times with a short random pause between tries.
//
//   base::Result<int> conflicts = dao::RetryOnConflict("user_redis 42", [&] {
//     ... read, compute, conditional write ...
//     return base::Result<bool>(rows_changed == 1);  // false: someone wrote first, try again
//   });
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace dao {

// Tries of one compare-and-set before it gives up.
inline constexpr int kCasTries = 16;

// "the stored value kept changing under a compare-and-set": every try lost to a concurrent
// writer. Compare with Is.
const base::Error& ErrCasExhausted();

// Runs attempt until it gives true (written) or an error, at most kCasTries times while it gives
// false (a conflict). Each conflict is logged at information level with `what` and the try, so
// operators (and the bench) can count them; after the last try the result is ErrCasExhausted
// and an ERR line. Gives the number of conflicts met on the way.
base::Result<int> RetryOnConflict(std::string_view what,
                                  const std::function<base::Result<bool>()>& attempt);

}  // namespace dao
