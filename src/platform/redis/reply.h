// Redis replies as values, the errors the client gives, and the connection settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::redis {

// One reply of the server. Error replies reach callers of the typed commands and of Do as
// base::Error with the server's own text; kError is only seen inside pipelined and nested replies.
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // status, bulk string or error text
  int64_t integer = 0;
  std::vector<Reply> elements;
};

// The key or field does not exist ("redis: nil"); compare with Is.
const base::Error& ErrNil();
// The client or subscription was closed ("redis: client is closed").
const base::Error& ErrClosed();
// No pooled connection became free within the pool time-out ("redis: connection pool timeout").
const base::Error& ErrPoolTimeout();
// A dial, read or write did not finish in time ("i/o timeout"); it is the cause of the errors
// "dial tcp ADDR: i/o timeout", "read tcp ADDR: i/o timeout" and so on.
const base::Error& ErrTimeout();

// Settings of a client. Zero or negative values take the defaults given beside them.
struct Options {
  std::string addr = "127.0.0.1:6379";        // "host:port"
  std::string password;                       // sent with AUTH when not empty
  int db = 0;                                 // selected when not 0
  int pool_size = 0;                          // connections at most; default 10 per CPU
  std::chrono::milliseconds pool_timeout{0};  // wait for a free connection; default read + 1 s
  std::chrono::milliseconds dial_timeout{0};  // default 5 s
  std::chrono::milliseconds read_timeout{0};  // per reply, also bounds each write; default 3 s
};

// The options with every default filled in.
Options WithDefaults(Options o);

namespace detail {

// The typed readings of a reply. A kError reply becomes an error with its text.
base::Result<std::string> ToText(base::Result<Reply> r);  // nil gives ErrNil
base::Result<int64_t> ToInteger(base::Result<Reply> r);
base::Status ToOk(base::Result<Reply> r);
base::Result<std::map<std::string, std::string>> ToTextMap(base::Result<Reply> r);

}  // namespace detail
}  // namespace platform::redis
