/*
 * Repeats a conditional write that lost to another writer, pausing for a random time after each
 * conflict but the last, and keeps no state between calls beyond each thread's random generator.
 */
#include "dao/cas.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "common/logs/logs.h"

namespace dao {
namespace {

// A pause of up to 2^try milliseconds (at most 16): writers that met keep apart instead of
// meeting again at once.
void PauseAfterConflict(int tries) {
  thread_local std::minstd_rand random(std::random_device{}());
  // Tries 1, 2 and 3 may wait up to 2, 4 and 8 ms; from try 4 on the limit stays at 16 ms.
  const int most = 1 << std::min(tries, 4);
  std::uniform_int_distribution<int> micros(0, most * 1000);
  std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
}

}  // namespace

const base::Error& ErrCasExhausted() {
  static const base::Error e =
      base::Error::Sentinel("the stored value kept changing under a compare-and-set");
  return e;
}

base::Result<int> RetryOnConflict(std::string_view what,
                                  const std::function<base::Result<bool>()>& attempt) {
  for (int tries = 1;; ++tries) {
    base::Result<bool> written = attempt();
    if (!written) return base::Fail(std::move(written.error()));
    // A write that succeeds at the first try gives 0 conflicts.
    if (*written) return tries - 1;
    common::logs::Info("cas conflict: ", std::string(what), ", try ", tries);
    if (tries == kCasTries) break;
    PauseAfterConflict(tries);
  }
  common::logs::Error("cas gave up: ", std::string(what), ", ", kCasTries, " tries");
  return base::Fail(ErrCasExhausted());
}

}  // namespace dao
