/*
 * Orders, names and writes out values of mixed kinds. Map sorts its keys with operator<=>, so that
 * one function decides both what Find matches and the order in which a map is printed. AppendText
 * writes into a single growing string and calls itself for the parts of lists, maps and records,
 * leaving floats to FloatText. OperandJoiner puts its operands through the same forms and
 * remembers from one to the next whether the last was a text.
 */
#include "base/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace base {

const Value* Value::Find(std::string_view key) const {
  const Map* m = AsMap();
  if (m == nullptr) return nullptr;
  // The key is looked up as a text value, so Find("1") does not match an entry keyed by the
  // integer 1. The result points into the map and lasts only as long as that entry.
  auto it = m->find(Value(key));
  return it == m->end() ? nullptr : &it->second;
}

std::strong_ordering Value::operator<=>(const Value& other) const {
  // The index follows the order of Kind, so every kInt sorts before every kUint, and a signed 5
  // and an unsigned 5 are two different map keys. Past this line both sides have the same kind,
  // which is why the pointers from other are used without a null check.
  if (v_.index() != other.v_.index()) return v_.index() <=> other.v_.index();
  switch (kind()) {
    case Kind::kNil:
      return std::strong_ordering::equal;
    case Kind::kBool:
      return *AsBool() <=> *other.AsBool();
    case Kind::kInt:
      return *AsInt() <=> *other.AsInt();
    case Kind::kUint:
      return *AsUint() <=> *other.AsUint();
    case Kind::kFloat: {
      double a = *AsFloat(), b = *other.AsFloat();
      if (a < b) return std::strong_ordering::less;
      if (a > b) return std::strong_ordering::greater;
      return std::strong_ordering::equal;
    }
    case Kind::kString:
      return *AsString() <=> *other.AsString();
    case Kind::kBytes:
      return AsBytes()->data <=> other.AsBytes()->data;
    case Kind::kList:
      return std::lexicographical_compare_three_way(AsList()->begin(), AsList()->end(),
                                                    other.AsList()->begin(), other.AsList()->end());
    case Kind::kMap:
      return std::lexicographical_compare_three_way(AsMap()->begin(), AsMap()->end(),
                                                    other.AsMap()->begin(), other.AsMap()->end());
    case Kind::kStruct:
      // Fields compare as pairs, name first and then value; when one record is a prefix of the
      // other, the shorter comes first.
      return std::lexicographical_compare_three_way(AsStruct()->begin(), AsStruct()->end(),
                                                    other.AsStruct()->begin(),
                                                    other.AsStruct()->end());
    case Kind::kError:
      // Errors count as equal when their messages are.
      return AsError()->Text() <=> other.AsError()->Text();
  }
  return std::strong_ordering::equal;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kStruct:
      return "struct";
    case Kind::kError:
      return "*errors.errorString";
  }
  return "";
}

std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // -0.0 == 0 holds, so only the sign bit tells the two apart.
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back exactly. The scientific
  // form has one digit before the point, so it splits into digits and exponent: 1234.5 is
  // "1.2345e+03", giving digits "12345" and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = std::stoi(sci.substr(e + 1));
  std::string out = neg ? "-" : "";
  // 123456 has exp 5 and stays plain; 1000000 has exp 6 and becomes "1e+06". The exponent gets at
  // least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  int dp = exp + 1;  // digits before the point
  int nd = static_cast<int>(digits.size());
  // 0.0015 has digits "15" and exp -3, so dp is -2 and two zeros go between "0." and the digits.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    // 1200 has digits "12" and dp 4, so two zeros fill up the places before the point.
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, dp);
    out += '.';
    out += digits.substr(dp);
  }
  return out;
}

void AppendText(std::string& out, const Value& v, bool plus) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      out += "<nil>";
      return;
    case Value::Kind::kBool:
      out += *v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(*v.AsInt());
      return;
    case Value::Kind::kUint:
      out += std::to_string(*v.AsUint());
      return;
    case Value::Kind::kFloat:
      out += FloatText(*v.AsFloat());
      return;
    case Value::Kind::kString:
      out += *v.AsString();
      return;
    case Value::Kind::kBytes: {
      out += '[';
      bool first = true;
      // Read as unsigned, so that byte FF is written 255 and not -1.
      for (unsigned char c : v.AsBytes()->data) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(c);
      }
      out += ']';
      return;
    }
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, e, plus);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : *v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, k, plus);
        out += ':';
        AppendText(out, e, plus);
      }
      out += ']';
      return;
    }
    case Value::Kind::kStruct: {
      out += '{';
      bool first = true;
      for (const auto& [name, e] : *v.AsStruct()) {
        if (!first) out += ' ';
        first = false;
        // plus changes records only, but it is handed down through lists and maps to reach records
        // nested in them.
        if (plus) {
          out += name;
          out += ':';
        }
        AppendText(out, e, plus);
      }
      out += '}';
      return;
    }
    case Value::Kind::kError:
      out += v.AsError()->Text();
      return;
  }
}

std::string Text(const Value& v, bool plus) {
  std::string out;
  AppendText(out, v, plus);
  return out;
}

std::string JoinOperands(const List& values) {
  OperandJoiner j;
  for (const Value& v : values) j.Add(v);
  return j.Take();
}

// BlankBefore must run before the operand is written and Joined after it, since the first reads
// what the second stored for the previous operand. to_chars adds no terminating zero, so the end
// pointer it returns marks the length; the longest int64_t takes 20 characters.
void OperandJoiner::Int(int64_t i) {
  BlankBefore(false);
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
  Joined(false);
}

void OperandJoiner::Uint(uint64_t u) {
  BlankBefore(false);
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
  Joined(false);
}

// The operands 1, 2, "a", 3 give "1 2a3". An empty text still counts as a text: 1, "", 2 gives
// "12".
void OperandJoiner::Add(const Value& v) {
  const bool is_text = v.kind() == Value::Kind::kString;
  BlankBefore(is_text);
  AppendText(out_, v, false);
  Joined(is_text);
}

}  // namespace base
