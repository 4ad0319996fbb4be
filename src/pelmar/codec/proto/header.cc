/*
 * Encodes and decodes the message header by hand in the Protocol Buffers wire format. Encoding
 * takes two passes that must agree: Size adds up the bytes, then WriteTo fills them without
 * checking bounds. Decoding walks the tags, merges into what the header already holds and keeps
 * fields of unknown number as raw bytes, which are written back last. Metadata and unknown bytes
 * sit behind shared pointers, so cloning a header does not copy them.
 */
#include "pelmar/codec/proto/header.h"

#include <google/protobuf/message.h>

#include <cstring>

#include "base/sprintf.h"
#include "pelmar/codec/proto/header_schema.h"
#include "pelmar/codec/proto/wire.h"

namespace pelmar::codec::proto {
namespace {

// Wire tags of the fields and of the map entry's fields.
constexpr char kTagService = 0x0A;
// A tag is the field number shifted left by 3, plus the wire type: Method is 2 * 8 + 2 = 0x12 and
// Seq is 5 * 8 + 0 = 0x28. Field numbers below 16 fit in one byte, which is the 1 in the size
// sums.
constexpr char kTagMethod = 0x12;
constexpr char kTagError = 0x1A;
constexpr char kTagMetaData = 0x22;
constexpr char kTagSeq = 0x28;
constexpr char kTagType = 0x30;
constexpr char kTagStatus = 0x38;
constexpr char kTagEntryKey = 0x0A;
constexpr char kTagEntryValue = 0x12;

using wire::PutVarint;
using wire::VarintSize;

// A text of 3 bytes takes 1 + 1 + 3 = 5 bytes; one of 300 takes 1 + 2 + 300, since its length
// needs two varint bytes.
size_t StringFieldSize(const std::string& s) { return 1 + VarintSize(s.size()) + s.size(); }

// Both parts count even when empty, because WriteTo writes both: key "a" with an empty value takes
// 3 + 2 = 5 bytes.
size_t EntrySize(const std::string& k, const std::string& v) {
  return StringFieldSize(k) + StringFieldSize(v);
}

char* PutString(char* p, char tag, const std::string& s) {
  *p++ = tag;
  p = PutVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Given to wire::Reader so that its failures come back as the header's own sentinel errors.
const wire::Errors& HeaderErrors() {
  static const wire::Errors e{ErrIntOverflowHeader(), ErrInvalidLengthHeader(),
                              ErrUnexpectedEndOfGroupHeader()};
  return e;
}

base::Error WrongWireType(int wire_type, const char* field) {
  return base::Error(base::Sprintf("proto: wrong wireType = %d for field ", wire_type) + field);
}

}  // namespace

const base::Error& ErrIntOverflowHeader() {
  static const base::Error e = base::Error::Sentinel("proto: integer overflow");
  return e;
}

const base::Error& ErrInvalidLengthHeader() {
  static const base::Error e =
      base::Error::Sentinel("proto: negative length found during unmarshaling");
  return e;
}

const base::Error& ErrUnexpectedEndOfGroupHeader() {
  static const base::Error e = base::Error::Sentinel("proto: unexpected end of group");
  return e;
}

// The copy holds the same metadata map, so a SetMeta on either header shows in both until one of
// them replaces or resets its map.
std::unique_ptr<Header> PBHeader::Clone() const { return std::make_unique<PBHeader>(*this); }

std::string PBHeader::GetMeta(std::string_view key) const {
  // An absent key gives the same empty text as a key stored with an empty value; MetaIsExist tells
  // them apart.
  if (!meta_data_) return "";
  auto it = meta_data_->find(key);
  return it == meta_data_->end() ? "" : it->second;
}

bool PBHeader::MetaIsExist(std::string_view key) const {
  return meta_data_ && meta_data_->find(key) != meta_data_->end();
}

void PBHeader::SetMeta(std::string key, std::string value) {
  if (!meta_data_) meta_data_ = std::make_shared<MetaData>();
  (*meta_data_)[std::move(key)] = std::move(value);
}

void PBHeader::Reset() {
  service_.clear();
  method_.clear();
  error_.clear();
  // Lets go of the map instead of clearing it, which would also empty it for every clone that
  // shares it.
  meta_data_.reset();
  seq_ = 0;
  type_ = 0;
  status_ = 0;
  unrecognized_.reset();
}

std::string_view PBHeader::Unrecognized() const {
  return unrecognized_ ? std::string_view(*unrecognized_) : std::string_view();
}

size_t PBHeader::Size() const {
  size_t n = 0;
  if (!service_.empty()) n += StringFieldSize(service_);
  if (!method_.empty()) n += StringFieldSize(method_);
  if (!error_.empty()) n += StringFieldSize(error_);
  if (meta_data_) {
    for (const auto& [k, v] : *meta_data_) {
      size_t entry = EntrySize(k, v);
      n += 1 + VarintSize(entry) + entry;
    }
  }
  // Seq 300 takes 3 bytes, one for the tag and two for the varint.
  if (seq_ != 0) n += 1 + VarintSize(seq_);
  if (type_ != 0) n += 1 + VarintSize(type_);
  if (status_ != 0) n += 1 + VarintSize(status_);
  if (unrecognized_) n += unrecognized_->size();
  return n;
}

// Each condition mirrors one in Size. A field added or changed here has to change there too, or
// the write runs past the buffer or leaves part of it unfilled.
void PBHeader::WriteTo(char* p) const {
  if (!service_.empty()) p = PutString(p, kTagService, service_);
  if (!method_.empty()) p = PutString(p, kTagMethod, method_);
  if (!error_.empty()) p = PutString(p, kTagError, error_);
  if (meta_data_) {
    for (const auto& [k, v] : *meta_data_) {
      *p++ = kTagMetaData;
      p = PutVarint(p, EntrySize(k, v));
      p = PutString(p, kTagEntryKey, k);
      p = PutString(p, kTagEntryValue, v);
    }
  }
  if (seq_ != 0) {
    *p++ = kTagSeq;
    p = PutVarint(p, seq_);
  }
  if (type_ != 0) {
    *p++ = kTagType;
    p = PutVarint(p, type_);
  }
  if (status_ != 0) {
    *p++ = kTagStatus;
    p = PutVarint(p, status_);
  }
  // Nothing follows these bytes, so p is not moved on.
  if (unrecognized_) std::memcpy(p, unrecognized_->data(), unrecognized_->size());
}

base::Result<std::string> PBHeader::Marshal() const {
  std::string out(Size(), '\0');
  WriteTo(out.data());
  return out;
}

base::Result<size_t> PBHeader::MarshalTo(std::span<char> buf) const {
  size_t n = Size();
  if (buf.size() < n) return base::Fail("proto: PBHeader: buffer too small");
  WriteTo(buf.data());
  return n;
}

base::Result<size_t> PBHeader::MarshalToSizedBuffer(std::span<char> buf) const {
  size_t n = Size();
  if (buf.size() < n) return base::Fail("proto: PBHeader: buffer too small");
  // A 30-byte encoding in a 100-byte buffer starts at offset 70; the bytes before it are left
  // untouched.
  WriteTo(buf.data() + (buf.size() - n));
  return n;
}

// Does not reset first, and on an error the fields decoded up to that point stay set. A caller
// that wants only the new data has to call Reset beforehand, as the codec's Decode does.
base::Status PBHeader::Unmarshal(std::string_view data) {
  wire::Reader dec(data, HeaderErrors());
  const int64_t l = dec.size();
  int64_t i = 0;
  while (i < l) {
    // Remembers where the tag starts, so that an unknown field can be kept together with its tag.
    int64_t pre = i;
    uint64_t wire = 0;
    if (auto st = dec.Varint(i, l, wire); !st) return st;
    // Tag 0x22 gives field 34 >> 3 = 4 and wire type 34 & 7 = 2. Narrowing to 32 bits can turn an
    // oversized number negative, which the check for field <= 0 rejects.
    int32_t field = static_cast<int32_t>(static_cast<uint32_t>(wire >> 3));
    int wire_type = static_cast<int>(wire & 7);
    if (wire_type == 4) return base::Fail("proto: PBHeader: wiretype end group for non-group");
    if (field <= 0) {
      return base::Fail(
          base::Sprintf("proto: PBHeader: illegal tag %d (wire type %d)", field, wire));
    }
    switch (field) {
      case 1:
      case 2:
      case 3: {
        static const char* const kNames[] = {"Service", "Method", "Error"};
        if (wire_type != 2) return base::Fail(WrongWireType(wire_type, kNames[field - 1]));
        std::string_view s;
        if (auto st = dec.Bytes(i, l, s); !st) return st;
        std::string& target = field == 1 ? service_ : field == 2 ? method_ : error_;
        // Copies the text, so the header does not depend on data after the call.
        target.assign(s);
        break;
      }
      case 4: {
        if (wire_type != 2) return base::Fail(WrongWireType(wire_type, "MetaData"));
        std::string_view entry;
        if (auto st = dec.Bytes(i, l, entry); !st) return st;
        const int64_t post = i;
        // Bytes has moved i past the entry, so this steps back to read its contents. For a 5-byte
        // entry starting at 10, post is 15 and i returns to 10. The reads inside are bounded by
        // post, which keeps them out of the next field.
        i -= static_cast<int64_t>(entry.size());
        // A part missing from the entry stays empty, so an entry of length 0 stores an empty value
        // under the empty key. A repeated part takes its last value.
        std::string_view key, value;
        while (i < post) {
          int64_t entry_pre = i;
          uint64_t entry_wire = 0;
          if (auto st = dec.Varint(i, post, entry_wire); !st) return st;
          int32_t entry_field = static_cast<int32_t>(static_cast<uint32_t>(entry_wire >> 3));
          if (entry_field == 1) {
            if (auto st = dec.Bytes(i, post, key); !st) return st;
          } else if (entry_field == 2) {
            if (auto st = dec.Bytes(i, post, value); !st) return st;
          } else {
            // Back to the tag, since SkipTo steps over a whole field. The null argument means the
            // bytes are not kept, unlike unknown fields of the header itself.
            i = entry_pre;
            if (auto st = dec.SkipTo(i, post, nullptr); !st) return st;
          }
        }
        if (!meta_data_) meta_data_ = std::make_shared<MetaData>();
        (*meta_data_)[std::string(key)] = std::string(value);
        i = post;
        break;
      }
      case 5:
      case 6:
      case 7: {
        static const char* const kNames[] = {"Seq", "Type", "Status"};
        if (wire_type != 0) return base::Fail(WrongWireType(wire_type, kNames[field - 5]));
        uint64_t v = 0;
        if (auto st = dec.Varint(i, l, v); !st) return st;
        // Seq keeps all 64 bits; Type and Status keep the low 32, so 4294967301 is stored as 5.
        if (field == 5) {
          seq_ = v;
        } else {
          (field == 6 ? type_ : status_) = static_cast<uint32_t>(v);
        }
        break;
      }
      default: {
        i = pre;
        std::string_view skipped;
        if (auto st = dec.SkipTo(i, l, &skipped); !st) return st;
        // Clones share the old bytes, so the grown copy replaces them.
        std::string grown(Unrecognized());
        grown.append(skipped);
        unrecognized_ = std::make_shared<const std::string>(std::move(grown));
        break;
      }
    }
  }
  return {};
}

std::string PBHeader::String() const {
  // Re-reads the header's own encoding into a dynamic message, so the text comes from the runtime
  // and shows what would be sent.
  std::unique_ptr<google::protobuf::Message> m(HeaderPrototype().New());
  base::Result<std::string> bytes = Marshal();
  if (bytes) m->ParsePartialFromString(*bytes);
  return m->ShortDebugString();
}

const google::protobuf::Descriptor* PBHeader::descriptor() { return HeaderDescriptor(); }

}  // namespace pelmar::codec::proto
