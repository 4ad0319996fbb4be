#include "base/record.h"

namespace base {

std::string Doc::ScalarText() const {
  bool yaml = source == Source::kYaml;
  switch (kind) {
    case Kind::kNull:
    case Kind::kList:
    case Kind::kMap:
      return "";
    case Kind::kBool:
      return yaml ? text : (b ? "true" : "false");
    case Kind::kInt:
      return std::to_string(i);
    case Kind::kUint:
      return std::to_string(u);
    case Kind::kFloat:
      return yaml ? text : FloatText(f);
    case Kind::kString:
      return text;
  }
  return "";
}

Value ToValue(const Doc& d) {
  bool json = d.source == Doc::Source::kJson;
  switch (d.kind) {
    case Doc::Kind::kNull:
      return Value();
    case Doc::Kind::kBool:
      return Value(d.b);
    case Doc::Kind::kInt:
      return json ? Value(static_cast<double>(d.i)) : Value(d.i);
    case Doc::Kind::kUint:
      return json ? Value(static_cast<double>(d.u)) : Value(d.u);
    case Doc::Kind::kFloat:
      return Value(d.f);
    case Doc::Kind::kString:
      return Value(d.text);
    case Doc::Kind::kList: {
      List l;
      l.reserve(d.items.size());
      for (const Doc& item : d.items) l.push_back(ToValue(item));
      return Value(std::move(l));
    }
    case Doc::Kind::kMap: {
      Map m;
      for (const Doc::Entry& e : d.entries) m.insert_or_assign(ToValue(e.key), ToValue(e.value));
      return Value(std::move(m));
    }
  }
  return Value();
}

Doc ValueDoc(const Value& v) {
  Doc d;
  switch (v.kind()) {
    case Value::Kind::kNil:
      break;
    case Value::Kind::kBool:
      d.kind = Doc::Kind::kBool;
      d.b = *v.AsBool();
      break;
    case Value::Kind::kInt:
      d.kind = Doc::Kind::kInt;
      d.i = *v.AsInt();
      break;
    case Value::Kind::kUint:
      d.kind = Doc::Kind::kUint;
      d.u = *v.AsUint();
      break;
    case Value::Kind::kFloat:
      d.kind = Doc::Kind::kFloat;
      d.f = *v.AsFloat();
      break;
    case Value::Kind::kString:
      d.kind = Doc::Kind::kString;
      d.text = *v.AsString();
      break;
    case Value::Kind::kBytes:
      d.kind = Doc::Kind::kString;
      d.text = v.AsBytes()->data;
      break;
    case Value::Kind::kError:
      d.kind = Doc::Kind::kString;
      d.text = v.AsError()->Text();
      break;
    case Value::Kind::kList:
      d.kind = Doc::Kind::kList;
      d.items.reserve(v.AsList()->size());
      for (const Value& item : *v.AsList()) d.items.push_back(ValueDoc(item));
      break;
    case Value::Kind::kMap:
      d.kind = Doc::Kind::kMap;
      d.entries.reserve(v.AsMap()->size());
      for (const auto& [k, item] : *v.AsMap()) d.entries.push_back({ValueDoc(k), ValueDoc(item)});
      break;
    case Value::Kind::kStruct:
      d.kind = Doc::Kind::kMap;
      d.entries.reserve(v.AsStruct()->size());
      for (const auto& [name, item] : *v.AsStruct()) {
        d.entries.push_back({ValueDoc(Value(name)), ValueDoc(item)});
      }
      break;
  }
  // Other scalars carry their default text form too, for the paths of error texts.
  if (d.IsScalar() && d.kind != Doc::Kind::kString && !d.IsNull()) d.text = Text(v);
  return d;
}

KeyTag KeyTagNamed(std::string_view tag_name) {
  if (tag_name == "yaml") return KeyTag::kYaml;
  if (tag_name == "json") return KeyTag::kJson;
  if (tag_name == "sql") return KeyTag::kSql;
  return KeyTag::kName;
}

}  // namespace base
