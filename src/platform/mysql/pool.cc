/*
 * Lends connections to callers and runs each statement on a borrowed one. Run drives a call:
 * Acquire takes an idle connection, opens one or waits; the operation runs; Release passes the
 * connection to a waiter, keeps it idle or closes it. mu_ guards the idle list, the queue of
 * waiters and open_, which also counts places reserved for connections still being opened.
 * Connecting, polling and closing happen without the lock, so a slow server does not hold up other
 * callers.
 */
#include "platform/mysql/pool.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "platform/mysql/connection.h"

namespace platform::mysql {

using detail::Connection;
using detail::Failure;

const base::Error& ErrPoolClosed() {
  static const base::Error e = base::Error::Sentinel("sql: database is closed");
  return e;
}

const base::Error& ErrAcquireTimeout() {
  static const base::Error e =
      base::Error::Sentinel("sql: timed out waiting for a free connection");
  return e;
}

const base::Error& ErrOutcomeUnknown() {
  static const base::Error e =
      base::Error::Sentinel("sql: connection broke after the statement was sent");
  return e;
}

const base::Error& ErrDuplicateEntry() {
  static const base::Error e = base::Error::Sentinel("sql: duplicate entry for a unique key");
  return e;
}

const base::Error& ErrNoSuchTable() {
  static const base::Error e = base::Error::Sentinel("sql: no such table");
  return e;
}

// A caller waiting for a connection. Release hands it a connection, or leave to open one (conn
// stays empty and the open count already includes it).
struct Pool::Waiter {
  std::condition_variable cv;
  std::unique_ptr<Connection> conn;
  bool granted = false;
};

std::shared_ptr<Pool> Pool::Open(Options options) {
  return std::make_shared<Pool>(std::move(options), Token{});
}

Pool::Pool(Options options, Token) : options_(std::move(options)) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  // Declared outside the locked block, so the connections close after mu_ is let go.
  std::deque<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    // Connections in use stay counted until Release gets them back. Waiters stay queued too: each
    // takes itself out in Acquire once it wakes.
    open_ -= static_cast<int>(idle.size());
    for (Waiter* w : waiters_) w->cv.notify_one();
  }
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), static_cast<int>(waiters_.size()),
                   waits_};
}

base::Result<std::unique_ptr<Connection>> Pool::Acquire() {
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + options_.acquire_timeout;
  // Connections to close once the lock is let go: closing writes to the socket.
  std::vector<std::unique_ptr<Connection>> stale;
  // Declared after stale, so a return destroys the lock first and stale then closes its
  // connections unlocked.
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return base::Fail(ErrPoolClosed());
    if (options_.max_idle_time.count() > 0) {
      // Release adds at the back and reuse takes from the back, so the front has been idle longest
      // and the loop can stop at the first recent one.
      while (!idle_.empty() && now - idle_.front()->idle_since > options_.max_idle_time) {
        stale.push_back(std::move(idle_.front()));
        idle_.pop_front();
        --open_;
      }
    }
    std::unique_ptr<Connection> conn;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else if (options_.max_open <= 0 || open_ < options_.max_open) {
      // Reserves the place before unlocking; otherwise two callers could both see 19 of 20 open
      // and connect to make 21.
      ++open_;
    } else {
      Waiter w;
      waiters_.push_back(&w);
      ++waits_;
      w.cv.wait_until(lk, deadline, [&] { return w.granted || closed_; });
      // A granted waiter has already left the queue and owns a connection or a place, so it goes
      // on even if the pool closed or the deadline passed meanwhile.
      if (!w.granted) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
        return base::Fail(closed_ ? ErrPoolClosed() : ErrAcquireTimeout());
      }
      if (w.conn) return std::move(w.conn);  // straight from its last user: known good
    }
    lk.unlock();
    stale.clear();
    if (conn) {
      if (conn->LooksAlive()) return conn;
      // The server closed it while it sat idle: nothing was sent on it, take another.
      conn.reset();
      lk.lock();
      --open_;
      GrantOpenLocked();
      continue;
    }
    auto made = Connection::Connect(options_);
    if (!made) {
      lk.lock();
      // Unless the place is given back, each failed connect would lower the limit for good. The
      // grant lets the next waiter try.
      --open_;
      GrantOpenLocked();
      return base::Fail(made.error());
    }
    return made;
  }
}

void Pool::Release(std::unique_ptr<Connection> conn, bool reusable) {
  std::unique_lock lk(mu_);
  if (reusable && !closed_) {
    if (!waiters_.empty()) {
      // The connection only changes hands, so open_ stays as it is.
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(conn);
      w->granted = true;
      w->cv.notify_one();  // under the lock: the waiter may return and go away at once
      return;
    }
    int max_idle = options_.max_idle;
    if (options_.max_open > 0) max_idle = std::min(max_idle, options_.max_open);
    if (static_cast<int>(idle_.size()) < max_idle) {
      conn->idle_since = std::chrono::steady_clock::now();
      idle_.push_back(std::move(conn));
      return;
    }
  }
  --open_;
  GrantOpenLocked();
  lk.unlock();
  conn.reset();
}

void Pool::GrantOpenLocked() {
  if (closed_) return;  // Close wakes the waiters itself
  while (!waiters_.empty() && (options_.max_open <= 0 || open_ < options_.max_open)) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    // Counted here on the waiter's behalf, so no newcomer can take the place before it wakes.
    ++open_;
    w->cv.notify_one();
  }
}

template <class T, class Op>
base::Result<T> Pool::Run(Op op) {
  for (int attempt = 0;; ++attempt) {
    auto conn = Acquire();
    if (!conn) return base::Fail(conn.error());
    base::Result<T> r = op(**conn);
    // Read before Release, after which the connection may be closed or in another caller's hands.
    const Failure failure = (*conn)->last_failure();
    const bool reusable = (*conn)->reusable();
    Release(std::move(*conn), reusable);
    if (!r && failure == Failure::kBroken) {
      return base::Fail(ErrOutcomeUnknown().WithText(r.error().Text()));
    }
    // A success is returned even if the connection broke. Only kUnsent is repeated, and only once:
    // attempt 0 loops, attempt 1 returns its result.
    if (r || failure != Failure::kUnsent || attempt > 0) return r;
  }
}

base::Status Pool::Ping() {
  return Run<void>([](Connection& c) { return c.Ping(); });
}

base::Result<ExecResult> Pool::Exec(std::string_view query, const std::vector<base::Value>& args) {
  return Run<ExecResult>([&](Connection& c) { return c.Exec(query, args); });
}

base::Result<RowSet> Pool::Query(std::string_view query, const std::vector<base::Value>& args) {
  return Run<RowSet>([&](Connection& c) { return c.Query(query, args); });
}

}  // namespace platform::mysql
