/*
 * Encodes and decodes records by one of two routes: a record with its own Marshaler does the work
 * itself, and any other goes through the runtime's MessageLite. Init makes the header's schema
 * known and then installs the codec.
 */
#include "pelmar/codec/proto/codec.h"

#include <google/protobuf/message_lite.h>

#include <climits>
#include <mutex>

#include "pelmar/codec/proto/header.h"
#include "pelmar/codec/proto/header_schema.h"
#include "pelmar/slots.h"

namespace pelmar::codec::proto {

base::Status codec::Decode(std::string_view data, Record v) {
  if (Marshaler* own = v.marshaler()) {
    // A record's own Unmarshal may merge into what it holds, as PBHeader's does, so old fields
    // would survive without this.
    own->Reset();
    return own->Unmarshal(data);
  }
  google::protobuf::MessageLite* m = v.proto();
  if (m == nullptr) return base::Fail("proto: no record to decode into");
  // ParseFromArray clears the record first.
  if (data.size() > static_cast<size_t>(INT_MAX) ||
      !m->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    // A failed parse can leave some fields filled; clearing keeps the caller from seeing half a
    // record.
    m->Clear();
    return base::Fail("proto: failed to decode " + m->GetTypeName());
  }
  return {};
}

base::Result<std::string> codec::Encode(ConstRecord v) {
  if (const Marshaler* own = v.marshaler()) return own->Marshal();
  const google::protobuf::MessageLite* m = v.proto();
  if (m == nullptr) return base::Fail("proto: no record to encode");
  // The runtime sizes the output before it writes, so one exact allocation per call.
  std::string out;
  if (!m->SerializeToString(&out)) return base::Fail("proto: failed to encode " + m->GetTypeName());
  return out;
}

std::unique_ptr<Message> codec::NewMessage() {
  auto m = std::make_unique<Message>();
  m->Header = std::make_unique<PBHeader>();
  return m;
}

void RegisterHeaderTypes(TypeRegistry& types) {
  types.RegisterType(kHeaderTypeName, kHeaderFile);
  types.RegisterType(kHeaderEntryTypeName, kHeaderFile);
  types.RegisterFile(kHeaderFile, HeaderFileDescriptor());
}

void Init() {
  static std::once_flag once;
  // The types are recorded once per process, while each call to Init installs a new codec object.
  std::call_once(once, [] { RegisterHeaderTypes(GlobalTypeRegistry()); });
  RegisterCodec(std::make_shared<codec>());
}

}  // namespace pelmar::codec::proto
