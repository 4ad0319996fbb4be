// The driver's data source text: [user[:password]@][tcp[(address)]]/database[?param=value&...].
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sprintf.h"
#include "base/strings.h"
#include "platform/mysql/pool.h"

namespace platform::mysql {
namespace {

base::Error Invalid(std::string_view why) {
  return base::Error("invalid data source: " + std::string(why));
}

// A duration such as "5s", "1.5s", "500ms" or "1m30s"; nullopt when it is not one.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Zero is the one number accepted without a unit; "5" leaves an empty unit in the loop and is
  // refused.
  if (s == "0") return std::chrono::milliseconds(0);
  double total_ms = 0;
  // Each round takes one number and its unit off the front of s and adds it up in milliseconds:
  // "1m30s" gives 1 * 60000, then 30 * 1000, 90000 in all.
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    double number = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + i, number);
    // The scan above lets several dots through, so the number has to use up the whole run: for
    // "1.2.3" from_chars stops at the second dot and the text is refused.
    if (ec != std::errc() || end != s.data() + i) return std::nullopt;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double scale;
    if (unit == "ns") {
      scale = 1e-6;
    } else if (unit == "us" || unit == "\xC2\xB5s") {
      scale = 1e-3;
    } else if (unit == "ms") {
      scale = 1;
    } else if (unit == "s") {
      scale = 1e3;
    } else if (unit == "m") {
      scale = 60e3;
    } else if (unit == "h") {
      scale = 3600e3;
    } else {
      return std::nullopt;
    }
    total_ms += number * scale;
  }
  // Bounds the sum before the cast, as converting a double beyond the range of int64_t is
  // undefined. The cast drops a fraction: "1500us" sums to 1.5 and yields 1 ms.
  if (total_ms > 1e12) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(total_ms));
}

// Overwrites only the parts that are given, so ":3307" keeps the default host and "db1" the
// default port.
base::Status ParseAddress(std::string_view addr, Options& o) {
  if (addr.empty()) return {};
  std::string_view host = addr;
  std::string_view port;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return base::Fail(Invalid("bad address"));
    // Brackets let a host hold colons: in "[::1]:3307" close is 4, the host is the 3 characters
    // "::1" and rest is ":3307".
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Fail(Invalid("bad address"));
      port = rest.substr(1);
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (!host.empty()) o.host = std::string(host);
  if (!port.empty()) {
    std::optional<int64_t> p = base::ParseInt64(port);
    if (!p || *p <= 0 || *p > 65535) return base::Fail(Invalid("bad port"));
    o.port = static_cast<int>(*p);
  }
  return {};
}

// Takes the pairs from left to right; for a repeated key the last value stays. Values are used as
// written, with no percent decoding.
base::Status ParseParams(std::string_view params, Options& o) {
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view pair = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (key == "charset") {
      o.charset = std::string(value);
      continue;
    }
    std::chrono::milliseconds* target = nullptr;
    if (key == "timeout") {
      target = &o.connect_timeout;
    } else if (key == "readTimeout") {
      target = &o.read_timeout;
    } else if (key == "writeTimeout") {
      target = &o.write_timeout;
    } else {
      return base::Fail(Invalid(base::Sprintf("unknown parameter %q", key)));
    }
    auto d = ParseDuration(value);
    if (!d) return base::Fail(Invalid(base::Sprintf("bad duration for %s", key)));
    *target = *d;
  }
  return {};
}

}  // namespace

base::Result<Options> ParseDataSource(std::string_view dsn) {
  Options o;
  // The last slash divides the text, so a password may hold '/', while the database name and the
  // parameters may not.
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return base::Fail(Invalid("missing the slash before the database name"));
  }
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);

  size_t question = tail.find('?');
  o.database = std::string(tail.substr(0, question));
  if (question != std::string_view::npos) {
    if (auto ok = ParseParams(tail.substr(question + 1), o); !ok) return base::Fail(ok.error());
  }

  // The last '@' ends the credentials, so a password may hold '@' and ':'.
  std::string_view net = head;
  if (size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    net = head.substr(at + 1);
    size_t colon = cred.find(':');
    o.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) o.password = std::string(cred.substr(colon + 1));
  }
  if (!net.empty()) {
    std::string_view addr;
    if (size_t open = net.find('('); open != std::string_view::npos) {
      if (net.back() != ')') return base::Fail(Invalid("unclosed address"));
      addr = net.substr(open + 1, net.size() - open - 2);
      net = net.substr(0, open);
    }
    // With nothing before the slash the defaults stand, but an address needs the word in front:
    // "(db1:3306)" leaves net empty here and is refused.
    if (net != "tcp") return base::Fail(Invalid("only tcp addresses are supported"));
    if (auto ok = ParseAddress(addr, o); !ok) return base::Fail(ok.error());
  }
  return o;
}

}  // namespace platform::mysql
