// A Vantu stand-in and a client instance connected to it, with a settings section guarded by its
// own lock (as the configuration holds it), a fixed signing clock and recorded retry pauses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/panic.h"
#include "base/rwlock.h"
#include "standins/vantu/vantu.h"
#include "vantuclient/instance.h"

namespace vantuclient::testing {

inline constexpr char kAppID[] = "1001";
inline constexpr char kAuthKey[] = "k3y-secret";
inline constexpr int64_t kSignedSeconds = 1700000000;

// The live section and its lock, as the configuration holds them.
class LiveSection {
 public:
  OptionRef Ref() { return OptionRef(&option_, &mu_); }
  Option Get() const {
    std::shared_lock lock(mu_);
    return option_;
  }
  // A configuration change: the section is replaced whole.
  void Replace(Option o) {
    std::unique_lock lock(mu_);
    option_ = std::move(o);
  }

 private:
  mutable base::RWLock mu_;
  Option option_;
};

struct VantuRig {
  VantuRig() {
    EXPECT_TRUE(vantu.Start().has_value());
    Option o;
    o.IP = "127.0.0.1";
    o.Port = std::stoi(vantu.Address().substr(vantu.Address().rfind(':') + 1));
    o.AppID = kAppID;
    o.AuthKey = kAuthKey;
    section.Replace(o);
  }

  InstanceHooks Hooks() {
    InstanceHooks h;
    h.clock = &clock;
    h.pause = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      if (on_pause) on_pause(static_cast<int>(pauses.size()));
    };
    h.call_timeout = std::chrono::seconds(10);
    return h;
  }

  // Creates the instance; false (with a test failure) when it cannot connect.
  bool Connect(InstanceHooks hooks) {
    auto inst = Instance::Create(section.Ref(), std::move(hooks));
    EXPECT_TRUE(inst.has_value()) << (inst ? "" : inst.error().Text());
    if (!inst) return false;
    instance = std::move(*inst);
    return true;
  }
  bool Connect() { return Connect(Hooks()); }

  VANTU Client() { return instance->NewClient(); }

  // The payload of the last request the stand-in received ("" when none).
  standins::Vantu::Request Last() {
    auto r = vantu.Requests();
    EXPECT_FALSE(r.empty());
    return r.empty() ? standins::Vantu::Request{} : r.back();
  }

  standins::Vantu vantu{standins::VantuOptions{.appid = kAppID, .authkey = kAuthKey}};
  LiveSection section;
  base::FakeClock clock{base::FromUnixSeconds(kSignedSeconds)};
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void(int n)> on_pause;
  // Declared last: destroyed first, before the stand-in it talks to.
  std::unique_ptr<Instance> instance;
};

// The text a call raised, or "" when it returned.
template <class F>
std::string Raised(F&& call) {
  try {
    call();
  } catch (const base::Panic& p) {
    return p.what();
  }
  return "";
}

}  // namespace vantuclient::testing
