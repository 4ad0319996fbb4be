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
#include <vector>

#include "base/clock.h"
#include "base/rwlock.h"
#include "standins/vantu/vantu.h"
#include "vantuclient/instance.h"

namespace vantuclient::testing {

inline constexpr char kAppID[] = "1001";
inline constexpr char kAuthKey[] = "k3y-secret";
inline constexpr int64_t kSignedSeconds = 1700000000;

// The live section and its lock.
class LiveSection {
 public:
  SettingsSource Source() {
    return SettingsSource{
        [this] {
          std::shared_lock lock(mu_);
          return s_;
        },
        [this](const std::function<void(Settings&)>& change) {
          std::unique_lock lock(mu_);
          change(s_);
        },
    };
  }
  Settings Get() const {
    std::shared_lock lock(mu_);
    return s_;
  }
  // A configuration change: the section is replaced whole.
  void Replace(Settings s) {
    std::unique_lock lock(mu_);
    s_ = std::move(s);
  }

 private:
  mutable base::RWLock mu_;
  Settings s_;
};

struct VantuRig {
  VantuRig() {
    EXPECT_TRUE(vantu.Start().has_value());
    Settings s;
    s.ip = "127.0.0.1";
    s.port = std::stoi(vantu.Address().substr(vantu.Address().rfind(':') + 1));
    s.appid = kAppID;
    s.authkey = kAuthKey;
    section.Replace(s);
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
    auto inst = Instance::Create(section.Source(), std::move(hooks));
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

}  // namespace vantuclient::testing
