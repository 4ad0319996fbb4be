#include "platform/http/url.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace platform::http {
namespace {

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// In "a%2Fb" the digits 2 and 15 give byte 47, the slash, and i then skips both digits. The result
// is never longer than the input, so one reserve is enough.
base::Result<std::string> Unescape(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A position past the end counts as a non-digit, so a text ending in "%4" fails instead of
      // being read beyond its end.
      int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Fail("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool TokenByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> FirstValue(const Values& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: 0xE9 then shifts to 14 and indexes 'E', where a negative char would
  // index outside the table.
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view text) { return Unescape(text, true); }

base::Result<std::string> PathUnescape(std::string_view text) { return Unescape(text, false); }

std::string MaskQuery(std::string_view query, const std::function<bool(std::string_view)>& secret) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    base::Result<std::string> unescaped = QueryUnescape(name);
    // A pair without "=" or with nothing after it is copied as it stands. If secret holds "token",
    // "token=abc&x=" becomes "token=******&x=".
    if (eq != std::string_view::npos && eq + 1 < pair.size() &&
        secret(unescaped ? std::string_view(*unescaped) : name)) {
      out.append(pair.substr(0, eq + 1)).append("******");
    } else {
      out.append(pair);
    }
    if (end < query.size()) out.push_back(query[end]);
    start = end + 1;
  }
  return out;
}

std::string MaskTarget(std::string_view target,
                       const std::function<bool(std::string_view)>& secret) {
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::string(target);
  const size_t end = std::min(target.find('#', mark), target.size());
  return std::string(target.substr(0, mark + 1)) +
         MaskQuery(target.substr(mark + 1, end - mark - 1), secret) +
         std::string(target.substr(end));
}

Values ParseQuery(std::string_view text) {
  Values out;
  while (!text.empty()) {
    std::string_view pair = text;
    size_t sep = pair.find_first_of("&;");
    if (sep != std::string_view::npos) {
      pair = text.substr(0, sep);
      text.remove_prefix(sep + 1);
    } else {
      text = {};
    }
    if (pair.empty()) continue;
    std::string_view name = pair, value;
    // Only the first "=" splits, so "a=b=c" is the name "a" with the value "b=c".
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto n = QueryUnescape(name);
    auto v = QueryUnescape(value);
    if (!n || !v) continue;
    out[*n].push_back(std::move(*v));
  }
  return out;
}

namespace {

// Appends "name=value", both escaped, led by "&" unless it is the first pair.
void AppendFormPair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  out += QueryEscape(name);
  out.push_back('=');
  out += QueryEscape(value);
}

}  // namespace

std::string EncodeForm(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) AppendFormPair(out, name, v);
  }
  return out;
}

template <class M>
  requires std::same_as<M, std::map<std::string, std::string>>
std::string EncodeForm(const M& values) {
  std::string out;
  for (const auto& [name, value] : values) AppendFormPair(out, name, value);
  return out;
}
template std::string EncodeForm(const std::map<std::string, std::string>& values);

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!TokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // Each "-" arms the next byte: "x-real-ip" becomes "X-Real-Ip".
    upper = c == '-';
  }
  return out;
}

bool HeaderNameEquals(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

}  // namespace platform::http
