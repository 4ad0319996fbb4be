#include "base/sprintf.h"

#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace base {
namespace {

// One directive of the format text ("%-8.3x"): its flags, width, precision and verb.
struct Directive {
  bool plus = false;
  bool plus_v = false;  // %+v: record field names
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // A negative width or precision means not given. Zero is a real precision: "%.0f" asks for no
  // decimals, while "%f" falls back to six.
  int width = -1;
  int prec = -1;
  char32_t verb = 'v';
};

std::string VerbText(char32_t verb) {
  std::string s;
  AppendRune(s, verb);
  return s;
}

// Pads s (counted in characters) to the directive's width.
std::string Pad(std::string s, const Directive& dir, bool zeros_allowed = true) {
  if (dir.width < 0) return s;
  size_t n = RuneCount(s);
  if (n >= static_cast<size_t>(dir.width)) return s;
  size_t fill = static_cast<size_t>(dir.width) - n;
  // Minus wins over the zero flag, because zeros added after a number would change its value.
  if (dir.minus) return s + std::string(fill, ' ');
  if (dir.zero && zeros_allowed) return std::string(fill, '0') + s;
  return std::string(fill, ' ') + s;
}

// A nil has no type to name, so "%d" with nil gives "%!d(<nil>)" instead of the type=text form.
std::string BadVerb(const Value& v, const Directive& dir) {
  std::string out = "%!" + VerbText(dir.verb) + "(";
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
  // The loop below yields no digits for zero, so zero is answered here.
  if (u == 0) return "0";
  std::string d;
  while (u > 0) {
    d.insert(d.begin(), set[u % base]);
    u /= base;
  }
  return d;
}

// Takes sign and magnitude apart so that zeros land after the sign and prefix: "%#08x" with 255
// has the head "0x" and the digits "ff", so 8 - 2 - 2 = 4 zeros go between them, giving
// "0x0000ff".
std::string FormatInteger(bool neg, uint64_t mag, const Directive& dir) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (dir.verb) {
    case 'b':
      base = 2;
      if (dir.sharp) prefix = "0b";
      break;
    case 'o':
      base = 8;
      if (dir.sharp) prefix = "0";
      break;
    case 'x':
      base = 16;
      if (dir.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (dir.sharp) prefix = "0X";
      break;
    default:
      break;
  }
  std::string digits = Digits(mag, base, upper);
  if (dir.prec >= 0) {
    // An explicit precision of 0 writes the number zero with no digits at all; a sign or prefix
    // asked for by flags stays.
    if (dir.prec == 0 && mag == 0) digits.clear();
    if (digits.size() < static_cast<size_t>(dir.prec)) {
      digits.insert(0, static_cast<size_t>(dir.prec) - digits.size(), '0');
    }
  }
  std::string sign = neg ? "-" : dir.plus ? "+" : dir.space ? " " : "";
  std::string head = sign + prefix;
  // A precision switches the zero flag off: "%08.3d" with 5 becomes "005" and is then filled with
  // five spaces. Pad is told not to use zeros for the same reason.
  if (dir.zero && !dir.minus && dir.prec < 0 && dir.width > 0) {
    size_t want = static_cast<size_t>(dir.width);
    if (head.size() + digits.size() < want) {
      digits.insert(0, want - head.size() - digits.size(), '0');
    }
  }
  return Pad(head + digits, dir, false);
}

std::string FormatChar(uint64_t r, const Directive& dir) {
  std::string s;
  AppendRune(s, r > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(r));
  return Pad(s, dir);
}

// Borrows the escapes of Quote and swaps its outer double quotes for single ones. The two quote
// characters need their own cases, as Quote leaves a single quote bare and escapes a double one,
// the reverse of what is needed here.
std::string QuoteRune(uint64_t r) {
  char32_t c = r > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(r);
  if (c == '\'') return "'\\''";
  std::string s;
  AppendRune(s, c);
  std::string q = Quote(s);
  if (c == '"') q = "\"\"\"";
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string FormatFloat(double f, const Directive& dir) {
  std::string body;
  bool neg = std::signbit(f) && !std::isnan(f);
  double a = std::fabs(f);
  if (std::isnan(f)) {
    body = "NaN";
  } else if (std::isinf(f)) {
    body = "Inf";
  } else if ((dir.verb == 'v' || dir.verb == 'g' || dir.verb == 'G') && dir.prec < 0) {
    body = FloatText(a);
    if (dir.verb == 'G') {
      for (char& c : body) c = c == 'e' ? 'E' : c;
    }
  } else {
    char conv = static_cast<char>(dir.verb == 'v' ? 'g' : dir.verb);
    if (conv == 'F') conv = 'f';
    int prec = dir.prec < 0 ? 6 : dir.prec;
    char fmtbuf[16];
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%d%c", dir.sharp ? "#" : "", prec, conv);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, a);
    body = buf;
  }
  // Infinity carries a plus even when no flag asks for it, while NaN shows a sign only by flag.
  // Neither is filled with zeros.
  std::string sign = neg ? "-" : (dir.plus || std::isinf(f)) ? "+" : dir.space ? " " : "";
  if (std::isnan(f)) sign = dir.plus ? "+" : dir.space ? " " : "";
  bool finite = std::isfinite(f);
  if (dir.zero && !dir.minus && finite && dir.width > 0) {
    size_t want = static_cast<size_t>(dir.width);
    if (sign.size() + body.size() < want) body.insert(0, want - sign.size() - body.size(), '0');
  }
  return Pad(sign + body, dir, false);
}

// Precision limits the input bytes, not the digits written. For "hi", "%#x" gives one prefix,
// "0x6869", and "%# x" gives one for each byte, "0x68 0x69".
std::string HexOf(std::string_view bytes, const Directive& dir) {
  bool upper = dir.verb == 'X';
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  size_t limit = bytes.size();
  if (dir.prec >= 0 && static_cast<size_t>(dir.prec) < limit) limit = static_cast<size_t>(dir.prec);
  for (size_t i = 0; i < limit; ++i) {
    if (i > 0 && dir.space) out += ' ';
    if (dir.sharp && (i == 0 || dir.space)) out += upper ? "0X" : "0x";
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += set[c >> 4];
    out += set[c & 15];
  }
  return Pad(out, dir);
}

std::string FormatString(std::string_view s, const Directive& dir) {
  switch (dir.verb) {
    case 'v':
    case 's': {
      std::string t(s);
      // The cut comes before the padding, so "%5.2s" with "hello" gives "he" after three spaces.
      if (dir.prec >= 0) t = RunePrefix(t, static_cast<size_t>(dir.prec));
      return Pad(t, dir);
    }
    case 'q':
      return Pad(Quote(s), dir);
    case 'x':
    case 'X':
      return HexOf(s, dir);
    default:
      return "";
  }
}

std::string FormatValue(const Value& v, const Directive& dir);

// Joins the elements with single spaces; an empty sequence leaves just the opening and closing
// text.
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

// Containers pass the directive on to their elements, so width and flags apply to each element and
// not to the whole: "%3d" with the list 1, 2 gives "[  1   2]". A verb that does not fit is
// likewise reported once per element.
std::string FormatValue(const Value& v, const Directive& dir) {
  char32_t verb = dir.verb;
  if (verb == 'T') return Pad(v.TypeName(), dir);
  switch (v.kind()) {
    case Value::Kind::kNil:
      if (verb == 'v') return Pad("<nil>", dir);
      return BadVerb(v, dir);
    case Value::Kind::kBool:
      if (verb == 'v' || verb == 't') return Pad(*v.AsBool() ? "true" : "false", dir);
      return BadVerb(v, dir);
    case Value::Kind::kInt:
    case Value::Kind::kUint: {
      bool neg = false;
      uint64_t mag;
      if (const int64_t* i = v.AsInt()) {
        neg = *i < 0;
        // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude 2^63
        // does not fit in an int64.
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
          Directive s = dir;
          if (verb == 'v') s.verb = 'd';
          return FormatInteger(neg, mag, s);
        }
        case 'c':
          return FormatChar(neg ? 0xFFFD : mag, dir);
        case 'q':
          return Pad(QuoteRune(neg ? 0xFFFD : mag), dir);
        case 'U': {
          // At least four digits are written: 233 is E9 in hex and gives "U+00E9".
          std::string d = Digits(mag, 16, true);
          if (d.size() < 4) d.insert(0, 4 - d.size(), '0');
          return Pad("U+" + d, dir);
        }
        default:
          return BadVerb(v, dir);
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
          return FormatFloat(*v.AsFloat(), dir);
        default:
          return BadVerb(v, dir);
      }
    case Value::Kind::kString:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        return FormatString(*v.AsString(), dir);
      }
      return BadVerb(v, dir);
    case Value::Kind::kError:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        return FormatString(v.AsError()->Text(), dir);
      }
      return BadVerb(v, dir);
    case Value::Kind::kBytes:
      if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        return FormatString(v.AsBytes()->data, dir);
      }
      // Under other verbs, 'v' included, bytes print as a list of numbers: "AB" with "%v" gives
      // "[65 66]".
      return FormatSeq(v.AsBytes()->data, "[", "]", [&](char c) {
        return FormatValue(Value(static_cast<uint64_t>(static_cast<unsigned char>(c))), dir);
      });
    case Value::Kind::kList:
      return FormatSeq(*v.AsList(), "[", "]", [&](const Value& e) { return FormatValue(e, dir); });
    case Value::Kind::kMap:
      return FormatSeq(*v.AsMap(), "map[", "]", [&](const auto& kv) {
        return FormatValue(kv.first, dir) + ":" + FormatValue(kv.second, dir);
      });
    case Value::Kind::kStruct:
      return FormatSeq(*v.AsStruct(), "{", "}", [&](const auto& field) {
        // plus_v travels down with the directive, so records nested inside this one show their
        // field names too.
        std::string s = dir.plus_v ? field.first + ":" : "";
        return s + FormatValue(field.second, dir);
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
        } else if ((r >= 0x80 && r < 0xa0) || r == 0xad || r == 0xfeff || r == 0x2028 ||
                   r == 0x2029) {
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

// Arguments are used strictly from left to right. Too few do not stop the work: "%d %d" with just
// 1 gives "1 %!d(MISSING)".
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
    Directive dir;
    // Flags may come in any order and repeat. A leading 0 is taken here, so in "%08d" the width is
    // 8.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '+')
        dir.plus = true;
      else if (c == '-')
        dir.minus = true;
      else if (c == '#')
        dir.sharp = true;
      else if (c == ' ')
        dir.space = true;
      else if (c == '0')
        dir.zero = true;
      else
        break;
    }
    auto read_number = [&](int& target) {
      if (i < n && format[i] == '*') {
        ++i;
        // An argument that is not a signed integer is left in place for the verb, and the target
        // keeps its value.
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
          // The cap keeps the next v * 10 from overflowing, while the remaining digits are still
          // consumed.
          if (v > 1000000) v = 1000000;
          ++i;
        }
        target = v;
      }
    };
    read_number(dir.width);
    // A star width of -8 means the same as the '-' flag with width 8.
    if (dir.width < -1) {
      dir.minus = true;
      dir.width = -dir.width;
    }
    if (i < n && format[i] == '.') {
      ++i;
      // A bare dot means precision 0. A negative star argument makes the precision count as not
      // given.
      dir.prec = 0;
      read_number(dir.prec);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verb, len] = DecodeRune(format.substr(i));
    i += len;
    dir.verb = verb;
    // For 'v' the plus asks for field names, so it is cleared to keep numbers from gaining a sign.
    if (verb == 'v' && dir.plus) {
      dir.plus = false;
      dir.plus_v = true;
    }
    // Tested before the argument check, since "%%" uses no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + VerbText(verb) + "(MISSING)";
      continue;
    }
    out += FormatValue(args[argi++], dir);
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
