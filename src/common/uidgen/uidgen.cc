/*
 * Loads a generator's high part from a Redis counter and keeps the process-wide default generator.
 * Both load methods check their arguments, increment the key and pass the result to Apply,
 * together with a function that repeats the same load. The core generator keeps the first such
 * function and calls it for renewals, which therefore come back through the same load method. Init
 * publishes a generator after its load has succeeded, and GetId reads it without a lock.
 */
#include "common/uidgen/uidgen.h"

#include <atomic>
#include <mutex>

#include "base/no_destructor.h"
#include "base/panic.h"
#include "platform/redis/client.h"
#include "platform/redis/cluster.h"

namespace common::uidgen {
namespace {

// Checks the new high part, stores it with the counter at 0 and installs the renew function
// when the generator has none yet.
base::Status Apply(core::UidGen& gen, base::Result<int64_t> h24, core::RenewFunc renew) {
  if (!h24) return base::Fail(h24.error());
  uint64_t h = static_cast<uint64_t>(*h24);
  // Checked before Reset, so a refused value leaves the generator unchanged. A negative reply
  // becomes a huge unsigned number and fails here too.
  if (auto st = gen.VerifyH24(h); !st) return st;
  // A high part of 1 stores 0x10000000000, so without a section the next id is 0x10000000001.
  gen.Reset(h << 40);
  gen.SetRenewOnce(std::move(renew));
  return {};
}

// The renew function holds the generator weakly: the generator holds the function.
core::RenewFunc Again(const std::shared_ptr<core::UidGen>& gen,
                      std::function<base::Status(UidGen&)> load) {
  // A strong pointer here would form a cycle with the generator and keep both from being freed.
  return [weak = std::weak_ptr<core::UidGen>(gen), load = std::move(load)]() -> base::Status {
    auto g = weak.lock();
    if (!g) return base::Fail("<uidgen> the generator is gone");
    UidGen again(g);
    return load(again);
  };
}

std::mutex& DefaultMutex() {
  static std::mutex mu;
  return mu;
}

// Every default generator ever installed stays alive for the process, so GetId can read the
// current one through a plain atomic pointer.
std::vector<std::shared_ptr<UidGen>>& Defaults() {
  static base::NoDestructor<std::vector<std::shared_ptr<UidGen>>> all;
  return *all;
}

std::atomic<UidGen*> g_default{nullptr};

}  // namespace

base::Status UidGen::LoadH24FromRedis(const std::string& addr, const std::string& pass,
                                      const std::string& key, int db) {
  if (addr.empty()) return base::Fail("addr cannot be empty. tag: " + gen_->Tag());
  if (key.empty()) return base::Fail("key cannot be empty. tag: " + gen_->Tag());
  platform::redis::Options o;
  o.addr = addr;
  o.password = pass;
  o.db = db;
  platform::redis::Client client(o);
  // The arguments are captured by value because a renewal can run long after the caller's strings
  // are gone.
  return Apply(*gen_, client.Incr(key), Again(gen_, [addr, pass, key, db](UidGen& g) {
    return g.LoadH24FromRedis(addr, pass, key, db);
  }));
}

base::Status UidGen::LoadH24FromRedisCluster(const std::vector<std::string>& addrs,
                                             const std::string& pass, const std::string& key) {
  if (addrs.empty()) return base::Fail("addrs cannot be empty. tag: " + gen_->Tag());
  if (key.empty()) return base::Fail("key cannot be empty. tag: " + gen_->Tag());
  platform::redis::ClusterOptions o;
  o.addrs = addrs;
  o.password = pass;
  platform::redis::ClusterClient client(o);
  return Apply(*gen_, client.Incr(key), Again(gen_, [addrs, pass, key](UidGen& g) {
    return g.LoadH24FromRedisCluster(addrs, pass, key);
  }));
}

std::shared_ptr<UidGen> NewUidGen(std::string tag, std::shared_ptr<Logger> logger,
                                  const std::vector<Option>& opts) {
  return std::make_shared<UidGen>(core::NewUidGen(std::move(tag), std::move(logger), opts));
}

base::Status Init(const std::string& addr, const std::string& pwd, const std::string& key, int db) {
  auto gen = NewUidGen("default");
  if (auto st = gen->LoadH24FromRedis(addr, pwd, key, db); !st) return st;
  std::lock_guard lock(DefaultMutex());
  // The list needs the mutex, and storing the pointer under it too makes the last generator added
  // the current one when several Init calls overlap.
  Defaults().push_back(gen);
  g_default.store(gen.get(), std::memory_order_release);
  return {};
}

uint64_t GetId() {
  // Acquire pairs with the release in Init, so a thread that sees the pointer also sees the loaded
  // generator behind it.
  UidGen* gen = g_default.load(std::memory_order_acquire);
  if (gen == nullptr) throw base::Panic("<uidgen> no default generator: call Init first");
  return gen->Next();
}

}  // namespace common::uidgen
