/*
 * Turns the records' field tables into a Protocol Buffers file descriptor at run time and uses it
 * to register and print the records. BuildFile writes the tables as a descriptor proto; Schema
 * compresses its bytes and builds the same proto in a pool of its own, once, on first use. The
 * descriptor and text functions read that shared Schema, while RpcdataTypeNames walks the tables
 * directly. TextForm has Fill copy a record into a dynamic message of the matching type, then
 * prints that message.
 */
#include "ziruvar/protocol/rpcdata_schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <zlib.h>

#include <memory>

#include "base/no_destructor.h"
#include "base/panic.h"
#include "ziruvar/protocol/rpcdata.h"

namespace ziruvar::protocol {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptorProto;

constexpr char kPackage[] = "protocol";

bool IsMap(Kind k) {
  return k == Kind::kMapInt32Int32 || k == Kind::kMapInt32Int64 || k == Kind::kMapStringString ||
         k == Kind::kMapInt32DataValue;
}

// Sets the JSON name explicitly, because the pool would otherwise derive a lowerCamelCase one:
// "user_id" would become "userId" instead of staying as the schema spells it.
void SetField(FD* fd, const char* name, int number, FD::Type type, FD::Label label) {
  fd->set_name(name);
  fd->set_number(number);
  fd->set_type(type);
  fd->set_label(label);
  fd->set_json_name(name);
}

// The file as the schema declares it.
pb::FileDescriptorProto BuildFile() {
  const FD::Type text = FD::TYPE_STRING;
  pb::FileDescriptorProto file;
  file.set_name(kRpcdataFile);
  file.set_package(kPackage);
  // Under proto3 a plain scalar has no presence, so Fill can set zero values without their showing
  // in the text, and a repeated int32 is packed without a further option.
  file.set_syntax("proto3");
  // The code generator's options: fast marshaler, unmarshaler and sizer on; registration with
  // the standard registry.
  pb::UnknownFieldSet* options =
      file.mutable_options()->GetReflection()->MutableUnknownFields(file.mutable_options());
  // These options are extensions of FileOptions known here only by number, so they go in as
  // unknown varints, which serialise the same way as declared ones; 1 is on and 0 is off.
  options->AddVarint(63017, 1);
  options->AddVarint(63018, 1);
  options->AddVarint(63020, 1);
  options->AddVarint(63027, 0);
  // Messages must be added in the order of MessageSpec::index, since TextForm uses that index to
  // pick a prototype.
  for (const MessageSpec* spec : RpcdataMessages()) {
    pb::DescriptorProto* m = file.add_message_type();
    m->set_name(spec->name);
    for (const FieldSpec& f : spec->fields) {
      FD* fd = m->add_field();
      switch (f.kind) {
        case Kind::kUint32:
          SetField(fd, f.schema_name, f.number, FD::TYPE_UINT32, FD::LABEL_OPTIONAL);
          break;
        case Kind::kInt32:
          SetField(fd, f.schema_name, f.number, FD::TYPE_INT32, FD::LABEL_OPTIONAL);
          break;
        case Kind::kInt64:
          SetField(fd, f.schema_name, f.number, FD::TYPE_INT64, FD::LABEL_OPTIONAL);
          break;
        case Kind::kString:
          SetField(fd, f.schema_name, f.number, text, FD::LABEL_OPTIONAL);
          break;
        case Kind::kBytes:
          SetField(fd, f.schema_name, f.number, FD::TYPE_BYTES, FD::LABEL_OPTIONAL);
          break;
        case Kind::kPackedInt32:
          SetField(fd, f.schema_name, f.number, FD::TYPE_INT32, FD::LABEL_REPEATED);
          break;
        case Kind::kRepeatedString:
          SetField(fd, f.schema_name, f.number, text, FD::LABEL_REPEATED);
          break;
        // The map kinds end here: on the wire a map is a repeated message of key and value, whose
        // type is added below.
        default:
          SetField(fd, f.schema_name, f.number, FD::TYPE_MESSAGE, FD::LABEL_REPEATED);
          break;
      }
      if (!IsMap(f.kind)) continue;
      const std::string entry_name = std::string(f.schema_name) + "Entry";
      // The leading dot makes the name fully qualified, so the pool does not search enclosing
      // scopes. Field "Ids" of message "M" gives ".protocol.M.IdsEntry", the same spelling that
      // RpcdataTypeNames registers without the dot.
      fd->set_type_name("." + std::string(kPackage) + "." + spec->name + "." + entry_name);
      pb::DescriptorProto* entry = m->add_nested_type();
      entry->set_name(entry_name);
      // Without this flag the pool would see an ordinary nested message, and map_key and map_value
      // in Fill would not apply.
      entry->mutable_options()->set_map_entry(true);
      const bool text_key = f.kind == Kind::kMapStringString;
      SetField(entry->add_field(), "key", 1, text_key ? text : FD::TYPE_INT32, FD::LABEL_OPTIONAL);
      FD* value = entry->add_field();
      switch (f.kind) {
        case Kind::kMapInt32Int32:
          SetField(value, "value", 2, FD::TYPE_INT32, FD::LABEL_OPTIONAL);
          break;
        case Kind::kMapInt32Int64:
          SetField(value, "value", 2, FD::TYPE_INT64, FD::LABEL_OPTIONAL);
          break;
        case Kind::kMapStringString:
          SetField(value, "value", 2, text, FD::LABEL_OPTIONAL);
          break;
        default:
          SetField(value, "value", 2, FD::TYPE_MESSAGE, FD::LABEL_OPTIONAL);
          // The package is spelled out here, so this text has to change together with kPackage.
          value->set_type_name(".protocol.DataValue");
          break;
      }
    }
  }
  return file;
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip wrapper.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw base::Panic("rpcdata.proto: gzip does not start");
  // deflateBound gives an upper limit for the compressed size, so a single deflate call with
  // Z_FINISH can complete; the string is cut to the bytes really written afterwards.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // The result is tested only after deflateEnd, so the stream's memory is released on the failing
  // path too.
  if (rc != Z_STREAM_END) throw base::Panic("rpcdata.proto: gzip does not finish");
  return out;
}

// Everything derived from the tables, built together so that the compressed bytes and the live
// descriptor describe the same file. The pool owns file and the factory owns the prototypes, so
// the plain pointers are valid as long as this object. pool must stay declared before factory,
// which is constructed from its address.
struct Schema {
  Schema() {
    const pb::FileDescriptorProto proto = BuildFile();
    compressed = Gzip(proto.SerializeAsString());
    file = pool.BuildFile(proto);
    if (file == nullptr) throw base::Panic("rpcdata.proto does not build");
    for (int i = 0; i < file->message_type_count(); ++i)
      prototypes.push_back(factory.GetPrototype(file->message_type(i)));
  }
  std::string compressed;
  pb::DescriptorPool pool;
  const pb::FileDescriptor* file = nullptr;
  pb::DynamicMessageFactory factory{&pool};
  std::vector<const pb::Message*> prototypes;
};

// The function-local static is built by the first caller, with concurrent callers waiting for it.
// It is not destroyed at exit, so references and descriptors handed out stay valid. If the
// constructor throws, the next call tries again.
Schema& schema() {
  static base::NoDestructor<Schema> s;
  return *s;
}

// Copies m into the runtime's dynamic message of its type, field by field, so that text that is
// not UTF-8 is shown rather than refused by a parse.
void Fill(const RpcdataMessage& m, pb::Message& out) {
  const pb::Reflection* r = out.GetReflection();
  const pb::Descriptor* d = out.GetDescriptor();
  // The unknown bytes include their keys, so they parse as a field set of their own and are
  // printed by field number.
  r->MutableUnknownFields(&out)->ParseFromString(m.Unrecognized());
  for (const FieldSpec& f : m.Spec().fields) {
    // The descriptor was built from these same tables, so each number in the table is found.
    const pb::FieldDescriptor* fd = d->FindFieldByNumber(f.number);
    // Each call appends one new entry to the map field fd and returns it with its reflection.
    auto entry = [&]() -> std::pair<pb::Message*, const pb::Reflection*> {
      pb::Message* e = r->AddMessage(&out, fd);
      return {e, e->GetReflection()};
    };
    // Only map fields have an entry type to ask; message_type() is null for scalars, hence the
    // test.
    const pb::FieldDescriptor* key = IsMap(f.kind) ? fd->message_type()->map_key() : nullptr;
    const pb::FieldDescriptor* value = IsMap(f.kind) ? fd->message_type()->map_value() : nullptr;
    switch (f.kind) {
      // FieldRef reinterprets raw memory, so the type named in each case must be exactly the
      // member type listed for that Kind.
      case Kind::kUint32:
        r->SetUInt32(&out, fd, FieldRef<uint32_t>(m, f));
        break;
      case Kind::kInt32:
        r->SetInt32(&out, fd, FieldRef<int32_t>(m, f));
        break;
      case Kind::kInt64:
        r->SetInt64(&out, fd, FieldRef<int64_t>(m, f));
        break;
      case Kind::kString:
      case Kind::kBytes:
        r->SetString(&out, fd, FieldRef<std::string>(m, f));
        break;
      case Kind::kPackedInt32:
        for (int32_t v : FieldRef<std::vector<int32_t>>(m, f)) r->AddInt32(&out, fd, v);
        break;
      case Kind::kRepeatedString:
        for (const std::string& v : FieldRef<std::vector<std::string>>(m, f))
          r->AddString(&out, fd, v);
        break;
      case Kind::kMapInt32Int32:
        for (const auto& [k, v] : FieldRef<std::map<int32_t, int32_t>>(m, f)) {
          auto [e, er] = entry();
          er->SetInt32(e, key, k);
          er->SetInt32(e, value, v);
        }
        break;
      case Kind::kMapInt32Int64:
        for (const auto& [k, v] : FieldRef<std::map<int32_t, int64_t>>(m, f)) {
          auto [e, er] = entry();
          er->SetInt32(e, key, k);
          er->SetInt64(e, value, v);
        }
        break;
      case Kind::kMapStringString:
        for (const auto& [k, v] : FieldRef<std::map<std::string, std::string>>(m, f)) {
          auto [e, er] = entry();
          er->SetString(e, key, k);
          er->SetString(e, value, v);
        }
        break;
      case Kind::kMapInt32DataValue:
        for (const auto& [k, v] : FieldRef<std::map<int32_t, std::unique_ptr<DataValue>>>(m, f)) {
          auto [e, er] = entry();
          er->SetInt32(e, key, k);
          // An absent value still yields an entry, with the key set and the value left unset. A
          // present one is filled recursively from DataValue's own table.
          if (v) Fill(*v, *er->MutableMessage(e, value));
        }
        break;
    }
  }
}

}  // namespace

// The order matters to InitRpcdata: a message comes first, then its map entries in field order,
// for example "protocol.M" and then "protocol.M.IdsEntry".
std::vector<std::string> RpcdataTypeNames() {
  std::vector<std::string> names;
  for (const MessageSpec* spec : RpcdataMessages()) {
    const std::string full = std::string(kPackage) + "." + spec->name;
    names.push_back(full);
    for (const FieldSpec& f : spec->fields)
      if (IsMap(f.kind)) names.push_back(full + "." + f.schema_name + "Entry");
  }
  return names;
}

void InitRpcdata(pelmar::codec::proto::TypeRegistry& types) {
  // The returned references are ignored; the calls are made so that the errors exist before any
  // decoding.
  ErrInvalidLengthRpcdata();
  ErrIntOverflowRpcdata();
  ErrUnexpectedEndOfGroupRpcdata();
  for (const std::string& name : RpcdataTypeNames()) types.RegisterType(name, kRpcdataFile);
  // Asking for the descriptor builds the whole Schema if nothing has done so yet, so a table that
  // the pool refuses panics here during start-up, not at the first text output.
  types.RegisterFile(kRpcdataFile, RpcdataFileDescriptor());
}

const std::string& RpcdataFileDescriptor() { return schema().compressed; }

const pb::FileDescriptor* RpcdataFile() { return schema().file; }

std::string TextForm(const RpcdataMessage& m) {
  // New() gives the caller an empty message to own; it is released once the text has been made.
  std::unique_ptr<pb::Message> dynamic(
      schema().prototypes[static_cast<size_t>(m.Spec().index)]->New());
  Fill(m, *dynamic);
  return dynamic->ShortDebugString();
}

}  // namespace ziruvar::protocol
