// The core of the unique-id generator: 64-bit ids made of a high part fetched from elsewhere
// (a load, see common/uidgen) and a 40-bit counter advanced with one atomic addition per id.
// It starts a renewal of the high part in the background when the counter nears its end and
// refuses to issue ids close to the very end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace common::uidgen::core {

// Receives the generator's renewal messages; each call is one message made of the values.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(const base::List& args) = 0;
  virtual void Warn(const base::List& args) = 0;
};

// Writes each message as one line through the plain logger (base::StdLog), the values
// separated by blanks; Info and Warn look alike.
std::shared_ptr<Logger> DefaultLogger();

class UidGen;
// Applied in order to a new generator before NewUidGen returns it.
using Option = std::function<void(UidGen&)>;
// Writes the section (1 to 15) into bits 63 to 60 of every id; the high part then has 20 bits.
Option WithSection(uint8_t section);
// Starts renewal tasks through spawn instead of on a new task of their own (tests run them in
// the calling task to see them start).
Option WithSpawner(std::function<void(std::function<void()>)> spawn);

// Fetches a new high part and stores it in the generator.
using RenewFunc = std::function<base::Status()>;

class UidGen : public std::enable_shared_from_this<UidGen> {
 public:
  static constexpr uint64_t kCounterMask = 0xFFFFFFFFFFull;      // 2^40 - 1
  static constexpr uint64_t kRenewThreshold = 0xCCCCCCCCCCull;   // 80 % of 2^40
  static constexpr uint64_t kRenewSpacingMask = 0x1FFFFFFFFull;  // 2^33 - 1
  static constexpr uint64_t kStopThreshold = 0xF5C28F5C28ull;    // 96 % of 2^40

  // The next id. From the renewal threshold on, an id whose low 33 bits are zero starts a
  // renewal task; at the stop threshold it raises base::Panic "<uidgen> the low 40 bits are
  // about to run out" (the failing call still advances the counter). Lock-free.
  uint64_t Next();

  // Calls the renew function (read under the lock, called outside it) and returns its result.
  // Without a renew function (no successful load yet) it raises base::Panic.
  base::Status RenewNow();

  // Stores n as the last id issued; with a section, bits 63 to 60 hold the section instead of
  // those of n.
  void Reset(uint64_t n);

  // An error for a high part that may not be used: 0, or above 0x0FFFFF with a section and
  // above 0xFFFFFF without.
  base::Status VerifyH24(uint64_t h24) const;

  // Sets the renew function unless one is set already; true when it was set now.
  bool SetRenewOnce(RenewFunc renew);

  uint8_t Section() const { return section_; }
  const std::string& Tag() const { return tag_; }

 private:
  friend struct NewUidGenFn;
  friend Option WithSection(uint8_t);
  friend Option WithSpawner(std::function<void(std::function<void()>)>);
  UidGen(std::string tag, std::shared_ptr<Logger> logger);
  void StartRenewal();

  std::atomic<uint64_t> n_{0};
  uint8_t section_ = 0;
  const std::string tag_;
  const std::shared_ptr<Logger> logger_;
  std::function<void(std::function<void()>)> spawn_;
  std::mutex mu_;  // guards renew_
  RenewFunc renew_;
};

// NewUidGen(tag, logger, opts): a generator with the counter at 0, the tag, the logger
// (DefaultLogger when null) and the options applied in order. A function object, so that calls
// of the Redis wrapper's NewUidGen, whose arguments belong to this namespace, stay unambiguous.
struct NewUidGenFn {
  std::shared_ptr<UidGen> operator()(std::string tag, std::shared_ptr<Logger> logger = nullptr,
                                     const std::vector<Option>& opts = {}) const;
};
inline constexpr NewUidGenFn NewUidGen{};

}  // namespace common::uidgen::core
