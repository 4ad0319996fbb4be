/*
 * Implements the dynamic value that the reader fills: conversion from base::Value, checked
 * conversions to C++ types, lookup and comparison. Lists, maps and objects live in shared storage
 * held by a strong pointer, or by a weak one for a link back into an enclosing container. WeakCopy
 * makes such links, IsBackReference detects them, and operator== compares them by Identity, so a
 * container that holds itself neither keeps itself alive nor sends the comparison round in
 * circles. The To... conversions return an error naming the source kind and the target when a
 * value does not fit.
 */
#include "platform/hprose/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.h"

namespace platform::hprose {
namespace {

base::Error CannotConvert(const Value& v, std::string_view to) {
  return base::Error("hprose: cannot convert " + v.KindName() + " to " + std::string(to));
}

std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace

// A new container starts with a strong pointer and an empty weak one, so it owns its storage.
Value::Value(List l) : v_(Shared<List>{std::make_shared<List>(std::move(l)), {}}) {}
Value::Value(Map m) : v_(Shared<Map>{std::make_shared<Map>(std::move(m)), {}}) {}
Value::Value(Object o) : v_(Shared<Object>{std::make_shared<Object>(std::move(o)), {}}) {}

Object* Value::MutableObject() { return Get<Object>(); }

// Builds a deep copy, calling itself for each element, key and value, so the result shares no
// container with v. Two kinds have no counterpart and change form: a struct becomes a map keyed by
// field name, and an error becomes its text.
Value Value::FromBase(const base::Value& v) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::kNil:
      return Value();
    case K::kBool:
      return Value(*v.AsBool());
    case K::kInt:
      return Value(*v.AsInt());
    case K::kUint:
      return Value(*v.AsUint());
    case K::kFloat:
      return Value(*v.AsFloat());
    case K::kString:
      return Value(*v.AsString());
    case K::kBytes:
      return Value(Bytes{v.AsBytes()->data});
    case K::kList: {
      List out;
      out.reserve(v.AsList()->size());
      for (const auto& e : *v.AsList()) out.push_back(FromBase(e));
      return Value(std::move(out));
    }
    case K::kMap: {
      Map out;
      out.reserve(v.AsMap()->size());
      for (const auto& [k, e] : *v.AsMap()) out.emplace_back(FromBase(k), FromBase(e));
      return Value(std::move(out));
    }
    case K::kStruct: {
      Map out;
      for (const auto& [name, e] : *v.AsStruct()) out.emplace_back(Value(name), FromBase(e));
      return Value(std::move(out));
    }
    case K::kError:
      return Value(v.AsError()->Text());
  }
  return Value();
}

base::Result<int64_t> Value::ToInt64() const {
  switch (kind()) {
    case Kind::kNull:
      return 0;
    case Kind::kBool:
      return *AsBool() ? 1 : 0;
    case Kind::kInt:
      return *AsInt();
    case Kind::kUint:
      break;
    case Kind::kDouble: {
      double d = *AsDouble();
      // The upper bound is 2^63 and exclusive because the largest int64 has no exact double. The
      // range must hold before the cast, which is undefined outside it. 3.0 gives 3; 2.5 and NaN
      // fail the trunc test, and infinity fails the range test.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      break;
    }
    case Kind::kString: {
      const std::string& s = *AsString();
      std::string_view t = s;
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      if (std::optional<int64_t> out = base::ParseInt64(t)) return *out;
      break;
    }
    default:
      break;
  }
  return base::Fail(CannotConvert(*this, "int64"));
}

// Tries the sources that can exceed int64 first, then leaves the rest to ToInt64: null, bools,
// ints, and strings such as "+5", whose sign from_chars does not take.
base::Result<uint64_t> Value::ToUint64() const {
  if (const uint64_t* u = AsUint()) return *u;
  if (const std::string* s = AsString()) {
    uint64_t out = 0;
    auto r = std::from_chars(s->data(), s->data() + s->size(), out);
    if (!s->empty() && r.ec == std::errc() && r.ptr == s->data() + s->size()) return out;
  }
  if (const double* d = AsDouble()) {
    if (std::trunc(*d) == *d && *d >= 0 && *d < 18446744073709551616.0) {
      return static_cast<uint64_t>(*d);
    }
  }
  auto i = ToInt64();
  if (i && *i >= 0) return static_cast<uint64_t>(*i);
  // Builds a new error instead of passing on that of ToInt64, which would name int64 as the
  // target.
  return base::Fail(CannotConvert(*this, "uint64"));
}

base::Result<double> Value::ToDouble() const {
  switch (kind()) {
    case Kind::kNull:
      return 0.0;
    case Kind::kInt:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(*AsInt());
    case Kind::kUint:
      return static_cast<double>(*AsUint());
    case Kind::kDouble:
      return *AsDouble();
    case Kind::kString: {
      const std::string& s = *AsString();
      std::string_view t = s;
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      double out = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), out);
      // The whole text must be used up, so "1.5x" and the empty string are refused.
      if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size()) return out;
      break;
    }
    default:
      break;
  }
  return base::Fail(CannotConvert(*this, "double"));
}

base::Result<bool> Value::ToBool() const {
  switch (kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return *AsBool();
    case Kind::kInt:
      return *AsInt() != 0;
    case Kind::kUint:
      return true;
    case Kind::kDouble:
      return *AsDouble() != 0;
    case Kind::kString:
      // Just the exact lower-case words and the empty string convert; "1", "0" and "True" give an
      // error.
      if (*AsString() == "true") return true;
      if (*AsString() == "false" || AsString()->empty()) return false;
      break;
    default:
      break;
  }
  return base::Fail(CannotConvert(*this, "bool"));
}

// Null becomes the empty string, and bytes are passed through without a check of their encoding.
// Dates and containers have no text form here and give an error.
base::Result<std::string> Value::ToText() const {
  switch (kind()) {
    case Kind::kNull:
      return std::string();
    case Kind::kBool:
      return std::string(*AsBool() ? "true" : "false");
    case Kind::kInt:
      return std::to_string(*AsInt());
    case Kind::kUint:
      return std::to_string(*AsUint());
    case Kind::kDouble:
      return DoubleText(*AsDouble());
    case Kind::kString:
      return *AsString();
    case Kind::kBytes:
      return AsBytes()->data;
    case Kind::kGuid:
      return AsGuid()->text;
    default:
      break;
  }
  return base::Fail(CannotConvert(*this, "string"));
}

// Narrower than ToText: numbers, bools and GUIDs are refused instead of being turned into their
// text.
base::Result<std::string> Value::ToBytes() const {
  switch (kind()) {
    case Kind::kNull:
      return std::string();
    case Kind::kString:
      return *AsString();
    case Kind::kBytes:
      return AsBytes()->data;
    default:
      break;
  }
  return base::Fail(CannotConvert(*this, "bytes"));
}

// Scans in order and returns the first match, so with a repeated key the earliest entry wins; keys
// that are not strings are passed over. The pointer leads into the container's storage and may
// dangle once entries are added or removed.
const Value* Value::Find(std::string_view key) const {
  if (const Map* m = AsMap()) {
    for (const auto& [k, v] : *m) {
      const std::string* s = k.AsString();
      if (s && *s == key) return &v;
    }
    return nullptr;
  }
  if (const Object* o = AsObject()) return o->Field(key);
  return nullptr;
}

// Values that share one container give the same address, while equal but separate containers give
// different ones. Scalars and texts have no identity and give null.
const void* Value::Identity() const {
  if (const auto* s = std::get_if<Shared<List>>(&v_)) return s->get();
  if (const auto* s = std::get_if<Shared<Map>>(&v_)) return s->get();
  if (const auto* s = std::get_if<Shared<Object>>(&v_)) return s->get();
  return nullptr;
}

bool Value::IsBackReference() const {
  return std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Shared<List>> || std::is_same_v<T, Shared<Map>> ||
                      std::is_same_v<T, Shared<Object>>) {
          return a.strong == nullptr;
        } else {
          return false;
        }
      },
      v_);
}

// Turns the copy's ownership into a link and leaves *this unchanged. A list that contains itself
// would otherwise hold a strong pointer to its own storage and never be freed.
Value Value::WeakCopy() const {
  Value out = *this;
  std::visit(
      [](auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Shared<List>> || std::is_same_v<T, Shared<Map>> ||
                      std::is_same_v<T, Shared<Object>>) {
          if (a.strong) {
            // Must come before the reset, since the weak pointer is taken from the strong one.
            a.weak = a.strong;
            a.strong.reset();
          }
        }
      },
      out.v_);
  return out;
}

// Kinds must match first, so the int 1 and the double 1.0 differ. Lists and maps compare element
// by element in order, so the same entries in another order make unequal maps.
bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  // A link is compared by target, without descending into it; following it could recurse for ever
  // in a container that holds itself.
  if (IsBackReference() || other.IsBackReference()) return Identity() == other.Identity();
  switch (kind()) {
    case Kind::kDouble: {
      double a = *AsDouble(), b = *other.AsDouble();
      // NaN counts as equal to NaN here, unlike the built-in comparison, so a value holding one
      // equals its own copy.
      return a == b || (std::isnan(a) && std::isnan(b));
    }
    case Kind::kList:
    case Kind::kMap:
    case Kind::kObject: {
      if (Identity() == other.Identity()) return true;
      if (const List* l = AsList()) return *l == *other.AsList();
      if (const Map* m = AsMap()) return *m == *other.AsMap();
      const Object* a = AsObject();
      const Object* b = other.AsObject();
      if (a == nullptr || b == nullptr) return a == b;
      return a->class_name == b->class_name && a->fields == b->fields;
    }
    default:
      return std::visit(
          [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              // Null carries no data, so equal kinds are enough.
              return true;
            } else if constexpr (std::is_same_v<T, Shared<List>> ||
                                 std::is_same_v<T, Shared<Map>> ||
                                 std::is_same_v<T, Shared<Object>>) {
              // Containers were handled above. The branch exists because the lambda is
              // instantiated for every alternative of the variant.
              return false;
            } else {
              return a == std::get<T>(other.v_);
            }
          },
          v_);
  }
}

std::string Value::KindName() const {
  // Indexed by the variant's position, so the names must keep the order of its alternatives, and a
  // new alternative needs its name at the same place.
  static constexpr const char* kNames[] = {"null",  "bool", "int",  "uint", "double", "string",
                                           "bytes", "guid", "date", "list", "map",    "object"};
  return kNames[v_.index()];
}

const Value* Object::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace platform::hprose
