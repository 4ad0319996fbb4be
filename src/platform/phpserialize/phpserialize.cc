/*
 * Writes base::Value trees as PHP serialize text and parses such text back. Serialize hands one
 * output string to AppendValue, which recurses through itself for lists and through AppendMap for
 * maps; the first failure travels back up as a status. Unserialize runs a Reader, whose parsing
 * methods share a cursor and one error text, and return false as soon as something fails. A round
 * trip can change types: bytes and map keys come back as texts, an empty map as an empty list.
 */
#include "platform/phpserialize/phpserialize.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "base/sprintf.h"
#include "base/strings.h"

namespace platform::phpserialize {

namespace {

// Bounds the recursion of both writer and reader. The outermost value has depth 0, so a value
// inside 512 nested arrays passes and one inside 513 is refused.
constexpr int kMaxDepth = 512;

// The length counts bytes and nothing is escaped: a"b becomes s:3:"a"b";, so a reader must count
// rather than look for the closing quote.
void AppendString(std::string& out, std::string_view s) {
  out += "s:";
  out += std::to_string(s.size());
  out += ":\"";
  out += s;
  out += "\";";
}

// to_chars without a precision gives the shortest text that reads back as the same double. NaN and
// the infinities come first because to_chars would write them in lower case.
std::string FloatText(double f) {
  if (std::isnan(f)) return "NAN";
  if (std::isinf(f)) return f > 0 ? "INF" : "-INF";
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  return std::string(buf, end);
}

// A map key: an integer (the signed value) or a text.
using Key = std::variant<int64_t, std::string>;

// The integer PHP holds a text key as: decimal digits without a leading zero ("0" itself
// included), optionally after a minus ("-0" stays a text), within the signed 64-bit range.
std::optional<int64_t> PhpIntegerKey(std::string_view s) {
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  // Testing the size of s, not of digits, is what keeps "-0" a text: its digits are just "0", but
  // s has two characters.
  if (digits[0] == '0' && s.size() > 1) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return base::ParseInt64(s);
}

base::Status AppendValue(std::string& out, const base::Value& v, int depth);

base::Status AppendMap(std::string& out, const base::Map& m, int depth) {
  // The entries point into m, which must stay unchanged until they are written. Variants compare
  // by alternative before value, so int64_t standing first in Key is what sorts integers ahead of
  // texts.
  std::vector<std::pair<Key, const base::Value*>> entries;
  entries.reserve(m.size());
  for (const auto& [k, item] : m) {
    if (const int64_t* i = k.AsInt()) {
      entries.emplace_back(*i, &item);
    } else if (const uint64_t* u = k.AsUint()) {
      // The cast below would turn a larger value into a negative key.
      if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Fail("phpserialize: integer key out of range: " + std::to_string(*u));
      }
      entries.emplace_back(static_cast<int64_t>(*u), &item);
    } else if (const std::string* s = k.AsString()) {
      if (std::optional<int64_t> i = PhpIntegerKey(*s)) {
        entries.emplace_back(*i, &item);
      } else {
        entries.emplace_back(*s, &item);
      }
    } else {
      return base::Fail("phpserialize: unsupported key of type " + k.TypeName());
    }
  }
  // Integer keys by value come first, then text keys by bytes.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += "a:";
  out += std::to_string(entries.size());
  out += ":{";
  for (const auto& [key, item] : entries) {
    if (const int64_t* i = std::get_if<int64_t>(&key)) {
      out += "i:" + std::to_string(*i) + ";";
    } else {
      AppendString(out, std::get<std::string>(key));
    }
    if (auto s = AppendValue(out, *item, depth + 1); !s) return s;
  }
  out += '}';
  return {};
}

// On failure out keeps the part already written, so a caller must discard it.
base::Status AppendValue(std::string& out, const base::Value& v, int depth) {
  if (depth > kMaxDepth) return base::Fail("phpserialize: nesting deeper than 512 levels");
  switch (v.kind()) {
    case base::Value::Kind::kNil:
      out += "N;";
      return {};
    case base::Value::Kind::kBool:
      out += *v.AsBool() ? "b:1;" : "b:0;";
      return {};
    case base::Value::Kind::kInt:
      out += "i:" + std::to_string(*v.AsInt()) + ";";
      return {};
    case base::Value::Kind::kUint:
      if (*v.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Fail("phpserialize: integer out of range: " + std::to_string(*v.AsUint()));
      }
      out += "i:" + std::to_string(*v.AsUint()) + ";";
      return {};
    case base::Value::Kind::kFloat:
      out += "d:" + FloatText(*v.AsFloat()) + ";";
      return {};
    case base::Value::Kind::kString:
      AppendString(out, *v.AsString());
      return {};
    case base::Value::Kind::kBytes:
      AppendString(out, v.AsBytes()->data);
      return {};
    // The keys are the positions: a second element is written behind "i:1;". This run from 0 lets
    // Reader recognise a list again.
    case base::Value::Kind::kList: {
      const base::List& l = *v.AsList();
      out += "a:" + std::to_string(l.size()) + ":{";
      for (size_t i = 0; i < l.size(); ++i) {
        out += "i:" + std::to_string(i) + ";";
        if (auto s = AppendValue(out, l[i], depth + 1); !s) return s;
      }
      out += '}';
      return {};
    }
    case base::Value::Kind::kMap:
      return AppendMap(out, *v.AsMap(), depth);
    case base::Value::Kind::kStruct:
    case base::Value::Kind::kError:
      break;
  }
  return base::Fail("phpserialize: unsupported value of type " + v.TypeName());
}

// Parses one input, of which it holds only a view; the values it builds own their texts.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  base::Result<base::Value> ReadAll() {
    base::Value v;
    if (!Read(v, 0)) return base::Fail(std::move(err_));
    if (pos_ != s_.size()) {
      return base::Fail(base::Sprintf("phpserialize: unexpected data at offset %d", pos_));
    }
    return v;
  }

 private:
  // Returns false so that callers can report and leave in one statement. The offset is the
  // cursor's at the time of the call, which is why some callers move pos_ back first.
  bool Fail(std::string_view what) {
    if (err_.empty()) err_ = base::Sprintf("phpserialize: %s at offset %d", what, pos_);
    return false;
  }

  bool Expect(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return Fail(pos_ < s_.size() ? base::Sprintf("expected %q", std::string(1, c))
                                 : std::string("unexpected end of input"));
  }

  // The text up to (not including) the next c, which is consumed.
  bool Until(char c, std::string_view& out) {
    size_t end = s_.find(c, pos_);
    if (end == std::string_view::npos) return Fail("unexpected end of input");
    out = s_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }

  bool Integer(char end, int64_t& out) {
    size_t start = pos_;
    std::string_view t;
    if (!Until(end, t)) return false;
    std::string_view digits = t;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    // from_chars accepts a minus but no plus, hence the one stripped above. It stops quietly at a
    // foreign character, so p must reach the end: "12x" stops after 12 and is refused.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (digits.empty() || digits[0] == '+' || ec != std::errc() ||
        p != digits.data() + digits.size()) {
      pos_ = start;
      return Fail("invalid integer");
    }
    return true;
  }

  bool String(std::string& out) {
    int64_t n = 0;
    if (!Integer(':', n)) return false;
    if (n < 0 || static_cast<uint64_t>(n) > s_.size() - pos_) return Fail("invalid text length");
    if (!Expect('"')) return false;
    // The opening quote used up a byte since the first check. With the input s:3:"ab, 3 bytes
    // remain there and pass, but only 2 remain here; without this test substr would silently
    // shorten the text.
    if (static_cast<uint64_t>(n) > s_.size() - pos_) return Fail("unexpected end of input");
    out.assign(s_.substr(pos_, static_cast<size_t>(n)));
    pos_ += static_cast<size_t>(n);
    return Expect('"') && Expect(';');
  }

  bool Float(double& out) {
    size_t start = pos_;
    std::string_view t;
    if (!Until(';', t)) return false;
    if (t == "NAN") {
      out = std::numeric_limits<double>::quiet_NaN();
    } else if (t == "INF") {
      out = std::numeric_limits<double>::infinity();
    } else if (t == "-INF") {
      out = -std::numeric_limits<double>::infinity();
    } else {
      std::string_view digits = t;
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      // from_chars also accepts spellings such as "nan" and "inf"; the isnan and isinf tests below
      // refuse them, leaving only the three exact forms above.
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
          std::isnan(out) || std::isinf(out)) {
        pos_ = start;
        return Fail("invalid float");
      }
    }
    return true;
  }

  bool Array(base::Value& out, int depth) {
    int64_t n = 0;
    if (!Integer(':', n)) return false;
    // Each entry takes at least six bytes ("i:0;N;"), which bounds a declared count.
    if (n < 0 || static_cast<uint64_t>(n) > (s_.size() - pos_) / 6) {
      return Fail("invalid array length");
    }
    if (!Expect('{')) return false;
    std::vector<std::pair<base::Value, base::Value>> entries;
    entries.reserve(static_cast<size_t>(n));
    // Starts true so that an empty array becomes a list; keys 1, 0 clear it, since the order
    // counts.
    bool list = true;
    for (int64_t k = 0; k < n; ++k) {
      base::Value key;
      if (pos_ + 1 < s_.size() && s_[pos_] == 'i' && s_[pos_ + 1] == ':') {
        pos_ += 2;
        int64_t i = 0;
        if (!Integer(';', i)) return false;
        list = list && i == k;
        key = base::Value(i);
      } else if (pos_ + 1 < s_.size() && s_[pos_] == 's' && s_[pos_ + 1] == ':') {
        pos_ += 2;
        std::string text;
        if (!String(text)) return false;
        list = false;
        key = base::Value(std::move(text));
      } else {
        return Fail("invalid array key");
      }
      base::Value item;
      if (!Read(item, depth + 1)) return false;
      // Entries are gathered first because list or map is settled only by the last key.
      entries.emplace_back(std::move(key), std::move(item));
    }
    if (!Expect('}')) return false;
    if (list) {
      base::List l;
      l.reserve(entries.size());
      for (auto& e : entries) l.push_back(std::move(e.second));
      out = base::Value(std::move(l));
      return true;
    }
    base::Map m;
    for (auto& [key, item] : entries) {
      // Integer 15 and text "15" meet under one key here, so a:2:{i:15;N;s:2:"15";i:1;} gives a
      // single entry holding 1.
      base::Value text = key.AsInt() ? base::Value(std::to_string(*key.AsInt())) : key;
      m.insert_or_assign(std::move(text), std::move(item));
    }
    out = base::Value(std::move(m));
    return true;
  }

  // Consumes the type letter and, except after N, the colon, so String, Float and Array start just
  // behind them.
  bool Read(base::Value& out, int depth) {
    if (depth > kMaxDepth) return Fail("nesting deeper than 512 levels");
    if (pos_ >= s_.size()) return Fail("unexpected end of input");
    char type = s_[pos_++];
    if (type == 'N') {
      out = base::Value();
      return Expect(';');
    }
    if (!Expect(':')) return false;
    switch (type) {
      case 'b': {
        int64_t b = 0;
        if (!Integer(';', b)) return false;
        if (b != 0 && b != 1) return Fail("invalid flag");
        out = base::Value(b == 1);
        return true;
      }
      case 'i': {
        int64_t i = 0;
        if (!Integer(';', i)) return false;
        out = base::Value(i);
        return true;
      }
      case 'd': {
        double f = 0;
        if (!Float(f)) return false;
        out = base::Value(f);
        return true;
      }
      case 's': {
        std::string text;
        if (!String(text)) return false;
        out = base::Value(std::move(text));
        return true;
      }
      case 'a':
        return Array(out, depth);
      default:
        // Steps back over the colon and the type letter, so the error names the offset where the
        // value starts.
        --pos_;
        --pos_;
        return Fail(base::Sprintf("unsupported type %q", std::string(1, type)));
    }
  }

  std::string_view s_;
  // Never exceeds s_.size(), which keeps the unsigned s_.size() - pos_ from wrapping.
  size_t pos_ = 0;
  std::string err_;
};

}  // namespace

std::string SerializeIntegerMap(const std::map<int64_t, int64_t>& m) {
  std::string out = "a:" + std::to_string(m.size()) + ":{";
  for (const auto& [key, value] : m) {
    out += "i:";
    out += std::to_string(key);
    out += ";i:";
    out += std::to_string(value);
    out += ';';
  }
  out += '}';
  return out;
}

base::Result<std::string> Serialize(const base::Value& v) {
  std::string out;
  if (auto s = AppendValue(out, v, 0); !s) return base::Fail(s.error());
  return out;
}

base::Result<base::Value> Unserialize(std::string_view text) { return Reader(text).ReadAll(); }

}  // namespace platform::phpserialize
