/*
 * Turns YAML text into a Doc tree or a Value. ParseYaml checks the bracket depth, lets yaml-cpp
 * parse, and has Builder copy the nodes into Docs while counting nodes and depth; exceptions on
 * the way become failed Results. Plain scalars get their type here, tried in the order bool,
 * integer, float, text, while quoted ones stay text. YamlValue adds the conversion from Doc to
 * Value.
 */
#include "base/yaml.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/no_destructor.h"
#include "base/sprintf.h"

namespace base {

namespace {

constexpr int kMaxDepth = 512;
constexpr size_t kMaxNodes = 1'000'000;

// The match is exact on the listed spellings: "yes" is true, but "yEs" stays text. out is written
// only on a match.
bool ResolveBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (s == t) return (out = true);
  }
  for (auto f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// Integers: [-+]? then 0b..., 0o..., 0x..., 0 followed by octal digits, or decimal; "_" may
// separate digits. Sets kInt, or kUint for a positive value beyond the signed range.
bool ResolveInt(std::string_view s, Doc& d) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  int base = 10;
  // "0x1F" is read in base 16 as 31 and "010" in base 8 as 8; a lone "0" stays decimal.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'b' ? 2 : s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  if (digits.empty()) return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // from_chars stops at the first character that is no digit of the base, so "12ab" and "08" are
  // refused here.
  if (p != digits.data() + digits.size()) return false;
  if (ec != std::errc()) {
    // A decimal integer beyond 64 bits reads as a float.
    if (base != 10) return false;
    d.kind = Doc::Kind::kFloat;
    d.f = std::strtod(digits.c_str(), nullptr) * (neg ? -1 : 1);
    return true;
  }
  if (neg) {
    if (mag > uint64_t{1} << 63) return false;
    d.kind = Doc::Kind::kInt;
    // Negates in unsigned arithmetic, where nothing can overflow: a mag of 5 gives -5, and 2^63
    // gives the lowest int64_t.
    d.i = static_cast<int64_t>(~mag + 1);
  } else if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    d.kind = Doc::Kind::kUint;
    d.u = mag;
  } else {
    d.kind = Doc::Kind::kInt;
    d.i = static_cast<int64_t>(mag);
  }
  return true;
}

// Floats: [-+]? digits with an optional "." and exponent (at least one of them), or .inf/.nan.
bool ResolveFloat(std::string_view s, Doc& d) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    d.kind = Doc::Kind::kFloat;
    d.f = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    d.kind = Doc::Kind::kFloat;
    d.f = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // clean collects the number without sign and underscores, in a form from_chars reads: "-1_000.5"
  // gives "1000.5", and the sign is put back at the end.
  std::string clean;
  size_t i = 0;
  int mantissa_digits = 0;
  bool dot = false, exp = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      ++mantissa_digits;
      clean += c;
    } else if (c == '_' && mantissa_digits > 0) {
      continue;
    } else if (c == '.' && !dot) {
      dot = true;
      clean += c;
    } else {
      break;
    }
  }
  if (mantissa_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exp = true;
    clean += 'e';
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) clean += body[i++];
    size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') clean += body[i++];
    // An exponent needs at least one digit, so "1e" and "1e+" are no floats.
    if (i == start) return false;
  }
  // Digits alone are refused, so "08", which ResolveInt turned down, ends as text instead of 8.0.
  if (i != body.size() || (!dot && !exp)) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  // from_chars leaves v unchanged when the result is out of range, so strtod supplies it: "1e999"
  // becomes infinity.
  if (ec == std::errc::result_out_of_range) {
    v = std::strtod(clean.c_str(), nullptr);  // infinity or zero
  } else if (ec != std::errc() || p != clean.data() + clean.size()) {
    return false;
  }
  d.kind = Doc::Kind::kFloat;
  d.f = neg ? -v : v;
  return true;
}

// A refused attempt leaves d unchanged, so the next one starts clean. d.text keeps the source
// spelling whatever the kind: "0x1F" has i = 31 and still that text.
void ResolvePlain(Doc& d) {
  if (ResolveBool(d.text, d.b)) {
    d.kind = Doc::Kind::kBool;
  } else if (!ResolveInt(d.text, d) && !ResolveFloat(d.text, d)) {
    d.kind = Doc::Kind::kString;
  }
}

// The counters are not reset between runs, so each conversion needs a fresh Builder, as YamlDoc
// makes.
class Builder {
 public:
  Result<Doc> Run(const YAML::Node& node) {
    Doc d = Build(node, 0);
    // Build gives up by returning a bare Doc, so the partial tree must be dropped here once a
    // limit was passed.
    if (too_deep_) return Fail("yaml: nesting deeper than 512 levels");
    if (nodes_ > kMaxNodes) return Fail("yaml: document expands beyond a million nodes");
    return d;
  }

 private:
  Doc Build(const YAML::Node& node, int depth) {
    Doc d;
    d.source = Doc::Source::kYaml;
    // An aliased node is visited again wherever it is used, so a short text can expand into a huge
    // tree; nodes_ counts the visits. Past the limit each further call returns at once, and the
    // loops still open above run out without descending.
    if (++nodes_ > kMaxNodes || depth > kMaxDepth) {
      too_deep_ = too_deep_ || depth > kMaxDepth;
      return d;
    }
    int line = node.Mark().line;
    // yaml-cpp counts lines from 0 and gives a negative line to a node without a position; d.line
    // counts from 1, with 0 for unknown.
    d.line = line >= 0 ? line + 1 : 0;
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        break;
      case YAML::NodeType::Scalar: {
        d.text = node.Scalar();
        const std::string& tag = node.Tag();
        // yaml-cpp gives quoted scalars the tag "!", so a quoted 12 stays text while a bare 12
        // becomes an integer. An explicit !!str has the same effect.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") {
          d.kind = Doc::Kind::kString;
          d.quoted = true;
        } else {
          ResolvePlain(d);
        }
        break;
      }
      case YAML::NodeType::Sequence:
        d.kind = Doc::Kind::kList;
        d.items.reserve(node.size());
        for (const auto& item : node) d.items.push_back(Build(item, depth + 1));
        break;
      case YAML::NodeType::Map:
        d.kind = Doc::Kind::kMap;
        d.entries.reserve(node.size());
        for (const auto& kv : node) {
          Doc key = Build(kv.first, depth + 1);
          // Entries keep the order of the iteration, and equal keys are not merged here.
          d.entries.push_back({std::move(key), Build(kv.second, depth + 1)});
        }
        break;
    }
    return d;
  }

  size_t nodes_ = 0;
  bool too_deep_ = false;
};

// Flow collections nest by brackets; counting them before parsing keeps a hostile text from
// running the parser out of stack.
bool FlowTooDeep(std::string_view text) {
  int depth = 0;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      // 512 open brackets pass and the 513th is refused.
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '\n') {
      // An apostrophe in plain text, as in don't, also opens a quote; ending it with the line
      // keeps it from hiding the brackets on later lines.
      quote = 0;
    }
  }
  return false;
}

}  // namespace

std::string RemoveBlockComments(std::string_view text) {
  // The pattern is compiled on the first call and reused by later ones.
  static NoDestructor<RE2> re(R"(\/\*[^(\*\/)]*\*\/)");
  std::string out(text);
  RE2::GlobalReplace(&out, *re, "");
  return out;
}

Result<Doc> YamlDoc(const YAML::Node& node) { return Builder().Run(node); }

Result<Doc> ParseYaml(std::string_view text) {
  // Must come before YAML::Load, whose parser recurses into nested collections; Builder's own
  // depth limit applies only once parsing has ended.
  if (FlowTooDeep(text)) return Fail("yaml: nesting deeper than 512 levels");
  try {
    return YamlDoc(YAML::Load(std::string(text)));
  } catch (const YAML::ParserException& e) {
    // Caught ahead of its base class std::exception so that the line can be reported; e.mark.line
    // counts from 0.
    return Fail(Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

Result<Value> YamlValue(std::string_view text) {
  auto doc = ParseYaml(text);
  if (!doc) return Fail(doc.error());
  return ToValue(*doc);
}

}  // namespace base
