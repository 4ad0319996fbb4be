// The unique-id generator on Redis: a generator whose high part is the new value of INCR on a
// Redis key (one server or a cluster), fetched at each load and again at each renewal, so ids
// differ across every process sharing the key. Also the process-wide default generator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/uidgen/core/uid_gen.h"

namespace common::uidgen {

using core::Logger;
using core::Option;

class UidGen {
 public:
  explicit UidGen(std::shared_ptr<core::UidGen> gen) : gen_(std::move(gen)) {}

  // The core generator's next id (raises at the stop threshold).
  uint64_t Next() { return gen_->Next(); }

  // Takes a high part from INCR of key on the server at addr (password, database number) with
  // a client of its own, and restarts the counter at 0. The first successful load also makes
  // renewals repeat it with the same arguments. On an error the generator is left as it was.
  base::Status LoadH24FromRedis(const std::string& addr, const std::string& pass,
                                const std::string& key, int db);
  // The same on a cluster given by some of its node addresses.
  base::Status LoadH24FromRedisCluster(const std::vector<std::string>& addrs,
                                       const std::string& pass, const std::string& key);

  // The core generator's RenewNow: a new load with the arguments of the first one.
  base::Status RenewNow() { return gen_->RenewNow(); }

  core::UidGen& Core() { return *gen_; }

 private:
  std::shared_ptr<core::UidGen> gen_;
};

// A generator around a new core generator made with the same arguments.
std::shared_ptr<UidGen> NewUidGen(std::string tag, std::shared_ptr<Logger> logger = nullptr,
                                  const std::vector<Option>& opts = {});

// Makes a generator with the tag "default" and loads it with LoadH24FromRedis; when the load
// succeeds it becomes the process-wide default that GetId uses (a failed Init leaves the
// previous default, if any, in place).
base::Status Init(const std::string& addr, const std::string& pwd, const std::string& key, int db);

// The default generator's next id. Raises base::Panic before a successful Init.
uint64_t GetId();

}  // namespace common::uidgen
