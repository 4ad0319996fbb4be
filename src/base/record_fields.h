// Field tables: the members of a record with their keys in each format, and the decoders, writer
// and SQL filler they drive. Include base/record.h, which brings in every part in the order they
// need.
#pragma once

#include <algorithm>
#include <initializer_list>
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
#include "base/record_decode.h"
#include "base/record_doc.h"
#include "base/record_json.h"
#include "base/record_sql.h"
#include "base/value.h"

namespace base {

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

namespace detail {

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
  virtual std::string SqlText(const R& r) const = 0;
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
  std::string SqlText(const R& r) const override { return detail::SqlText(r.*member_); }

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

  // The text of every SQL column of r, by column (see detail::SqlText): the row as texts, for
  // records that mirror it elsewhere.
  std::map<std::string, std::string> ColumnTexts(const R& r) const {
    std::map<std::string, std::string> out;
    for (const auto& [column, i] : columns()) out[column] = ops_[i]->SqlText(r);
    return out;
  }
  // ColumnTexts without the columns named in skip: the other texts are made, the skipped never.
  std::map<std::string, std::string> ColumnTextsExcept(
      const R& r, std::initializer_list<std::string_view> skip) const {
    std::map<std::string, std::string> out;
    for (const auto& [column, i] : columns()) {
      if (std::find(skip.begin(), skip.end(), column) != skip.end()) continue;
      out[column] = ops_[i]->SqlText(r);
    }
    return out;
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

}  // namespace base
