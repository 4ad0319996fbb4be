#include "options/redis_sub.h"

#include <exception>
#include <utility>

#include "base/no_destructor.h"
#include "base/sprintf.h"
#include "base/stdout.h"
#include "base/task.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/conn.h"
#include "dao/apps.h"

namespace options {

namespace {

base::Value Field(const base::Value& notice, std::string_view key) {
  const base::Value* v = notice.Find(key);
  return v ? *v : base::Value();
}

}  // namespace

void ApplyNotice(std::string_view channel, std::string_view payload) {
  common::logs::Debug("redis接收到数据:", base::Sprintf("%s: message: %s\n", channel, payload));
  base::Value notice = base::Map{};
  if (base::Result<base::Value> decoded = common::utils::JsonDecodeWithError(payload); !decoded) {
    common::logs::Error(decoded.error());
  } else {
    notice = std::move(*decoded);
  }
  std::string type = base::Text(Field(notice, "type"));
  // A failed reload is logged by the reload; the cache keeps its record until the next notice.
  if (type == "1") {
    (void)dao::SetAppMap(Field(notice, "app_id"), Field(notice, "channel_id"));
  } else if (type == "2") {
    (void)dao::SetVersionMap(Field(notice, "app_id"), Field(notice, "channel_id"),
                             Field(notice, "version"));
  }
}

std::shared_ptr<ConfigSubscriber> ConfigSubscriber::Start(Options options) {
  // The default must be in place before the move, because options_ is const from then on.
  if (!options.redis) options.redis = configs::GetRedis;
  auto s = std::make_shared<ConfigSubscriber>(Key{}, std::move(options));
  // Blocks until subscribed. On false no task is started and sub_ is still null, which keeps Stop
  // from waiting for a done_ that nobody would set.
  if (!s->Subscribe()) return s;
  // The task holds its own reference, so the object outlives a caller that drops the returned
  // pointer.
  base::Go([s] {
    s->Receive();
    s->done_.Set();
  });
  return s;
}

void ConfigSubscriber::Stop() {
  // Set before sub_ is read: either Stop finds the new subscription, or Subscribe, checking under
  // the same mutex, finds the flag.
  stop_.Set();
  std::shared_ptr<platform::redis::Subscription> sub;
  {
    // Held only for the copy. The task takes mu_ too, so waiting for done_ under the lock could
    // hang both.
    std::lock_guard lock(mu_);
    sub = sub_;
  }
  if (sub) {
    sub->Close();
    // Must not be reached from the receiver task, for instance through on_notice, as the task
    // would wait for itself.
    done_.Wait();
  }
}

bool ConfigSubscriber::Subscribe() {
  while (!stop_.IsSet()) {
    std::shared_ptr<platform::redis::Client> client = options_.redis();
    // A null client becomes an ordinary error and takes the same path of print, pause and retry as
    // a refused subscription.
    auto sub = client ? client->Subscribe({kRuntimeConfigChannel})
                      : base::Result<std::shared_ptr<platform::redis::Subscription>>(
                            base::Fail("redis: no client"));
    if (sub) {
      {
        std::lock_guard lock(mu_);
        // A Stop that came meanwhile has not seen this subscription: close it here.
        if (stop_.IsSet()) {
          (*sub)->Close();
          return false;
        }
        sub_ = *sub;
      }
      if (options_.on_subscribed) options_.on_subscribed();
      return true;
    }
    base::StdoutLine(sub.error().Text());
    stop_.WaitFor(options_.retry_pause);
  }
  return false;
}

void ConfigSubscriber::Receive() {
  for (;;) {
    // Fetched anew on each round because Subscribe replaces sub_ after an error.
    std::shared_ptr<platform::redis::Subscription> sub;
    {
      std::lock_guard lock(mu_);
      sub = sub_;
    }
    // No time-out: notices may be hours apart. A vanished server shows as an error through the
    // socket's keep-alive probes, and Stop closes the subscription.
    base::Result<platform::redis::Message> m = sub->Receive();
    if (!m) {
      // With the flag set, the error is taken as the result of Stop's close, so the loop ends
      // without printing it.
      if (stop_.IsSet()) return;
      base::StdoutLine(m.error().Text());
      sub->Close();
      if (stop_.WaitFor(options_.retry_pause) || !Subscribe()) return;
      continue;
    }
    if (m->kind != platform::redis::Message::Kind::kMessage) continue;
    // One bad notice must not end the task that keeps the caches current.
    try {
      ApplyNotice(m->channel, m->payload);
    } catch (const std::exception& e) {
      common::logs::Error("notice failed:", e.what());
    }
    // Runs also after a notice that threw. It stands outside the try block, so the callback itself
    // must not throw.
    if (options_.on_notice) options_.on_notice();
  }
}

void RedisSub() {
  // The static is initialised once: the first call blocks until subscribed, and later calls start
  // no second receiver.
  static base::NoDestructor<std::shared_ptr<ConfigSubscriber>> running(ConfigSubscriber::Start({}));
  (void)running;
}

}  // namespace options
