// What the codec encodes and decodes: a generated Protocol Buffers record or a record with an
// encoding of its own (the message header, hand-written schema records). Both handles refer to a
// record owned elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace pelmar {

// A record that encodes and decodes itself, bypassing the Protocol Buffers runtime.
class Marshaler {
 public:
  virtual ~Marshaler() = default;

  virtual base::Result<std::string> Marshal() const = 0;
  // Merges the encoded fields of data into the record as it is; callers that want a fresh
  // record call Reset first.
  virtual base::Status Unmarshal(std::string_view data) = 0;
  // Every field back to its zero value.
  virtual void Reset() = 0;
};

// A record to fill: a generated Protocol Buffers record, a Marshaler, or none.
class Record {
 public:
  Record() = default;
  Record(google::protobuf::MessageLite& m) : proto_(&m) {}  // NOLINT: implicit on purpose
  Record(Marshaler& m) : own_(&m) {}                        // NOLINT

  google::protobuf::MessageLite* proto() const { return proto_; }
  Marshaler* marshaler() const { return own_; }
  bool empty() const { return proto_ == nullptr && own_ == nullptr; }

 private:
  google::protobuf::MessageLite* proto_ = nullptr;
  Marshaler* own_ = nullptr;
};

// A record to read from; any Record converts to one.
class ConstRecord {
 public:
  ConstRecord() = default;
  ConstRecord(const google::protobuf::MessageLite& m) : proto_(&m) {}       // NOLINT
  ConstRecord(const Marshaler& m) : own_(&m) {}                             // NOLINT
  ConstRecord(const Record& r) : proto_(r.proto()), own_(r.marshaler()) {}  // NOLINT

  const google::protobuf::MessageLite* proto() const { return proto_; }
  const Marshaler* marshaler() const { return own_; }
  bool empty() const { return proto_ == nullptr && own_ == nullptr; }

 private:
  const google::protobuf::MessageLite* proto_ = nullptr;
  const Marshaler* own_ = nullptr;
};

}  // namespace pelmar
