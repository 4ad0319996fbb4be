#include "pelmar/codec/proto/header.h"

#include <google/protobuf/message.h>

#include <cstring>
#include <limits>

#include "base/sprintf.h"
#include "pelmar/codec/proto/header_schema.h"

namespace pelmar::codec::proto {
namespace {

constexpr int64_t kMaxIndex = std::numeric_limits<int64_t>::max();

// Wire tags of the fields and of the map entry's fields.
constexpr char kTagService = 0x0A;
constexpr char kTagMethod = 0x12;
constexpr char kTagError = 0x1A;
constexpr char kTagMetaData = 0x22;
constexpr char kTagSeq = 0x28;
constexpr char kTagType = 0x30;
constexpr char kTagStatus = 0x38;
constexpr char kTagEntryKey = 0x0A;
constexpr char kTagEntryValue = 0x12;

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t StringFieldSize(const std::string& s) { return 1 + VarintSize(s.size()) + s.size(); }

size_t EntrySize(const std::string& k, const std::string& v) {
  return StringFieldSize(k) + StringFieldSize(v);
}

char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

char* PutString(char* p, char tag, const std::string& s) {
  *p++ = tag;
  p = PutVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The decoder walks data with signed 64-bit indices and reports what goes wrong with the texts
// the peers know. end bounds every read.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : d_(data), l_(static_cast<int64_t>(data.size())) {}

  int64_t size() const { return l_; }
  std::string_view data() const { return d_; }

  base::Status Varint(int64_t& i, int64_t end, uint64_t& v) const {
    v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) return base::Fail(ErrIntOverflowHeader());
      if (i >= end) return base::Fail(base::ErrUnexpectedEOF());
      uint8_t b = static_cast<uint8_t>(d_[static_cast<size_t>(i++)]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return {};
    }
  }

  // A length and that many bytes after it, all before end.
  base::Status Bytes(int64_t& i, int64_t end, std::string_view& out) const {
    uint64_t len = 0;
    if (auto st = Varint(i, end, len); !st) return st;
    int64_t n = static_cast<int64_t>(len);
    if (n < 0 || n > kMaxIndex - i) return base::Fail(ErrInvalidLengthHeader());
    if (i + n > end) return base::Fail(base::ErrUnexpectedEOF());
    out = d_.substr(static_cast<size_t>(i), static_cast<size_t>(n));
    i += n;
    return {};
  }

  // The length of the field that starts at start (a group with everything up to its end),
  // looking no further than the end of the input. The result may reach past the end; callers
  // check it.
  base::Result<int64_t> Skip(int64_t start) const {
    int64_t i = start;
    int depth = 0;
    while (i < l_) {
      uint64_t wire = 0;
      if (auto st = Varint(i, l_, wire); !st) return base::Fail(st.error());
      int wire_type = static_cast<int>(wire & 7);
      switch (wire_type) {
        case 0: {
          uint64_t ignored = 0;
          if (auto st = Varint(i, l_, ignored); !st) return base::Fail(st.error());
          break;
        }
        case 1:
          i += 8;
          break;
        case 2: {
          uint64_t len = 0;
          if (auto st = Varint(i, l_, len); !st) return base::Fail(st.error());
          int64_t n = static_cast<int64_t>(len);
          if (n < 0 || n > kMaxIndex - i) return base::Fail(ErrInvalidLengthHeader());
          i += n;
          break;
        }
        case 3:
          ++depth;
          break;
        case 4:
          if (depth == 0) return base::Fail(ErrUnexpectedEndOfGroupHeader());
          --depth;
          break;
        case 5:
          i += 4;
          break;
        default:
          return base::Fail(base::Sprintf("proto: illegal wireType %d", wire_type));
      }
      if (depth == 0) return i - start;
    }
    return base::Fail(base::ErrUnexpectedEOF());
  }

  // Skips the field at i, which must end by end; gives the skipped bytes.
  base::Status SkipTo(int64_t& i, int64_t end, std::string_view* skipped) const {
    base::Result<int64_t> n = Skip(i);
    if (!n) return base::Fail(n.error());
    if (*n < 0 || *n > kMaxIndex - i) return base::Fail(ErrInvalidLengthHeader());
    if (i + *n > end) return base::Fail(base::ErrUnexpectedEOF());
    if (skipped) *skipped = d_.substr(static_cast<size_t>(i), static_cast<size_t>(*n));
    i += *n;
    return {};
  }

 private:
  std::string_view d_;
  int64_t l_;
};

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

std::unique_ptr<Header> PBHeader::Clone() const { return std::make_unique<PBHeader>(*this); }

std::string PBHeader::GetMeta(std::string_view key) const {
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
  if (seq_ != 0) n += 1 + VarintSize(seq_);
  if (type_ != 0) n += 1 + VarintSize(type_);
  if (status_ != 0) n += 1 + VarintSize(status_);
  if (unrecognized_) n += unrecognized_->size();
  return n;
}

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
  WriteTo(buf.data() + (buf.size() - n));
  return n;
}

base::Status PBHeader::Unmarshal(std::string_view data) {
  Decoder dec(data);
  const int64_t l = dec.size();
  int64_t i = 0;
  while (i < l) {
    int64_t pre = i;
    uint64_t wire = 0;
    if (auto st = dec.Varint(i, l, wire); !st) return st;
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
        target.assign(s);
        break;
      }
      case 4: {
        if (wire_type != 2) return base::Fail(WrongWireType(wire_type, "MetaData"));
        std::string_view entry;
        if (auto st = dec.Bytes(i, l, entry); !st) return st;
        const int64_t post = i;
        i -= static_cast<int64_t>(entry.size());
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
  std::unique_ptr<google::protobuf::Message> m(HeaderPrototype().New());
  base::Result<std::string> bytes = Marshal();
  if (bytes) m->ParsePartialFromString(*bytes);
  return m->ShortDebugString();
}

const google::protobuf::Descriptor* PBHeader::descriptor() { return HeaderDescriptor(); }

}  // namespace pelmar::codec::proto
