#include "base/sprintf.h"

#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace base {
namespace {

struct Spec {
  bool plus = false;
  bool plus_v = false;  // %+v: record field names
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int prec = -1;
  char32_t verb = 'v';
};

std::string VerbText(char32_t verb) {
  std::string s;
  AppendRune(s, verb);
  return s;
}

// Pads s (counted in characters) to the spec's width.
std::string Pad(std::string s, const Spec& sp, bool zeros_allowed = true) {
  if (sp.width < 0) return s;
  size_t n = RuneCount(s);
  if (n >= static_cast<size_t>(sp.width)) return s;
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && zeros_allowed) return std::string(fill, '0') + s;
  return std::string(fill, ' ') + s;
}

std::string BadVerb(const Value& v, const Spec& sp) {
  std::string out = "%!" + VerbText(sp.verb) + "(";
  if (v.IsNil()) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out += '=';
    out += Text(v);
  }
  out += ')';
  return out;
}

// Digits of |u| in the base, lower or upper case.
std::string Digits(uint64_t u, int base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (u == 0) return "0";
  std::string d;
  while (u > 0) {
    d.insert(d.begin(), set[u % base]);
    u /= base;
  }
  return d;
}

std::string FormatInteger(bool neg, uint64_t mag, const Spec& sp) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (sp.verb) {
    case 'b':
      base = 2;
      if (sp.sharp) prefix = "0b";
      break;
    case 'o':
      base = 8;
      if (sp.sharp) prefix = "0";
      break;
    case 'x':
      base = 16;
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (sp.sharp) prefix = "0X";
      break;
    default:
      break;
  }
  std::string digits = Digits(mag, base, upper);
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) digits.clear();
    if (digits.size() < static_cast<size_t>(sp.prec)) {
      digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
    }
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  std::string head = sign + prefix;
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    size_t want = static_cast<size_t>(sp.width);
    if (head.size() + digits.size() < want) {
      digits.insert(0, want - head.size() - digits.size(), '0');
    }
  }
  return Pad(head + digits, sp, false);
}

std::string FormatChar(uint64_t r, const Spec& sp) {
  std::string s;
  AppendRune(s, r > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(r));
  return Pad(s, sp);
}

std::string QuoteRune(uint64_t r) {
  char32_t c = r > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(r);
  if (c == '\'') return "'\\''";
  std::string s;
  AppendRune(s, c);
  std::string q = Quote(s);
  if (c == '"') q = "\"\"\"";
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string FormatFloat(double f, const Spec& sp) {
  std::string body;
  bool neg = std::signbit(f) && !std::isnan(f);
  double a = std::fabs(f);
  if (std::isnan(f)) {
    body = "NaN";
  } else if (std::isinf(f)) {
    body = "Inf";
  } else if ((sp.verb == 'v' || sp.verb == 'g' || sp.verb == 'G') && sp.prec < 0) {
    body = FloatText(a);
    if (sp.verb == 'G') {
      for (char& c : body) c = c == 'e' ? 'E' : c;
    }
  } else {
    char conv = static_cast<char>(sp.verb == 'v' ? 'g' : sp.verb);
    if (conv == 'F') conv = 'f';
    int prec = sp.prec < 0 ? 6 : sp.prec;
    char fmtbuf[16];
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%d%c", sp.sharp ? "#" : "", prec, conv);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, a);
    body = buf;
  }
  std::string sign = neg ? "-" : (sp.plus || std::isinf(f)) ? "+" : sp.space ? " " : "";
  if (std::isnan(f)) sign = sp.plus ? "+" : sp.space ? " " : "";
  bool finite = std::isfinite(f);
  if (sp.zero && !sp.minus && finite && sp.width > 0) {
    size_t want = static_cast<size_t>(sp.width);
    if (sign.size() + body.size() < want) body.insert(0, want - sign.size() - body.size(), '0');
  }
  return Pad(sign + body, sp, false);
}

std::string HexOf(std::string_view bytes, const Spec& sp) {
  bool upper = sp.verb == 'X';
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  size_t limit = bytes.size();
  if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < limit) limit = static_cast<size_t>(sp.prec);
  for (size_t i = 0; i < limit; ++i) {
    if (i > 0 && sp.space) out += ' ';
    if (sp.sharp && (i == 0 || sp.space)) out += upper ? "0X" : "0x";
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += set[c >> 4];
    out += set[c & 15];
  }
  return Pad(out, sp);
}

std::string FormatString(std::string_view s, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      std::string t(s);
      if (sp.prec >= 0) t = RunePrefix(t, static_cast<size_t>(sp.prec));
      return Pad(t, sp);
    }
    case 'q':
      return Pad(Quote(s), sp);
    case 'x':
    case 'X':
      return HexOf(s, sp);
    default:
      return "";
  }
}

std::string FormatValue(const Value& v, const Spec& sp);

template <class Items, class Each>
std::string FormatSeq(const Items& items, std::string_view open, std::string_view close,
                      Each each) {
  std::string out(open);
  bool first = true;
  for (const auto& e : items) {
    if (!first) out += ' ';
    first = false;
    out += each(e);
  }
  out += close;
  return out;
}

std::string FormatValue(const Value& v, const Spec& sp) {
  char32_t verb = sp.verb;
  if (verb == 'T') return Pad(v.TypeName(), sp);
  switch (v.kind()) {
    case Value::Kind::kNil:
      if (verb == 'v') return Pad("<nil>", sp);
      return BadVerb(v, sp);
    case Value::Kind::kBool:
      if (verb == 'v' || verb == 't') return Pad(*v.AsBool() ? "true" : "false", sp);
      return BadVerb(v, sp);
    case Value::Kind::kInt:
    case Value::Kind::kUint: {
      bool neg = false;
      uint64_t mag;
      if (const int64_t* i = v.AsInt()) {
        neg = *i < 0;
        mag = neg ? (~static_cast<uint64_t>(*i) + 1) : static_cast<uint64_t>(*i);
      } else {
        mag = *v.AsUint();
      }
      switch (verb) {
        case 'v':
        case 'd':
        case 'b':
        case 'o':
        case 'x':
        case 'X': {
          Spec s = sp;
          if (verb == 'v') s.verb = 'd';
          return FormatInteger(neg, mag, s);
        }
        case 'c':
          return FormatChar(neg ? 0xFFFD : mag, sp);
        case 'q':
          return Pad(QuoteRune(neg ? 0xFFFD : mag), sp);
        case 'U': {
          std::string d = Digits(mag, 16, true);
          if (d.size() < 4) d.insert(0, 4 - d.size(), '0');
          return Pad("U+" + d, sp);
        }
        default:
          return BadVerb(v, sp);
      }
    }
    case Value::Kind::kFloat:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          return FormatFloat(*v.AsFloat(), sp);
        default:
          return BadVerb(v, sp);
      }
    case Value::Kind::kString:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        return FormatString(*v.AsString(), sp);
      }
      return BadVerb(v, sp);
    case Value::Kind::kError:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        return FormatString(v.AsError()->Text(), sp);
      }
      return BadVerb(v, sp);
    case Value::Kind::kBytes:
      if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        return FormatString(v.AsBytes()->data, sp);
      }
      return FormatSeq(v.AsBytes()->data, "[", "]", [&](char c) {
        return FormatValue(Value(static_cast<uint64_t>(static_cast<unsigned char>(c))), sp);
      });
    case Value::Kind::kList:
      return FormatSeq(*v.AsList(), "[", "]", [&](const Value& e) { return FormatValue(e, sp); });
    case Value::Kind::kMap:
      return FormatSeq(*v.AsMap(), "map[", "]", [&](const auto& kv) {
        return FormatValue(kv.first, sp) + ":" + FormatValue(kv.second, sp);
      });
    case Value::Kind::kStruct:
      return FormatSeq(*v.AsStruct(), "{", "}", [&](const auto& field) {
        std::string s = sp.plus_v ? field.first + ":" : "";
        return s + FormatValue(field.second, sp);
      });
  }
  return "";
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [r, len] = DecodeRune(s.substr(i));
    if (r == kRuneError && len == 1) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (r < 0x20 || r == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if ((r >= 0x80 && r < 0xa0) || r == 0xad || r == 0xfeff) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string SprintfList(std::string_view format, const List& args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '+')
        sp.plus = true;
      else if (c == '-')
        sp.minus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = true;
      else
        break;
    }
    auto read_number = [&](int& target) {
      if (i < n && format[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].AsInt()) {
          target = static_cast<int>(*args[argi].AsInt());
          ++argi;
        }
        return;
      }
      if (i < n && format[i] >= '0' && format[i] <= '9') {
        int v = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          v = v * 10 + (format[i] - '0');
          if (v > 1000000) v = 1000000;
          ++i;
        }
        target = v;
      }
    };
    read_number(sp.width);
    if (sp.width < -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < n && format[i] == '.') {
      ++i;
      sp.prec = 0;
      read_number(sp.prec);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verb, len] = DecodeRune(format.substr(i));
    i += len;
    sp.verb = verb;
    if (verb == 'v' && sp.plus) {
      sp.plus = false;
      sp.plus_v = true;
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + VerbText(verb) + "(MISSING)";
      continue;
    }
    out += FormatValue(args[argi++], sp);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].IsNil() ? "<nil>" : args[k].TypeName() + "=" + Text(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace base
