// Field tables: one declaration per record lists its members with their key in each format
// (YAML, JSON, SQL column). The table drives the YAML, JSON and value-map decoders, the JSON
// writer, the conversion to base::Value and the SQL row filler, so no code parses by hand.
//
//   struct EntityRedis {
//     std::string Addr;
//     int64_t DB = 0;
//     static const base::FieldTable<EntityRedis>& Fields();
//   };
//   const base::FieldTable<EntityRedis>& EntityRedis::Fields() {
//     static const base::FieldTable<EntityRedis> t{
//         "EntityRedis",
//         {
//             {&EntityRedis::Addr, "Addr", {.yaml = "addr", .json = "addr"}},
//             {&EntityRedis::DB, "DB", {.yaml = "db", .json = "db", .sql = "db"}},
//         },
//     };
//     return t;
//   }
//
// Member types: bool, integers of every width, float, double, std::string, base::Bytes,
// base::Value (untyped), base::Doc (the raw document node), base::NullString, std::optional<T>,
// std::vector<T>, std::map<K, V> with integer or text keys, and records with a table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace base {

// One node of a decoded document (YAML, JSON or nested base::Values): the form every decoder
// reads. Scalars keep their resolved kind and, from YAML, the text they were written as.
struct Doc {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };
  enum class Source : uint8_t { kYaml, kJson, kValue };
  struct Entry;

  Kind kind = Kind::kNull;
  Source source = Source::kValue;
  bool quoted = false;  // YAML: a quoted or block scalar, which is text whatever it spells
  int line = 0;         // YAML: the node's line, from 1, for error texts
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;            // kString: the text; other YAML scalars: the text as written
  std::vector<Doc> items;      // kList
  std::vector<Entry> entries;  // kMap, in document order

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind != Kind::kList && kind != Kind::kMap; }
  // The scalar's plain rendering: integers in decimal, texts as they are, other scalars as
  // written (YAML) or in their default text form; "" for null, lists and maps.
  std::string ScalarText() const;
};
struct Doc::Entry {
  Doc key;
  Doc value;
};

// The untyped value of a node: JSON numbers become floats, YAML scalars keep their resolved
// kind, maps keep keys of any kind.
Value ToValue(const Doc& doc);
// The node of a nested base::Value (records given as Struct read as maps by field name).
Doc ValueDoc(const Value& v);

// Which of a field's keys a decoder matches.
enum class KeyTag : uint8_t { kYaml, kJson, kSql, kName };
// "yaml", "json" and "sql" name those keys; any other tag name matches by the field name.
KeyTag KeyTagNamed(std::string_view tag_name);

// How one member is named in each format.
struct FieldKeys {
  std::string_view yaml = {};  // "" = the field name in lower case; "-" = not read from YAML
  std::string_view json = {};  // "" = the field name; "-" = neither read nor written as JSON
  std::string_view sql = {};   // the column; "" = none
  bool omitempty = false;      // JSON writer: leave the member out when zero, empty or absent
  bool null_if_empty = false;  // JSON writer: write an empty list or map as null
};

// A field's names after defaults are applied ("" = none).
struct FieldInfo {
  std::string name;
  std::string yaml;
  std::string json;
  std::string sql;
  bool omitempty = false;
  bool null_if_empty = false;

  // The key a decoder under the tag matches; a field without an SQL column goes by its name.
  const std::string& KeyFor(KeyTag tag) const;
};

// How SQL column texts (nullopt = NULL) fill members.
enum class SqlFill : uint8_t {
  // The list reader's rules: NULL gives 0, "" or false; a signed integer or float that does
  // not parse gives 0; a flag is true unless the text is exactly "false"; text and bytes are
  // copied; unsigned integers, nullable members, records, lists and maps are left as they are.
  kLenient,
  // The single-row reader's rules: NULL fills only nullable members (NullString, optional,
  // base::Value, bytes); a text that does not parse for its member is an error.
  kStrict,
};

template <class R>
class FieldTable;

// A text column that may be NULL. In JSON it is the object {"String":"...","Valid":true}.
struct NullString {
  std::string String;
  bool Valid = false;

  bool operator==(const NullString&) const = default;
  static const FieldTable<NullString>& Fields();
};

namespace detail {

template <class T>
struct IsOptionalT : std::false_type {};
template <class T>
struct IsOptionalT<std::optional<T>> : std::true_type {};
template <class T>
struct IsVectorT : std::false_type {};
template <class T, class A>
struct IsVectorT<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMapT : std::false_type {};
template <class K, class V, class C, class A>
struct IsMapT<std::map<K, V, C, A>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

using TypeNameFn = std::string (*)();
template <class M>
std::string TypeName();

// The names of a table and its fields, with the key lookups the decoders use.
class TableCore {
 public:
  TableCore(std::string_view name, std::vector<FieldInfo> fields);

  const std::string& name() const { return name_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }
  // For each field, the value of the map entry it takes: an exact key match first (the last
  // one when a key repeats), else the first key equal to it without regard to case.
  void Match(const Doc& map, KeyTag tag, std::vector<const Doc*>& found) const;
  const std::vector<std::pair<std::string, size_t>>& columns() const { return columns_; }
  std::optional<size_t> FieldOfColumn(std::string_view column) const;

 private:
  struct Lookup {
    std::unordered_map<std::string, size_t> exact;
    std::unordered_map<std::string, size_t> folded;
  };
  std::string name_;
  std::vector<FieldInfo> fields_;
  Lookup lookups_[4];
  std::vector<std::pair<std::string, size_t>> columns_;
  std::unordered_map<std::string, size_t> column_index_;
};

FieldInfo MakeFieldInfo(std::string_view name, const FieldKeys& keys);

// State of one decode: the source's rules, the path for error texts and the first error.
// Decoding goes on after a mismatch, so everything that fits is filled.
class DecodeCtx {
 public:
  DecodeCtx(Doc::Source source, KeyTag tag) : source_(source), tag_(tag) {}

  KeyTag tag() const { return tag_; }
  // Whether a null resets the member to its zero value: YAML always, JSON for optional,
  // list, map and untyped members, nested values never.
  bool NullResets(bool nullable) const {
    return source_ == Doc::Source::kYaml || (nullable && source_ == Doc::Source::kJson);
  }

  bool Bool(const Doc& d, bool& out);
  bool Int(const Doc& d, int64_t lo, int64_t hi, int64_t& out, TypeNameFn type);
  bool Uint(const Doc& d, uint64_t hi, uint64_t& out, TypeNameFn type);
  bool Float(const Doc& d, double& out, TypeNameFn type);
  bool String(const Doc& d, std::string& out);
  bool Bytes(const Doc& d, std::string& out);
  // A map key read into an integer: JSON keys are texts holding the decimal number.
  bool IntKey(const Doc& d, int64_t lo, int64_t hi, int64_t& out, TypeNameFn type);
  bool UintKey(const Doc& d, uint64_t hi, uint64_t& out, TypeNameFn type);
  // True when d is a list (a map); otherwise records the mismatch.
  bool IsList(const Doc& d, TypeNameFn type);
  bool IsMap(const Doc& d, TypeNameFn type);

  void EnterKey(std::string_view key) { path_.push_back({key, -1}); }
  void EnterIndex(size_t i) { path_.push_back({{}, static_cast<int64_t>(i)}); }
  void Leave() { path_.pop_back(); }

  Status Result() &&;

 private:
  struct Step {
    std::string_view key;
    int64_t index;
  };
  // What Int and Uint, IntKey and UintKey share: a whole number for a member of type T (int64_t
  // or uint64_t) that takes [lo, hi].
  template <class T>
  bool Whole(const Doc& d, T lo, T hi, T& out, TypeNameFn type);
  template <class T>
  bool WholeKey(const Doc& d, T lo, T hi, T& out, TypeNameFn type);
  void Mismatch(const Doc& d, TypeNameFn type);
  void Overflow(const Doc& d, TypeNameFn type);
  std::string Path() const;

  Doc::Source source_;
  KeyTag tag_;
  std::vector<Step> path_;
  std::optional<Error> first_;
};

// The JSON writer's output: no white space, texts escaped for HTML (<, >, &, U+2028, U+2029
// as \u escapes), invalid UTF-8 as \ufffd, map keys in ascending byte order.
class JsonOut {
 public:
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v, bool single);
  void String(std::string_view s);
  void Bytes(std::string_view b);  // Base64 text
  void Any(const Value& v);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void Element();
  void EndArray();
  void Fail(std::string text);
  bool failed() const { return err_.has_value(); }
  Result<std::string> Finish() &&;

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;
  std::optional<Error> err_;
};

template <class M>
void Decode(M& out, const Doc& d, DecodeCtx& c);
template <class M>
void WriteJson(const M& v, JsonOut& w, bool null_if_empty = false);
template <class M>
bool IsEmpty(const M& v);
template <class M>
Status SetSql(M& out, std::optional<std::string_view> text, SqlFill fill);

// SQL leaves: parse a column text (nullopt = NULL) under the fill rules.
Status SqlInt(std::optional<std::string_view> t, int64_t lo, int64_t hi, int64_t& out, SqlFill fill,
              TypeNameFn type);
Status SqlUint(std::optional<std::string_view> t, uint64_t hi, uint64_t& out, TypeNameFn type);
Status SqlFloat(std::optional<std::string_view> t, double& out, SqlFill fill, TypeNameFn type);
Status SqlBool(std::optional<std::string_view> t, bool& out, SqlFill fill);
Status SqlString(std::optional<std::string_view> t, std::string& out, SqlFill fill);
Status SqlUnsupported(TypeNameFn type);
std::string IntTypeName(int bits, bool is_signed);

// The operations of one member, behind the field's type-erased handle.
template <class R>
class FieldOps {
 public:
  virtual ~FieldOps() = default;
  virtual void Decode(R& r, const Doc& d, DecodeCtx& c) const = 0;
  virtual void WriteJson(const R& r, JsonOut& w, bool null_if_empty) const = 0;
  virtual bool IsEmpty(const R& r) const = 0;
  virtual Value Get(const R& r) const = 0;
  virtual Status SetSql(R& r, std::optional<std::string_view> text, SqlFill fill) const = 0;
};

template <class R, class M>
class MemberOps final : public FieldOps<R> {
 public:
  explicit MemberOps(M R::*member) : member_(member) {}
  void Decode(R& r, const Doc& d, DecodeCtx& c) const override { detail::Decode(r.*member_, d, c); }
  void WriteJson(const R& r, JsonOut& w, bool null_if_empty) const override {
    detail::WriteJson(r.*member_, w, null_if_empty);
  }
  bool IsEmpty(const R& r) const override { return detail::IsEmpty(r.*member_); }
  Value Get(const R& r) const override { return Value(r.*member_); }
  Status SetSql(R& r, std::optional<std::string_view> text, SqlFill fill) const override {
    return detail::SetSql(r.*member_, text, fill);
  }

 private:
  M R::*member_;
};

}  // namespace detail

// One entry of a field table: a member pointer, the field's name and its keys.
template <class R>
class Field {
 public:
  template <class M>
  Field(M R::*member, std::string_view name, const FieldKeys& keys = {})
      : info_(detail::MakeFieldInfo(name, keys)),
        ops_(std::make_shared<const detail::MemberOps<R, M>>(member)) {
    static_assert(!std::is_function_v<M>, "a field is a data member");
  }

 private:
  friend class FieldTable<R>;
  FieldInfo info_;
  std::shared_ptr<const detail::FieldOps<R>> ops_;
};

// The field table of record type R, in declaration order. Built once (a function-local static
// in R::Fields()) and read-only afterwards, so any task may use it.
template <class R>
class FieldTable {
 public:
  FieldTable(std::string_view name, std::initializer_list<Field<R>> fields)
      : core_(name, Infos(fields)) {
    for (const auto& f : fields) ops_.push_back(f.ops_);
  }

  const std::string& name() const { return core_.name(); }
  size_t size() const { return ops_.size(); }
  const FieldInfo& field(size_t i) const { return core_.fields()[i]; }

  // (column, field index) of every field with an SQL column, in field order; when two fields
  // name the same column, the later field has it.
  const std::vector<std::pair<std::string, size_t>>& columns() const { return core_.columns(); }
  // The field that fills a column (exact name), if any.
  std::optional<size_t> FieldOfColumn(std::string_view column) const {
    return core_.FieldOfColumn(column);
  }
  // Fills field i from a column text, nullopt standing for NULL.
  Status SetColumn(R& r, size_t i, std::optional<std::string_view> text, SqlFill fill) const {
    return ops_[i]->SetSql(r, text, fill);
  }

  // Field i's value, and the whole record as a Struct of (field name, value) in field order.
  Value Get(const R& r, size_t i) const { return ops_[i]->Get(r); }
  Value ToValue(const R& r) const {
    Struct s;
    s.reserve(ops_.size());
    for (size_t i = 0; i < ops_.size(); ++i) s.emplace_back(field(i).name, ops_[i]->Get(r));
    return Value(std::move(s));
  }

  // Fills r from a map node; fields without a matching key keep their values, keys without a
  // field are ignored.
  void Decode(R& r, const Doc& d, detail::DecodeCtx& c) const {
    if (!c.IsMap(d, &detail::TypeName<R>)) return;
    std::vector<const Doc*> found;
    core_.Match(d, c.tag(), found);
    for (size_t i = 0; i < ops_.size(); ++i) {
      if (found[i] == nullptr) continue;
      c.EnterKey(field(i).KeyFor(c.tag()));
      ops_[i]->Decode(r, *found[i], c);
      c.Leave();
    }
  }

  // Writes r as a JSON object: fields with a JSON key, in field order.
  void WriteJson(const R& r, detail::JsonOut& w) const {
    w.BeginObject();
    for (size_t i = 0; i < ops_.size(); ++i) {
      const FieldInfo& f = field(i);
      if (f.json.empty() || (f.omitempty && ops_[i]->IsEmpty(r))) continue;
      w.Key(f.json);
      ops_[i]->WriteJson(r, w, f.null_if_empty);
    }
    w.EndObject();
  }

 private:
  static std::vector<FieldInfo> Infos(std::initializer_list<Field<R>> fields) {
    std::vector<FieldInfo> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.info_);
    return out;
  }

  detail::TableCore core_;
  std::vector<std::shared_ptr<const detail::FieldOps<R>>> ops_;
};

template <class T>
Value RecordToValue(const T& record) {
  return T::Fields().ToValue(record);
}

// Decodes a node into target (a record, container, scalar, base::Value or Doc), matching
// record fields by the tag's keys. What fits is filled; the first mismatch is the error.
template <class T>
Status DecodeDoc(const Doc& doc, T& target, KeyTag tag) {
  detail::DecodeCtx c(doc.source, tag);
  detail::Decode(target, doc, c);
  return std::move(c).Result();
}

// Decodes nested base::Values into target by the keys of the tag name (the configuration
// client's rules): texts are never read as numbers or flags nor the reverse, numbers convert
// between kinds when the value fits, a nil keeps the member.
template <class T>
Status DecodeValue(const Value& in, T& target, std::string_view tag_name) {
  return DecodeDoc(ValueDoc(in), target, KeyTagNamed(tag_name));
}

namespace detail {

template <class M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, bool>) {
    return "bool";
  } else if constexpr (Integer<M>) {
    return IntTypeName(sizeof(M) * 8, std::is_signed_v<M>);
  } else if constexpr (std::is_floating_point_v<M>) {
    return sizeof(M) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, base::Bytes>) {
    return "[]byte";
  } else if constexpr (std::is_same_v<M, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<M, Doc>) {
    return "node";
  } else if constexpr (IsOptionalT<M>::value) {
    return "*" + TypeName<typename M::value_type>();
  } else if constexpr (IsVectorT<M>::value) {
    return "[]" + TypeName<typename M::value_type>();
  } else if constexpr (IsMapT<M>::value) {
    return "map[" + TypeName<typename M::key_type>() + "]" + TypeName<typename M::mapped_type>();
  } else {
    return M::Fields().name();
  }
}

template <class K>
bool DecodeKey(K& out, const Doc& d, DecodeCtx& c) {
  if constexpr (Integer<K> && std::is_signed_v<K>) {
    int64_t v = 0;
    if (!c.IntKey(d, std::numeric_limits<K>::min(), std::numeric_limits<K>::max(), v,
                  &TypeName<K>)) {
      return false;
    }
    out = static_cast<K>(v);
    return true;
  } else if constexpr (Integer<K>) {
    uint64_t v = 0;
    if (!c.UintKey(d, std::numeric_limits<K>::max(), v, &TypeName<K>)) return false;
    out = static_cast<K>(v);
    return true;
  } else if constexpr (std::is_same_v<K, std::string>) {
    return c.String(d, out);
  } else {
    Decode(out, d, c);
    return true;
  }
}

template <class M>
void Decode(M& out, const Doc& d, DecodeCtx& c) {
  if constexpr (std::is_same_v<M, Doc>) {
    out = d;
    return;
  } else {
    constexpr bool kNullable = std::is_same_v<M, Value> || IsOptionalT<M>::value ||
                               IsVectorT<M>::value || IsMapT<M>::value;
    if (d.IsNull()) {
      if (c.NullResets(kNullable)) out = M{};
      return;
    }
    if constexpr (std::is_same_v<M, bool>) {
      c.Bool(d, out);
    } else if constexpr (Integer<M> && std::is_signed_v<M>) {
      int64_t v = 0;
      if (c.Int(d, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), v, &TypeName<M>)) {
        out = static_cast<M>(v);
      }
    } else if constexpr (Integer<M>) {
      uint64_t v = 0;
      if (c.Uint(d, std::numeric_limits<M>::max(), v, &TypeName<M>)) out = static_cast<M>(v);
    } else if constexpr (std::is_floating_point_v<M>) {
      double v = 0;
      if (c.Float(d, v, &TypeName<M>)) out = static_cast<M>(v);
    } else if constexpr (std::is_same_v<M, std::string>) {
      c.String(d, out);
    } else if constexpr (std::is_same_v<M, base::Bytes>) {
      c.Bytes(d, out.data);
    } else if constexpr (std::is_same_v<M, Value>) {
      out = ToValue(d);
    } else if constexpr (IsOptionalT<M>::value) {
      if (!out) out.emplace();
      Decode(*out, d, c);
    } else if constexpr (IsVectorT<M>::value) {
      if (!c.IsList(d, &TypeName<M>)) return;
      M fresh;
      fresh.reserve(d.items.size());
      for (size_t i = 0; i < d.items.size(); ++i) {
        typename M::value_type item{};
        c.EnterIndex(i);
        Decode(item, d.items[i], c);
        c.Leave();
        fresh.push_back(std::move(item));
      }
      out = std::move(fresh);
    } else if constexpr (IsMapT<M>::value) {
      // Entries are added to what the map holds, a repeated key taking the later value.
      if (!c.IsMap(d, &TypeName<M>)) return;
      for (const Doc::Entry& e : d.entries) {
        typename M::key_type key{};
        if (!DecodeKey(key, e.key, c)) continue;
        typename M::mapped_type value{};
        c.EnterKey(e.key.text);
        Decode(value, e.value, c);
        c.Leave();
        out.insert_or_assign(std::move(key), std::move(value));
      }
    } else {
      M::Fields().Decode(out, d, c);
    }
  }
}

template <class K>
bool JsonKeyText(const K& k, std::string& out, JsonOut& w) {
  if constexpr (std::is_same_v<K, std::string>) {
    out = k;
  } else if constexpr (Integer<K>) {
    out = std::to_string(k);
  } else if constexpr (std::is_same_v<K, Value>) {
    if (const std::string* s = k.AsString()) {
      out = *s;
    } else if (const int64_t* i = k.AsInt()) {
      out = std::to_string(*i);
    } else if (const uint64_t* u = k.AsUint()) {
      out = std::to_string(*u);
    } else {
      w.Fail("json: unsupported map key of type " + k.TypeName());
      return false;
    }
  } else {
    w.Fail("json: unsupported map key type " + TypeName<K>());
    return false;
  }
  return true;
}

template <class M>
void WriteJson(const M& v, JsonOut& w, bool null_if_empty) {
  if constexpr (std::is_same_v<M, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<M> && std::is_signed_v<M>) {
    w.Int(v);
  } else if constexpr (Integer<M>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    w.Float(v, sizeof(M) == 4);
  } else if constexpr (std::is_same_v<M, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<M, base::Bytes>) {
    w.Bytes(v.data);
  } else if constexpr (std::is_same_v<M, Value>) {
    w.Any(v);
  } else if constexpr (std::is_same_v<M, Doc>) {
    w.Any(ToValue(v));
  } else if constexpr (IsOptionalT<M>::value) {
    if (v) {
      WriteJson(*v, w);
    } else {
      w.Null();
    }
  } else if constexpr (IsVectorT<M>::value) {
    if (null_if_empty && v.empty()) return w.Null();
    w.BeginArray();
    for (const auto& item : v) {
      w.Element();
      WriteJson(static_cast<const typename M::value_type&>(item), w);
    }
    w.EndArray();
  } else if constexpr (IsMapT<M>::value) {
    if (null_if_empty && v.empty()) return w.Null();
    std::vector<std::pair<std::string, const typename M::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [k, item] : v) {
      std::string key;
      if (!JsonKeyText(k, key, w)) return;
      entries.emplace_back(std::move(key), &item);
    }
    if constexpr (!std::is_same_v<M, std::map<std::string, typename M::mapped_type>>) {
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    w.BeginObject();
    for (const auto& [key, item] : entries) {
      w.Key(key);
      WriteJson(*item, w);
    }
    w.EndObject();
  } else {
    M::Fields().WriteJson(v, w);
  }
}

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else if constexpr (std::is_same_v<M, std::string> || IsVectorT<M>::value || IsMapT<M>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<M, base::Bytes>) {
    return v.data.empty();
  } else if constexpr (std::is_same_v<M, Value>) {
    return v.IsNil();
  } else if constexpr (std::is_same_v<M, Doc>) {
    return v.IsNull();
  } else if constexpr (IsOptionalT<M>::value) {
    return !v.has_value();
  } else {
    return false;  // records are never empty
  }
}

template <class M>
Status SetSql(M& out, std::optional<std::string_view> text, SqlFill fill) {
  const bool strict = fill == SqlFill::kStrict;
  if constexpr (std::is_same_v<M, bool>) {
    return SqlBool(text, out, fill);
  } else if constexpr (Integer<M> && std::is_signed_v<M>) {
    int64_t v = 0;
    Status s = SqlInt(text, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), v, fill,
                      &TypeName<M>);
    if (s) out = static_cast<M>(v);
    return s;
  } else if constexpr (Integer<M>) {
    if (!strict) return {};
    uint64_t v = 0;
    Status s = SqlUint(text, std::numeric_limits<M>::max(), v, &TypeName<M>);
    if (s) out = static_cast<M>(v);
    return s;
  } else if constexpr (std::is_floating_point_v<M>) {
    double v = 0;
    Status s = SqlFloat(text, v, fill, &TypeName<M>);
    if (s) out = static_cast<M>(v);
    return s;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return SqlString(text, out, fill);
  } else if constexpr (std::is_same_v<M, base::Bytes>) {
    out.data = text ? std::string(*text) : std::string();
    return {};
  } else if constexpr (std::is_same_v<M, NullString>) {
    if (!strict) return {};
    out = text ? NullString{std::string(*text), true} : NullString{};
    return {};
  } else if constexpr (std::is_same_v<M, Value>) {
    if (!strict) return {};
    out = text ? Value(std::string(*text)) : Value();
    return {};
  } else if constexpr (IsOptionalT<M>::value) {
    if (!strict) return {};
    if (!text) {
      out.reset();
      return {};
    }
    typename M::value_type v{};
    Status s = SetSql(v, text, fill);
    if (s) out = std::move(v);
    return s;
  } else {
    if (!strict) return {};
    return SqlUnsupported(&TypeName<M>);
  }
}

}  // namespace detail
}  // namespace base
