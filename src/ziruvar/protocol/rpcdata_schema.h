// The schema file "rpcdata.proto" built from the records' tables: its descriptor, the runtime's
// text form of a record, and the start-up registration of its names.
#pragma once

#include <string>
#include <vector>

#include "pelmar/codec/proto/type_registry.h"
#include "ziruvar/protocol/rpcdata_codec.h"

namespace google::protobuf {
class FileDescriptor;
}  // namespace google::protobuf

namespace ziruvar::protocol {

inline constexpr char kRpcdataFile[] = "rpcdata.proto";

// Start-up of the schema, once, on the start-up thread before any task starts and before the pay
// platform's messages register (paysdk::protocol::Init): makes the three decoder errors, records
// the 17 messages and 9 map entries in file order, each message followed by its map entries,
// then the file "rpcdata.proto" with its compressed descriptor. A name recorded before keeps its
// first registration and is reported as a duplicate by the registry.
void InitRpcdata(
    pelmar::codec::proto::TypeRegistry& types = pelmar::codec::proto::GlobalTypeRegistry());

// The 26 full names in the order InitRpcdata records them.
std::vector<std::string> RpcdataTypeNames();

// Every message's table in file order (the index in the file).
const std::vector<const MessageSpec*>& RpcdataMessages();

// The serialised file descriptor of "rpcdata.proto", gzip-compressed.
const std::string& RpcdataFileDescriptor();

// "rpcdata.proto" as the runtime describes it (in a pool of its own).
const google::protobuf::FileDescriptor* RpcdataFile();

// The runtime's compact one-line text form of m.
std::string TextForm(const RpcdataMessage& m);

}  // namespace ziruvar::protocol
