// The schema of the message header as the Protocol Buffers runtime describes it, built in a pool
// of its own (never the runtime's generated pool). It gives the header its descriptor and its
// text form; the bytes on the wire come from the hand-written codec.
#pragma once

#include <string>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace pelmar::codec::proto {

inline constexpr char kHeaderFile[] = "header.proto";
inline constexpr char kHeaderTypeName[] = "proto.PBHeader";
inline constexpr char kHeaderEntryTypeName[] = "proto.PBHeader.MetaDataEntry";

const google::protobuf::Descriptor* HeaderDescriptor();
// A prototype of the runtime's dynamic message for the header.
const google::protobuf::Message& HeaderPrototype();
// The serialised file descriptor of "header.proto".
const std::string& HeaderFileDescriptor();

}  // namespace pelmar::codec::proto
