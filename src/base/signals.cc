/*
 * A shared Registry, guarded by its mutex, holds the set of blocked signals and the subscribed
 * channels. BlockSignals must fill the set first; the first NotifySignals then starts one detached
 * thread that takes signals with sigwait and passes each to the channels that asked for it.
 */
#include "base/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/no_destructor.h"
#include "base/panic.h"

namespace base {
namespace {

struct Registry {
  Registry() { sigemptyset(&blocked); }
  std::mutex mu;
  sigset_t blocked;
  bool started = false;
  std::vector<std::pair<std::shared_ptr<Chan<int>>, std::set<int>>> subscribers;
};

Registry& Reg() {
  static NoDestructor<Registry> r;
  return *r;
}

void Loop() {
  sigset_t set;
  {
    std::lock_guard lock(Reg().mu);
    // The set is copied once, so signals blocked after this point are not waited for.
    set = Reg().blocked;
  }
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    bool delivered = false;
    {
      std::lock_guard lock(Reg().mu);
      for (auto& [ch, sigs] : Reg().subscribers) {
        if (sigs.count(sig)) {
          ch->TrySend(sig);
          // Set even when a full queue dropped the signal, so a slow subscriber does not end the
          // process.
          delivered = true;
        }
      }
    }
    // With no subscriber, SIGTERM (15) exits with status 143, while the four signals named here
    // are dropped.
    if (!delivered && sig != SIGPIPE && sig != SIGCHLD && sig != SIGURG && sig != SIGWINCH) {
      Exit(128 + sig);
    }
  }
}

}  // namespace

void BlockSignals(std::initializer_list<int> signals) {
  ::signal(SIGPIPE, SIG_IGN);
  std::lock_guard lock(Reg().mu);
  sigset_t add;
  sigemptyset(&add);
  for (int s : signals) {
    sigaddset(&add, s);
    sigaddset(&Reg().blocked, s);
  }
  pthread_sigmask(SIG_BLOCK, &add, nullptr);
}

void BlockServiceSignals() { BlockSignals({SIGINT, SIGTERM, SIGQUIT, SIGHUP}); }

void NotifySignals(const std::shared_ptr<Chan<int>>& ch, std::initializer_list<int> signals) {
  std::lock_guard lock(Reg().mu);
  Reg().subscribers.emplace_back(ch, std::set<int>(signals));
  if (!Reg().started) {
    Reg().started = true;
    std::thread(Loop).detach();
  }
}

void StopSignals(const std::shared_ptr<Chan<int>>& ch) {
  std::lock_guard lock(Reg().mu);
  auto& subs = Reg().subscribers;
  std::erase_if(subs, [&](const auto& s) { return s.first == ch; });
}

}  // namespace base
