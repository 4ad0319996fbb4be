// A value of any kind the service passes around untyped, and its default text form.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

class Value;
using List = std::vector<Value>;
using Map = std::map<Value, Value>;
// A record's fields in declaration order, as (name, value).
using Struct = std::vector<std::pair<std::string, Value>>;

// Raw bytes, kept apart from text because their default form is a list of numbers.
struct Bytes {
  std::string data;
  auto operator<=>(const Bytes&) const = default;
};

class Value;
// Types that are not built in become values through an ADL function ToValue(const T&).
template <class T>
concept HasToValue = requires(const T& t) {
  { ToValue(t) } -> std::convertible_to<Value>;
};

// Records (types with a field table, base/record.h) become values in field order. The
// definition of RecordToValue lives in base/record.h, which every record's header includes.
template <class T>
concept IsRecord = !HasToValue<T> && requires {
  T::Fields();
};
template <class T>
Value RecordToValue(const T& record);

class Value {
 public:
  enum class Kind {
    kNil,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kBytes,
    kList,
    kMap,
    kStruct,
    kError
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : v_(static_cast<uint64_t>(u)) {}
  template <std::floating_point T>
  Value(T f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(Struct s) : v_(std::move(s)) {}
  Value(Error e) : v_(std::move(e)) {}
  template <class T>
  Value(const std::vector<T>& items) : v_(List(items.begin(), items.end())) {}
  template <class K, class V, class C>
  Value(const std::map<K, V, C>& m) : v_(Map()) {
    auto& out = std::get<Map>(v_);
    for (const auto& [k, v] : m) out.emplace(Value(k), Value(v));
  }
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }
  template <HasToValue T>
  Value(const T& t) : Value(ToValue(t)) {}
  template <IsRecord T>
  Value(const T& t) : Value(RecordToValue(t)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNil() const { return kind() == Kind::kNil; }

  // Typed access; each returns nullptr when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUint() const { return std::get_if<uint64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Bytes* AsBytes() const { return std::get_if<Bytes>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Map* AsMap() const { return std::get_if<Map>(&v_); }
  const Struct* AsStruct() const { return std::get_if<Struct>(&v_); }
  const Error* AsError() const { return std::get_if<Error>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  Map* AsMap() { return std::get_if<Map>(&v_); }

  // Map lookup by text key; nullptr when this is not a map or the key is absent.
  const Value* Find(std::string_view key) const;

  // Ordering for map keys: by kind, then by value (numbers numerically, texts bytewise).
  std::strong_ordering operator<=>(const Value& other) const;
  bool operator==(const Value& other) const { return (*this <=> other) == 0; }

  // The name of the value's type as error texts of Sprintf spell it ("string", "int", ...).
  std::string TypeName() const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, List, Map,
               Struct, Error>
      v_;
};

// The default text form: "<nil>", true/false, decimal numbers, floats in the shortest form that
// reads back exactly (with an exponent when it is below -4 or at least 6: "1e+06", "1.5e-05"),
// texts as they are,
// "[a b]" for lists, "map[k:v k2:v2]" with sorted keys, "{a b}" for records, an error's message.
// With plus set, record fields are written "{Name:a Other:b}".
std::string Text(const Value& v, bool plus = false);
// Text(v, plus) appended to out.
void AppendText(std::string& out, const Value& v, bool plus = false);

// Several values joined the way the logger joins operands: a blank between two neighbours
// only when neither of them is a text.
std::string JoinOperands(const List& values);

// JoinOperands one operand at a time, texts and integers written without making a Value of them.
class OperandJoiner {
 public:
  void Text(std::string_view s) {
    out_ += s;
    Joined(true);
  }
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Add(const Value& v);
  std::string Take() { return std::move(out_); }

 private:
  // The blank before an operand that is not a text, after one that is not either.
  void BlankBefore(bool is_text) {
    if (!first_ && !is_text && !prev_text_) out_ += ' ';
  }
  void Joined(bool is_text) {
    prev_text_ = is_text;
    first_ = false;
  }
  std::string out_;
  bool prev_text_ = false;
  bool first_ = true;
};

// The shortest decimal form of a float as the default text form writes it.
std::string FloatText(double f);

}  // namespace base
