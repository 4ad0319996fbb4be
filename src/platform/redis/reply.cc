/*
 * Settles connection settings, supplies the client's fixed errors and reads a reply as the C++
 * type a command expects. The four readers share one pattern: a failed Result passes its error on,
 * an error reply becomes an error with the server's text, and a type that does not fit ends in
 * ErrNil or Unexpected.
 */
#include "platform/redis/reply.h"

#include <algorithm>
#include <thread>

namespace platform::redis {

const base::Error& ErrNil() {
  static const base::Error e = base::Error::Sentinel("redis: nil");
  return e;
}

const base::Error& ErrClosed() {
  static const base::Error e = base::Error::Sentinel("redis: client is closed");
  return e;
}

const base::Error& ErrPoolTimeout() {
  static const base::Error e = base::Error::Sentinel("redis: connection pool timeout");
  return e;
}

const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::Sentinel("i/o timeout");
  return e;
}

Options WithDefaults(Options o) {
  using std::chrono::milliseconds;
  if (o.dial_timeout <= milliseconds(0)) o.dial_timeout = std::chrono::seconds(5);
  if (o.read_timeout <= milliseconds(0)) o.read_timeout = std::chrono::seconds(3);
  // Comes after the read time-out is settled because it builds on it: with both unset, read is 3 s
  // and this 4 s.
  if (o.pool_timeout <= milliseconds(0)) o.pool_timeout = o.read_timeout + std::chrono::seconds(1);
  if (o.pool_size <= 0) {
    // hardware_concurrency may give 0 when the count is unknown, so 1 is the floor: 8 gives 80
    // connections, 0 gives 10.
    o.pool_size = 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  return o;
}

namespace detail {
namespace {

base::Error Unexpected(const Reply& r) {
  return base::Error("redis: unexpected reply type " + std::to_string(static_cast<int>(r.type)));
}

}  // namespace

base::Result<std::string> ToText(base::Result<Reply> r) {
  if (!r) return base::Fail(r.error());
  switch (r->type) {
    case Reply::Type::kString:
    case Reply::Type::kStatus:
      return std::move(r->str);
    case Reply::Type::kNil:
      return base::Fail(ErrNil());
    case Reply::Type::kError:
      return base::Fail(r->str);
    default:
      return base::Fail(Unexpected(*r));
  }
}

base::Result<int64_t> ToInteger(base::Result<Reply> r) {
  if (!r) return base::Fail(r.error());
  if (r->type == Reply::Type::kInteger) return r->integer;
  if (r->type == Reply::Type::kError) return base::Fail(r->str);
  // Nil ends here too, as type 0, where ToText and ToOk give ErrNil.
  return base::Fail(Unexpected(*r));
}

base::Status ToOk(base::Result<Reply> r) {
  if (!r) return base::Fail(r.error());
  if (r->type == Reply::Type::kStatus) return {};
  if (r->type == Reply::Type::kError) return base::Fail(r->str);
  if (r->type == Reply::Type::kNil) return base::Fail(ErrNil());
  return base::Fail(Unexpected(*r));
}

base::Result<std::map<std::string, std::string>> ToTextMap(base::Result<Reply> r) {
  if (!r) return base::Fail(r.error());
  if (r->type == Reply::Type::kError) return base::Fail(r->str);
  if (r->type != Reply::Type::kArray || r->elements.size() % 2 != 0) {
    return base::Fail(Unexpected(*r));
  }
  std::map<std::string, std::string> out;
  // The elements a, 1, b, 2 become a=1 and b=2; a repeated field keeps its last value, and an
  // empty array gives an empty map.
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    out[r->elements[i].str] = r->elements[i + 1].str;
  }
  return out;
}

}  // namespace detail
}  // namespace platform::redis
