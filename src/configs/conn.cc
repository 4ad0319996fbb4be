#include "configs/conn.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/no_destructor.h"
#include "base/sprintf.h"
#include "base/stdout.h"
#include "common/logs/logs.h"
#include "common/uidgen/uidgen.h"
#include "configs/config.h"
#include "configs/conn_internal.h"
#include "platform/mysql/pool.h"

namespace configs {
namespace {

using std::chrono::milliseconds;

constexpr const char* kUidgenKey = "uidgen";

int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// The pool handles; set at start-up (or by a test) and copied by every reader.
struct Pools {
  // Held only while a handle is copied or replaced, not while a pool is opened or pinged.
  std::mutex mu;
  common::db::Database velmoa, log, ext, main, loger;
};

Pools& P() {
  static base::NoDestructor<Pools> p;
  return *p;
}

// The pointer to member selects the pool, so Load(&Pools::ext) copies p.ext; the copy is complete
// before the guard lets go of the mutex.
common::db::Database Load(common::db::Database Pools::*member) {
  Pools& p = P();
  std::lock_guard<std::mutex> l(p.mu);
  return p.*member;
}

void Store(common::db::Database Pools::*member, common::db::Database db) {
  Pools& p = P();
  std::lock_guard<std::mutex> l(p.mu);
  p.*member = std::move(db);
}

std::mutex& PauseMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(milliseconds)>& PauseHook() {
  static base::NoDestructor<std::function<void(milliseconds)>> hook;
  return *hook;
}

// One Redis handle: the client in force, swapped whole, and the rebuild that at most one caller
// runs at a time while the others wait for its outcome.
class RedisSlot {
 public:
  struct Texts {
    const char* lost;           // the warning before a rebuild
    const char* rebuild_error;  // the warning of a rebuild whose PING failed, "%v" the error
  };

  RedisSlot(platform::redis::Options (*options)(), Texts texts)
      : options_(options), texts_(texts) {}

  // Installs the client before its PING, so the generation rises even when the server does not
  // answer, and callers waiting in Get go on to test the new client. The PING runs outside mu_, so
  // a slow server does not block others from reading the slot.
  base::Status Init(const platform::redis::Options& o) {
    auto client = std::make_shared<platform::redis::Client>(o);
    // Declared outside the locked block so that a last reference is dropped, and the client
    // destroyed, after mu_ is released.
    std::shared_ptr<platform::redis::Client> old;
    {
      std::lock_guard<std::mutex> l(mu_);
      old = std::exchange(client_, client);
      ++generation_;
    }
    // The old client goes when the last caller that holds it is done; here if none does.
    old.reset();
    base::Result<std::string> pong = client->Ping();
    base::StdoutLine(pong ? *pong : "");
    if (!pong) return base::Fail(pong.error());
    return {};
  }

  // Loops until a PING succeeds; there is no error result. Say callers A and B both fail on
  // generation 4: A sets rebuilding_ and leaves the lock, B waits. Init raises the generation to
  // 5, Rebuild wakes B, and both start the loop again with the new client.
  std::shared_ptr<platform::redis::Client> Get() {
    for (;;) {
      std::shared_ptr<platform::redis::Client> client;
      uint64_t generation;
      {
        std::lock_guard<std::mutex> l(mu_);
        client = client_;
        // Read under the same lock as the client, so the number tells later whether this very
        // client has been replaced.
        generation = generation_;
      }
      // A slot that was never initialised holds null and takes the rebuild path like a failed
      // PING.
      if (client != nullptr && client->Ping()) return client;
      {
        std::unique_lock<std::mutex> l(mu_);
        // Without this check, a caller whose PING failed on the old client would throw away the
        // one just built and pause again.
        if (generation_ != generation) continue;  // rebuilt meanwhile: test the new client
        if (rebuilding_) {
          // The wait releases the lock; the rebuilder wakes every waiter when it is done.
          rebuilt_.wait(l, [&] { return generation_ != generation || !rebuilding_; });
          continue;
        }
        // Set under the same lock that found it false, so two callers cannot both become the
        // rebuilder.
        rebuilding_ = true;
      }
      Rebuild();
    }
  }

 private:
  void Rebuild() {
    // Clears the flag and wakes the waiters on every way out of Rebuild, an exception included; a
    // flag left true would make later callers wait for a rebuild that nobody runs.
    struct Done {
      RedisSlot* slot;
      ~Done() {
        {
          std::lock_guard<std::mutex> l(slot->mu_);
          slot->rebuilding_ = false;
        }
        slot->rebuilt_.notify_all();
      }
    } done{this};
    common::logs::Waring(texts_.lost);
    ReconnectPause(std::chrono::seconds(1));
    // The options are fetched anew for each attempt, so a changed address or password takes effect
    // at the next rebuild.
    if (base::Status st = Init(options_()); !st) {
      common::logs::Waringf(texts_.rebuild_error, st.error().Text());
    }
  }

  platform::redis::Options (*const options_)();
  const Texts texts_;
  std::mutex mu_;
  std::condition_variable rebuilt_;
  std::shared_ptr<platform::redis::Client> client_;
  uint64_t generation_ = 0;
  bool rebuilding_ = false;
};

RedisSlot& MainRedis() {
  static base::NoDestructor<RedisSlot> s(
      &GetRedisOptions,
      RedisSlot::Texts{"redis8 connection losed,reconnecting...", "redis8 reconnect err:%v"});
  return *s;
}

RedisSlot& ByRedis() {
  static base::NoDestructor<RedisSlot> s(
      &GetByRedisOptions,
      RedisSlot::Texts{"redis8 connection losed,reconnecting...", "redis8 reconnect err:%v"});
  return *s;
}

RedisSlot& GameRedis() {
  static base::NoDestructor<RedisSlot> s(
      &GetGameRedisOptions,
      RedisSlot::Texts{"game redis0 connection losed,reconnecting...", "redis0 reconnect err:%v"});
  return *s;
}

}  // namespace

void ReconnectPause(milliseconds d) {
  std::function<void(milliseconds)> hook;
  {
    std::lock_guard<std::mutex> l(PauseMutex());
    // The hook is copied here and called without the mutex, so a long pause does not block
    // SetReconnectPause.
    hook = PauseHook();
  }
  if (hook) {
    hook(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

base::Status InitConect() {
  if (base::Status st = initDB(); !st) {
    common::logs::Error("mysql err:", st.error().Text());
    return st;
  }
  if (base::Status st = initMongoDB(); !st) {
    common::logs::Error("mongodb err:", st.error().Text());
    return st;
  }
  if (base::Status st = initRedis(GetRedisOptions()); !st) {
    common::logs::Error("qp redis err:", st.error().Text());
    return st;
  }
  // The generator gets the address, password and database number rather than the slot's client, so
  // a later rebuild of the slot does not pass through it.
  platform::redis::Options main = GetRedisOptions();
  if (base::Status st = common::uidgen::Init(main.addr, main.password, kUidgenKey, main.db); !st) {
    common::logs::Error("uidgen err:", st.error().Text());
    return st;
  }
  if (base::Status st = initbyRedis(GetByRedisOptions()); !st) {
    common::logs::Error("by redis err:", st.error().Text());
    return st;
  }
  if (base::Status st = initgameRedis(GetGameRedisOptions()); !st) {
    // The game Redis only serves the piggy bank: its accessor waits for it on first use.
    common::logs::Error("game redis err:", st.error().Text());
  }
  return {};
}

std::string DataSource(const EntityMysql& m, const std::string& database) {
  return base::Sprintf("%s:%s@tcp(%s)/%s?charset=%s", m.UserName, m.Password, m.Addr, database,
                       m.Charset);
}

base::Status initDB() {
  // This copy must outlive the steps, whose section members refer into it. It also makes all five
  // pools come from one record, even if a reload happens in between.
  const ConfAPI conf = GetConf();
  struct Step {
    common::db::Database Pools::*handle;
    const EntityMysql& section;
    std::string database;
  };
  const Step steps[] = {
      {&Pools::velmoa, conf.MysqlVelmoa, conf.MysqlVelmoa.Database},
      {&Pools::log, conf.MysqlLog, conf.MysqlLog.Database},
      {&Pools::ext, conf.MysqlExt, conf.MysqlExt.Database},
      {&Pools::main, conf.MysqlMain, conf.MysqlMain.Database},
      {&Pools::loger, conf.MysqlLog, kLogDatabase},
  };
  for (const Step& s : steps) {
    common::db::Database db;
    base::Status st =
        initMySQL(&db, DataSource(s.section, s.database), s.section.MaxOpen, s.section.MaxIdle);
    // Stored before the status is checked, so a pool whose ping failed can still be reached
    // through its accessor, while the pools later in the list are not opened.
    Store(s.handle, std::move(db));
    if (!st) return st;
  }
  return {};
}

base::Status initMySQL(common::db::Database* pool, const std::string& dataSource, int64_t maxOpen,
                       int64_t maxIdle) {
  base::Result<platform::mysql::Options> o = platform::mysql::ParseDataSource(dataSource);
  if (!o) return base::Fail(o.error());
  if (maxIdle > 0) {
    o->max_idle = ClampInt(maxIdle);
    o->max_idle_time = milliseconds(0);
  }
  if (maxOpen > 0) o->max_open = ClampInt(maxOpen);
  // A read or write that hangs ends the statement instead of holding the caller (and a lock it
  // may hold) without limit; the data source's own readTimeout/writeTimeout win.
  const EntityDeploy deploy = GetDeploy();
  if (o->read_timeout.count() == 0 && deploy.MySQLReadTimeout > 0) {
    o->read_timeout = std::chrono::seconds(deploy.MySQLReadTimeout);
  }
  if (o->write_timeout.count() == 0 && deploy.MySQLWriteTimeout > 0) {
    o->write_timeout = std::chrono::seconds(deploy.MySQLWriteTimeout);
  }
  pool->Type = "mysql";
  pool->DB = platform::mysql::Pool::Open(*std::move(o));
  return pool->DB->Ping();
}

base::Status initRedis(const platform::redis::Options& options) {
  return MainRedis().Init(options);
}

base::Status initbyRedis(const platform::redis::Options& options) {
  return ByRedis().Init(options);
}

base::Status initgameRedis(const platform::redis::Options& options) {
  return GameRedis().Init(options);
}

std::shared_ptr<platform::redis::Client> GetRedis() { return MainRedis().Get(); }
std::shared_ptr<platform::redis::Client> GetByRedis() { return ByRedis().Get(); }
std::shared_ptr<platform::redis::Client> GetGameRedis() { return GameRedis().Get(); }

common::db::Database mySQLVelmoa() { return Load(&Pools::velmoa); }
common::db::Database mySQLLog() { return Load(&Pools::log); }
common::db::Database mySQLExt() { return Load(&Pools::ext); }
common::db::Database mySQLMain() { return Load(&Pools::main); }
common::db::Database mySqlLoger() { return Load(&Pools::loger); }

namespace testing {

void SetReconnectPause(std::function<void(milliseconds)> pause) {
  std::lock_guard<std::mutex> l(PauseMutex());
  PauseHook() = std::move(pause);
}

void SetMySQLLog(common::db::Database db) { Store(&Pools::log, std::move(db)); }
void SetMySQLExt(common::db::Database db) { Store(&Pools::ext, std::move(db)); }
void SetMySQLMain(common::db::Database db) { Store(&Pools::main, std::move(db)); }
void SetMySqlLoger(common::db::Database db) { Store(&Pools::loger, std::move(db)); }

}  // namespace testing
}  // namespace configs
