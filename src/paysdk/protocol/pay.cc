/*
 * Walks the descriptors of the generated pay messages and enters their type names, then the
 * serialised file definition, in the registry under kPayFile.
 */
#include "paysdk/protocol/pay.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <string>
#include <vector>

namespace paysdk::protocol {

void Init(pelmar::codec::proto::TypeRegistry& types) {
  // UnifiedOrder serves only as a way in: its descriptor leads to the file that declares it.
  const google::protobuf::FileDescriptor* file = UnifiedOrder::descriptor()->file();
  // Each message, then its map entries in the order of their names.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* m = file->message_type(i);
    types.RegisterType(m->full_name(), kPayFile);
    std::vector<std::string> nested;
    for (int j = 0; j < m->nested_type_count(); ++j)
      nested.push_back(m->nested_type(j)->full_name());
    std::sort(nested.begin(), nested.end());
    for (const std::string& name : nested) types.RegisterType(name, kPayFile);
  }
  google::protobuf::FileDescriptorProto proto;
  // A FileDescriptor cannot be serialised itself, so its definition is first copied into a
  // message.
  file->CopyTo(&proto);
  types.RegisterFile(kPayFile, proto.SerializeAsString());
}

}  // namespace paysdk::protocol
