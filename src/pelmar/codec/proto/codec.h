// The Protocol Buffers codec of the framework: headers and hand-written records encode
// themselves; generated records go through the Protocol Buffers runtime.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pelmar/codec.h"
#include "pelmar/codec/proto/type_registry.h"

namespace pelmar::codec::proto {

class codec final : public Codec {
 public:
  base::Status Decode(std::string_view data, Record v) override;
  base::Result<std::string> Encode(ConstRecord v) override;
  // A message with a new, empty PBHeader and no body.
  std::unique_ptr<Message> NewMessage() override;
};

// Start-up of the codec, once before any server or client exists: records "proto.PBHeader",
// "proto.PBHeader.MetaDataEntry" and the file "header.proto" in the global type registry (the
// first call only) and installs codec in the framework's codec slot.
void Init();

// Records the header's names and schema file in types.
void RegisterHeaderTypes(TypeRegistry& types);

}  // namespace pelmar::codec::proto
