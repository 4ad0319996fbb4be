// The codec engine of the platform schema "rpcdata.proto": one table per message (field number,
// kind, name, member) drives sizing, the backwards encoder, the decoder, merging and clearing
// for every record of the schema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pelmar/record.h"

namespace ziruvar::protocol {

class DataValue;

// The representation of a field in its record.
enum class Kind : uint8_t {
  kUint32,            // uint32_t, varint
  kInt32,             // int32_t, varint sign-extended to 64 bits
  kInt64,             // int64_t, varint
  kString,            // std::string, not checked for UTF-8
  kBytes,             // std::string
  kPackedInt32,       // std::vector<int32_t>: written packed, read packed or not
  kRepeatedString,    // std::vector<std::string>: one record per element
  kMapInt32Int32,     // std::map<int32_t, int32_t>
  kMapInt32Int64,     // std::map<int32_t, int64_t>
  kMapStringString,   // std::map<std::string, std::string>
  kMapInt32DataValue  // std::map<int32_t, std::unique_ptr<DataValue>>: a value may be absent
};

// One declared field. name is the record's field name, used by the getters and in the decoder's
// wrong-wire-type text; schema_name is the name in the schema file and the JSON name.
struct FieldSpec {
  int number;
  Kind kind;
  const char* name;
  const char* schema_name;
  std::ptrdiff_t offset;  // of the member from the record's RpcdataMessage part
};

// One message: its name, its index in the file and its fields in ascending number.
struct MessageSpec {
  MessageSpec(const char* name, int index, std::vector<FieldSpec> fields);

  const char* name;
  int index;
  std::vector<FieldSpec> fields;
  // fields[by_number[n]] is field n; -1 for numbers the message does not declare. Every number
  // of the schema lies between 1 and 15.
  int8_t by_number[16];
};

// What every record of the schema offers. A record is a plain value: its declared fields (public
// members named as in the schema), and the bytes of the fields the decoder did not know.
class RpcdataMessage : public pelmar::Marshaler {
 public:
  // Clears every field and the unknown-field bytes.
  void Reset() override;
  // The runtime's compact one-line text form.
  std::string String() const;
  // Empty marker of a Protocol Buffers message.
  void ProtoMessage() const {}
  // The gzip-compressed descriptor of "rpcdata.proto" and the message's index in it.
  std::pair<std::string_view, std::vector<int>> Descriptor() const;

  // The exact number of bytes the encoder writes.
  size_t Size() const;
  // Exactly Size() bytes; never fails.
  base::Result<std::string> Marshal() const override;
  // Encodes into the first Size() bytes of buf; gives the count. A buffer shorter than Size()
  // is refused.
  base::Result<size_t> MarshalTo(std::span<char> buf) const;
  // Encodes backwards so that the encoding ends at the end of buf; gives the count. Read from
  // the front: the set fields in ascending number, then the unknown-field bytes. A buffer
  // shorter than Size() is refused.
  base::Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const;
  // Merges data into the record as it is (fields last-wins, lists appended, map entries added).
  // A failure leaves what was read before it.
  base::Status Unmarshal(std::string_view data) override;
  // The runtime's generic merge: set scalars and texts of other replace, lists are appended,
  // map entries are added over the record's own, unknown bytes are appended.
  void MergeFrom(const RpcdataMessage& other);
  // Drops the unknown-field bytes, also of the records held in maps.
  void DiscardUnknown();

  // The raw bytes, keys included, of every unknown field decoded, in the order met.
  const std::string& Unrecognized() const { return unrecognized_; }

  virtual const MessageSpec& Spec() const = 0;

 protected:
  RpcdataMessage() = default;
  RpcdataMessage(const RpcdataMessage&) = default;
  RpcdataMessage& operator=(const RpcdataMessage&) = default;
  RpcdataMessage(RpcdataMessage&&) = default;
  RpcdataMessage& operator=(RpcdataMessage&&) = default;

 private:
  friend struct Engine;
  std::string unrecognized_;
};

// The offset of a record's member from its RpcdataMessage part, for its FieldSpec.
template <class M, class T>
std::ptrdiff_t MemberOffset(T M::*member) {
  static const M probe;
  return reinterpret_cast<const char*>(&(probe.*member)) -
         reinterpret_cast<const char*>(static_cast<const RpcdataMessage*>(&probe));
}

// The member f of m, of the type of f's kind.
template <class T>
T& FieldRef(RpcdataMessage& m, const FieldSpec& f) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(&m) + f.offset);
}
template <class T>
const T& FieldRef(const RpcdataMessage& m, const FieldSpec& f) {
  return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&m) + f.offset);
}

// The schema's three fixed decoder errors.
const base::Error& ErrInvalidLengthRpcdata();         // "proto: negative length found ..."
const base::Error& ErrIntOverflowRpcdata();           // "proto: integer overflow"
const base::Error& ErrUnexpectedEndOfGroupRpcdata();  // "proto: unexpected end of group"

}  // namespace ziruvar::protocol
