// The dynamic value that the Hprose codec reads and writes: every kind of the wire format, with
// lists, maps and objects shared by reference so that back-references keep their identity.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace platform::hprose {

class Value;
struct Object;
// Mind brace initialisation: List{List{1, 2}} copies the inner list; a list holding one list
// is List{Value(List{1, 2})}.
using List = std::vector<Value>;
// Map entries in wire order; keys may be of any kind.
using Map = std::vector<std::pair<Value, Value>>;

// A byte string, kept apart from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A GUID as its 36 characters "8-4-4-4-12".
struct Guid {
  std::string text;
  bool operator==(const Guid&) const = default;
};

// A date, a time of day or both, in local time or UTC; nanos is the fraction of the second.
struct DateTime {
  enum class Form : uint8_t { kDate, kTime, kDateTime };
  Form form = Form::kDateTime;
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanos = 0;
  bool utc = false;
  bool operator==(const DateTime&) const = default;
};

class Value {
 public:
  enum class Kind {
    kNull,
    kBool,
    kInt,   // any integer within int64
    kUint,  // integers above the int64 range
    kDouble,
    kString,
    kBytes,
    kGuid,
    kDateTime,
    kList,
    kMap,
    kObject,
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) {
    if (static_cast<uint64_t>(u) <= static_cast<uint64_t>(INT64_MAX)) {
      v_ = static_cast<int64_t>(u);
    } else {
      v_ = static_cast<uint64_t>(u);
    }
  }
  template <std::floating_point T>
  Value(T f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Guid g) : v_(std::move(g)) {}
  Value(DateTime t) : v_(t) {}
  Value(List l);
  Value(Map m);
  Value(Object o);

  // The generic service value in Hprose terms: records become maps of their field names.
  static Value FromBase(const base::Value& v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // Typed access; nullptr when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUint() const { return std::get_if<uint64_t>(&v_); }
  const double* AsDouble() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Bytes* AsBytes() const { return std::get_if<Bytes>(&v_); }
  const Guid* AsGuid() const { return std::get_if<Guid>(&v_); }
  const DateTime* AsDateTime() const { return std::get_if<DateTime>(&v_); }
  // Containers are shared: a copy of the value sees the same list, map or object.
  const List* AsList() const { return Get<List>(); }
  const Map* AsMap() const { return Get<Map>(); }
  const Object* AsObject() const { return Get<Object>(); }
  List* MutableList() { return Get<List>(); }
  Map* MutableMap() { return Get<Map>(); }
  Object* MutableObject();

  // Lenient conversions to what a caller expects: integers from any integer kind, an integral
  // double, a decimal text or null (0); texts from strings, bytes, GUIDs and numbers; and so on.
  base::Result<int64_t> ToInt64() const;
  base::Result<uint64_t> ToUint64() const;
  base::Result<double> ToDouble() const;
  base::Result<bool> ToBool() const;
  base::Result<std::string> ToText() const;
  base::Result<std::string> ToBytes() const;

  // A map entry or object field by text key; nullptr when absent or not a map/object.
  const Value* Find(std::string_view key) const;

  // The address of the shared list, map or object; nullptr for other kinds.
  const void* Identity() const;
  // True for a reference to a container that encloses this value (a cycle): it does not keep
  // the container alive, so it reads as empty once the enclosing value is gone.
  bool IsBackReference() const;
  // A reference to the same container that holds only a weak link (used by the reader).
  Value WeakCopy() const;

  // Deep equality; back-references compare by identity.
  bool operator==(const Value& other) const;

  // The kind's name for error texts ("string", "list", ...).
  std::string KindName() const;

 private:
  template <class T>
  struct Shared {
    std::shared_ptr<T> strong;
    std::weak_ptr<T> weak;
    T* get() const { return strong ? strong.get() : weak.lock().get(); }
  };

  template <class T>
  T* Get() const {
    const auto* s = std::get_if<Shared<T>>(&v_);
    return s ? s->get() : nullptr;
  }

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, Guid, DateTime,
               Shared<List>, Shared<Map>, Shared<Object>>
      v_;
};

// An instance of a named class; fields in the class's order.
struct Object {
  std::string class_name;
  std::vector<std::pair<std::string, Value>> fields;
  const Value* Field(std::string_view name) const;
};

}  // namespace platform::hprose
