/*
 * Issues ids from one atomic 64-bit value whose low 40 bits count up while the bits above hold the
 * fetched high part. Next advances the value and, late in the range, hands a renewal to a
 * background task; that task runs the stored renew function, which is expected to call Reset with
 * a new high part. The options write plain fields, so they belong before the generator is shared
 * between threads.
 */
#include "common/uidgen/core/uid_gen.h"

#include <exception>

#include "base/panic.h"
#include "base/sprintf.h"
#include "base/stdlog.h"
#include "base/task.h"

namespace common::uidgen::core {
namespace {

class StdLogger : public Logger {
 public:
  void Info(const base::List& args) override { Write(args); }
  void Warn(const base::List& args) override { Write(args); }

 private:
  static void Write(const base::List& args) {
    std::string line;
    for (const auto& v : args) {
      if (!line.empty()) line += ' ';
      line += base::Text(v);
    }
    base::StdLog(line);
  }
};

}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<StdLogger>();
  return logger;
}

Option WithSection(uint8_t section) {
  return [section](UidGen& g) { g.section_ = section; };
}

Option WithSpawner(std::function<void(std::function<void()>)> spawn) {
  return [spawn = std::move(spawn)](UidGen& g) { g.spawn_ = spawn; };
}

UidGen::UidGen(std::string tag, std::shared_ptr<Logger> logger)
    : tag_(std::move(tag)), logger_(logger ? std::move(logger) : DefaultLogger()) {}

std::shared_ptr<UidGen> NewUidGenFn::operator()(std::string tag, std::shared_ptr<Logger> logger,
                                                const std::vector<Option>& opts) const {
  // The constructor is private, which rules out make_shared here. The generator must be owned by a
  // shared_ptr because StartRenewal calls shared_from_this.
  std::shared_ptr<UidGen> g(new UidGen(std::move(tag), std::move(logger)));
  for (const auto& opt : opts) opt(*g);
  return g;
}

uint64_t UidGen::Next() {
  uint64_t x = n_.fetch_add(1) + 1;
  uint64_t v = x & kCounterMask;
  if (v >= kStopThreshold) throw base::Panic("<uidgen> the low 40 bits are about to run out");
  // Multiples of 2^33 are tested, so a failed renewal gets further chances: the first past the
  // threshold is 103 * 2^33 and the last before the stop is 122 * 2^33, 20 in all.
  if (v >= kRenewThreshold && (x & kRenewSpacingMask) == 0) StartRenewal();
  return x;
}

void UidGen::StartRenewal() {
  // The task owns a reference, so the generator outlives a running renewal. Exceptions end in a
  // warning instead of leaving the task.
  std::function<void()> task = [self = shared_from_this()] {
    try {
      auto st = self->RenewNow();
      if (!st) {
        self->logger_->Warn({base::Sprintf("<uidgen> renew failed. tag: %s, reason: %s", self->tag_,
                                           st.error().Text())});
      } else {
        self->logger_->Info({base::Sprintf("<uidgen> renew succeeded. tag: %s", self->tag_)});
      }
    } catch (const std::exception& e) {
      self->logger_->Warn({base::Sprintf("<uidgen> panic, renew failed. tag: %s, reason: %+v",
                                         self->tag_, std::string(e.what()))});
    } catch (...) {
      self->logger_->Warn({base::Sprintf("<uidgen> panic, renew failed. tag: %s, reason: %+v",
                                         self->tag_, std::string("unknown failure"))});
    }
  };
  if (spawn_) {
    spawn_(std::move(task));
  } else {
    base::Go(std::move(task));
  }
}

base::Status UidGen::RenewNow() {
  RenewFunc renew;
  {
    std::lock_guard lock(mu_);
    // Copied so that the call happens without the lock: a renewal may reach SetRenewOnce, which
    // locks the same mutex and would deadlock.
    renew = renew_;
  }
  if (!renew) throw base::Panic("<uidgen> no renew function: load a high part first. tag: " + tag_);
  return renew();
}

void UidGen::Reset(uint64_t n) {
  if (section_ != 0) {
    // The low 60 bits of n stay: section 1 turns 0x0000050000000000 into 0x1000050000000000.
    // Section 0 means that none is set.
    n = (static_cast<uint64_t>(section_) << 60) | (n & 0x0FFFFFFFFFFFFFFFull);
  }
  n_.store(n);
}

base::Status UidGen::VerifyH24(uint64_t h24) const {
  if (h24 == 0) return base::Fail("the h24 should not be 0. tag: " + tag_);
  if (section_ != 0) {
    if (h24 > 0x0FFFFF) return base::Fail("the h20 should not exceed 0x0FFFFF. tag: " + tag_);
  } else if (h24 > 0xFFFFFF) {
    return base::Fail("the h24 should not exceed 0xFFFFFF. tag: " + tag_);
  }
  return {};
}

bool UidGen::SetRenewOnce(RenewFunc renew) {
  std::lock_guard lock(mu_);
  if (renew_) return false;
  renew_ = std::move(renew);
  return true;
}

}  // namespace common::uidgen::core
