#include "ziruvar/protocol/rpcdata_codec.h"

#include <algorithm>
#include <cstring>

#include "base/sprintf.h"
#include "pelmar/codec/proto/wire.h"
#include "ziruvar/protocol/rpcdata.h"
#include "ziruvar/protocol/rpcdata_schema.h"

namespace ziruvar::protocol {

namespace wire = pelmar::codec::proto::wire;

using wire::PutVarintBefore;
using wire::VarintSize;

using Int32Map = std::map<int32_t, int32_t>;
using Int64Map = std::map<int32_t, int64_t>;
using TextMap = std::map<std::string, std::string>;
using ValueMap = std::map<int32_t, std::unique_ptr<DataValue>>;

// The engine's operations over a record's table; a friend of RpcdataMessage.
struct Engine {
  // T must be the member type that belongs to f.kind. The switch statements below guarantee this
  // by choosing T in the case for the kind.
  template <class T>
  static T& At(RpcdataMessage& m, const FieldSpec& f) {
    return FieldRef<T>(m, f);
  }
  template <class T>
  static const T& At(const RpcdataMessage& m, const FieldSpec& f) {
    return FieldRef<T>(m, f);
  }

  static size_t Size(const RpcdataMessage& m);
  // p is one past the last byte to write, and the result is the first byte written. At least
  // Size(m) bytes must be available before p.
  static char* Write(const RpcdataMessage& m, char* p);
  // On failure m keeps the fields that were decoded before the error.
  static base::Status Decode(RpcdataMessage& m, std::string_view data);
  static void Clear(RpcdataMessage& m);
  static void Merge(RpcdataMessage& to, const RpcdataMessage& from);
  static void DiscardUnknown(RpcdataMessage& m);

  static std::string& Unrecognized(RpcdataMessage& m) { return m.unrecognized_; }
};

namespace {

// The varint of an int32 is that of its value sign-extended to 64 bits.
uint64_t Wide(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// One key byte, the length varint, then the contents: 200 bytes cost 1 + 2 + 200 = 203. The single
// key byte relies on field numbers below 16.
size_t TextSize(size_t n) { return 1 + VarintSize(n) + n; }

// Field 2 with wire type 2 gives 2 << 3 | 2 = 0x12. Number 16 would give 128, which sets the
// varint continuation bit, so one byte would no longer do.
char Key(int number, int wire_type) { return static_cast<char>(number << 3 | wire_type); }

// Steps back over the contents, then the length, then the key. "ab" under key 0x12 reads 12 02 61
// 62 from the front.
char* PutText(char* p, char key, std::string_view s) {
  p -= s.size();
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p = PutVarintBefore(p, s.size());
  *--p = key;
  return p;
}

// Does not skip zero. Plain fields test for it before the call, while map entries rely on zero
// keys and values being written.
char* PutInt(char* p, char key, uint64_t v) {
  p = PutVarintBefore(p, v);
  *--p = key;
  return p;
}

// Closes a length-delimited record whose contents run from p to end.
char* PutLength(char* p, char* end, char key) {
  // The length must be taken before p moves, or it would count its own prefix.
  p = PutVarintBefore(p, static_cast<uint64_t>(end - p));
  *--p = key;
  return p;
}

// Built on first use from sentinels that are function statics themselves, so no order of start-up
// between source files matters.
const wire::Errors& Errors() {
  static const wire::Errors e{ErrIntOverflowRpcdata(), ErrInvalidLengthRpcdata(),
                              ErrUnexpectedEndOfGroupRpcdata()};
  return e;
}

base::Error WrongWireType(int wire_type, const FieldSpec& f) {
  return base::Error(base::Sprintf("proto: wrong wireType = %d for field %s", wire_type, f.name));
}

}  // namespace

size_t Engine::Size(const RpcdataMessage& m) {
  // Unrecognized bytes already contain their own keys and lengths, so they count as they are.
  size_t n = m.unrecognized_.size();
  for (const FieldSpec& f : m.Spec().fields) {
    switch (f.kind) {
      case Kind::kUint32:
        // A zero adds nothing, matching Write. The value 300 costs 1 + 2 = 3 bytes.
        if (uint32_t v = At<uint32_t>(m, f)) n += 1 + VarintSize(v);
        break;
      case Kind::kInt32:
        // Sign extension makes a negative int32 ten bytes long, eleven with its key.
        if (int32_t v = At<int32_t>(m, f)) n += 1 + VarintSize(Wide(v));
        break;
      case Kind::kInt64:
        if (int64_t v = At<int64_t>(m, f)) n += 1 + VarintSize(static_cast<uint64_t>(v));
        break;
      case Kind::kString:
      case Kind::kBytes:
        if (size_t len = At<std::string>(m, f).size()) n += TextSize(len);
        break;
      case Kind::kPackedInt32: {
        const auto& list = At<std::vector<int32_t>>(m, f);
        // Without this check an empty list would count two bytes, a key and a length of 0, that
        // Write does not produce.
        if (list.empty()) break;
        size_t run = 0;
        for (int32_t v : list) run += VarintSize(Wide(v));
        // For {1, 300} the run is 1 + 2 = 3 bytes and the field 5.
        n += TextSize(run);
        break;
      }
      case Kind::kRepeatedString:
        // Each element has its own key, and an empty text still costs two bytes.
        for (const std::string& s : At<std::vector<std::string>>(m, f)) n += TextSize(s.size());
        break;
      case Kind::kMapInt32Int32:
        // The 2 stands for the one-byte keys of the entry's key and value. Zeros are not left out
        // here: the entry 0 to 0 has 4 bytes of contents and costs 6.
        for (const auto& [k, v] : At<Int32Map>(m, f))
          n += TextSize(2 + VarintSize(Wide(k)) + VarintSize(Wide(v)));
        break;
      case Kind::kMapInt32Int64:
        for (const auto& [k, v] : At<Int64Map>(m, f))
          n += TextSize(2 + VarintSize(Wide(k)) + VarintSize(static_cast<uint64_t>(v)));
        break;
      case Kind::kMapStringString:
        for (const auto& [k, v] : At<TextMap>(m, f))
          n += TextSize(TextSize(k.size()) + TextSize(v.size()));
        break;
      case Kind::kMapInt32DataValue:
        for (const auto& [k, v] : At<ValueMap>(m, f)) {
          size_t entry = 1 + VarintSize(Wide(k));
          // A null value leaves out field 2, while an empty DataValue still takes two bytes.
          // Decoding can therefore tell them apart.
          if (v) entry += TextSize(Size(*v));
          n += TextSize(entry);
        }
        break;
    }
  }
  return n;
}

char* Engine::Write(const RpcdataMessage& m, char* p) {
  const std::string& unknown = m.unrecognized_;
  // Writing runs backwards, so what goes in first ends up last in the output.
  p -= unknown.size();
  if (!unknown.empty()) std::memcpy(p, unknown.data(), unknown.size());
  const std::vector<FieldSpec>& fields = m.Spec().fields;
  // Reversed so that the output follows the table from front to back.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    const FieldSpec& f = *it;
    const char scalar_key = Key(f.number, 0);
    const char key = Key(f.number, 2);
    switch (f.kind) {
      case Kind::kUint32:
        if (uint32_t v = At<uint32_t>(m, f)) p = PutInt(p, scalar_key, v);
        break;
      case Kind::kInt32:
        if (int32_t v = At<int32_t>(m, f)) p = PutInt(p, scalar_key, Wide(v));
        break;
      case Kind::kInt64:
        if (int64_t v = At<int64_t>(m, f)) p = PutInt(p, scalar_key, static_cast<uint64_t>(v));
        break;
      case Kind::kString:
      case Kind::kBytes:
        if (const std::string& s = At<std::string>(m, f); !s.empty()) p = PutText(p, key, s);
        break;
      case Kind::kPackedInt32: {
        const auto& list = At<std::vector<int32_t>>(m, f);
        if (list.empty()) break;
        char* end = p;
        // Elements go in last to first, which keeps the list's order for a reader.
        for (auto v = list.rbegin(); v != list.rend(); ++v) p = PutVarintBefore(p, Wide(*v));
        p = PutLength(p, end, key);
        break;
      }
      case Kind::kRepeatedString: {
        const auto& list = At<std::vector<std::string>>(m, f);
        for (auto s = list.rbegin(); s != list.rend(); ++s) p = PutText(p, key, *s);
        break;
      }
      // Entries go backwards too, so that read from the front they follow the map's order.
      case Kind::kMapInt32Int32: {
        const auto& map = At<Int32Map>(m, f);
        for (auto e = map.rbegin(); e != map.rend(); ++e) {
          char* end = p;
          // The value (field 2, varint, 0x10) goes in before the key (field 1, varint, 0x08), so
          // the key comes first when read. The entry 1 to 5 in field 11 becomes 5A 04 08 01 10 05.
          p = PutInt(p, 0x10, Wide(e->second));
          p = PutInt(p, 0x08, Wide(e->first));
          p = PutLength(p, end, key);
        }
        break;
      }
      case Kind::kMapInt32Int64: {
        const auto& map = At<Int64Map>(m, f);
        for (auto e = map.rbegin(); e != map.rend(); ++e) {
          char* end = p;
          p = PutInt(p, 0x10, static_cast<uint64_t>(e->second));
          p = PutInt(p, 0x08, Wide(e->first));
          p = PutLength(p, end, key);
        }
        break;
      }
      case Kind::kMapStringString: {
        const auto& map = At<TextMap>(m, f);
        for (auto e = map.rbegin(); e != map.rend(); ++e) {
          char* end = p;
          // 0x12 and 0x0A are fields 2 and 1 with a length prefix, since both sides are texts.
          p = PutText(p, 0x12, e->second);
          p = PutText(p, 0x0A, e->first);
          p = PutLength(p, end, key);
        }
        break;
      }
      case Kind::kMapInt32DataValue: {
        const auto& map = At<ValueMap>(m, f);
        for (auto e = map.rbegin(); e != map.rend(); ++e) {
          char* end = p;
          if (e->second) {
            char* value_end = p;
            // The nested record is written straight into the same buffer; value_end marks where it
            // stops, so its length needs no second call to Size.
            p = Write(*e->second, p);
            p = PutLength(p, value_end, 0x12);
          }
          p = PutInt(p, 0x08, Wide(e->first));
          p = PutLength(p, end, key);
        }
        break;
      }
    }
  }
  return p;
}

base::Status Engine::Decode(RpcdataMessage& m, std::string_view data) {
  const MessageSpec& spec = m.Spec();
  const wire::Reader r(data, Errors());
  const int64_t l = r.size();
  int64_t i = 0;
  while (i < l) {
    const int64_t pre = i;
    uint64_t tag = 0;
    if (auto st = r.Varint(i, l, tag); !st) return st;
    const int32_t number = static_cast<int32_t>(static_cast<uint32_t>(tag >> 3));
    const int wire_type = static_cast<int>(tag & 7);
    if (wire_type == 4) {
      return base::Fail(base::Sprintf("proto: %s: wiretype end group for non-group", spec.name));
    }
    // The schema's text carries the key's wire type, also for a negative field number (the
    // header's text carries the whole key instead).
    if (number <= 0) {
      return base::Fail(
          base::Sprintf("proto: %s: illegal tag %d (wire type %d)", spec.name, number, wire_type));
    }
    const int slot = number < 16 ? spec.by_number[number] : -1;
    if (slot < 0) {
      i = pre;
      std::string_view skipped;
      if (auto st = r.SkipTo(i, l, &skipped); !st) return st;
      m.unrecognized_.append(skipped);
      continue;
    }
    const FieldSpec& f = spec.fields[static_cast<size_t>(slot)];
    const bool varint_kind =
        f.kind == Kind::kUint32 || f.kind == Kind::kInt32 || f.kind == Kind::kInt64;
    const bool packed_as_varint = f.kind == Kind::kPackedInt32 && wire_type == 0;
    if (wire_type != (varint_kind || packed_as_varint ? 0 : 2)) {
      return base::Fail(WrongWireType(wire_type, f));
    }
    if (varint_kind || packed_as_varint) {
      // An integer field is cleared and takes the varint's bits as they are read, so a varint
      // cut short leaves what was read of it; an element of a list is added only when whole.
      uint64_t v = 0;
      const base::Status read = r.Varint(i, l, v);
      if (!read && packed_as_varint) return read;
      switch (f.kind) {
        case Kind::kUint32:
          At<uint32_t>(m, f) = static_cast<uint32_t>(v);
          break;
        case Kind::kInt32:
          At<int32_t>(m, f) = static_cast<int32_t>(static_cast<uint32_t>(v));
          break;
        case Kind::kInt64:
          At<int64_t>(m, f) = static_cast<int64_t>(v);
          break;
        default:
          At<std::vector<int32_t>>(m, f).push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));
          break;
      }
      if (!read) return read;
      continue;
    }
    std::string_view body;
    if (auto st = r.Bytes(i, l, body); !st) return st;
    const int64_t post = i;
    i -= static_cast<int64_t>(body.size());
    switch (f.kind) {
      case Kind::kString:
      case Kind::kBytes:
        At<std::string>(m, f).assign(body);
        break;
      case Kind::kRepeatedString:
        At<std::vector<std::string>>(m, f).emplace_back(body);
        break;
      case Kind::kPackedInt32: {
        auto& list = At<std::vector<int32_t>>(m, f);
        if (list.empty()) {
          list.reserve(static_cast<size_t>(std::count_if(
              body.begin(), body.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })));
        }
        while (i < post) {
          uint64_t v = 0;
          if (auto st = r.Varint(i, post, v); !st) return st;
          list.push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));
        }
        break;
      }
      default: {
        // A map entry: field 1 the key, field 2 the value, others skipped; all within the entry.
        uint64_t int_key = 0;
        uint64_t int_value = 0;
        std::string_view text_key;
        std::string_view text_value;
        std::unique_ptr<DataValue> value;
        const bool text_map = f.kind == Kind::kMapStringString;
        while (i < post) {
          const int64_t entry_pre = i;
          uint64_t entry_tag = 0;
          if (auto st = r.Varint(i, post, entry_tag); !st) return st;
          const int32_t entry_number = static_cast<int32_t>(static_cast<uint32_t>(entry_tag >> 3));
          if (entry_number == 1) {
            if (auto st = text_map ? r.Bytes(i, post, text_key) : r.Varint(i, post, int_key); !st)
              return st;
          } else if (entry_number == 2 && f.kind == Kind::kMapInt32DataValue) {
            std::string_view sub;
            if (auto st = r.Bytes(i, post, sub); !st) return st;
            auto decoded = std::make_unique<DataValue>();
            if (auto st = Decode(*decoded, sub); !st) return st;
            value = std::move(decoded);
          } else if (entry_number == 2) {
            if (auto st = text_map ? r.Bytes(i, post, text_value) : r.Varint(i, post, int_value);
                !st)
              return st;
          } else {
            i = entry_pre;
            if (auto st = r.SkipTo(i, post, nullptr); !st) return st;
          }
        }
        const int32_t k = static_cast<int32_t>(static_cast<uint32_t>(int_key));
        switch (f.kind) {
          case Kind::kMapInt32Int32:
            At<Int32Map>(m, f)[k] = static_cast<int32_t>(static_cast<uint32_t>(int_value));
            break;
          case Kind::kMapInt32Int64:
            At<Int64Map>(m, f)[k] = static_cast<int64_t>(int_value);
            break;
          case Kind::kMapStringString:
            At<TextMap>(m, f)[std::string(text_key)] = std::string(text_value);
            break;
          default:
            At<ValueMap>(m, f)[k] = std::move(value);
            break;
        }
        break;
      }
    }
    i = post;
  }
  return {};
}

void Engine::Clear(RpcdataMessage& m) {
  m.unrecognized_.clear();
  for (const FieldSpec& f : m.Spec().fields) {
    switch (f.kind) {
      case Kind::kUint32:
        At<uint32_t>(m, f) = 0;
        break;
      case Kind::kInt32:
        At<int32_t>(m, f) = 0;
        break;
      case Kind::kInt64:
        At<int64_t>(m, f) = 0;
        break;
      case Kind::kString:
      case Kind::kBytes:
        At<std::string>(m, f).clear();
        break;
      case Kind::kPackedInt32:
        At<std::vector<int32_t>>(m, f).clear();
        break;
      case Kind::kRepeatedString:
        At<std::vector<std::string>>(m, f).clear();
        break;
      case Kind::kMapInt32Int32:
        At<Int32Map>(m, f).clear();
        break;
      case Kind::kMapInt32Int64:
        At<Int64Map>(m, f).clear();
        break;
      case Kind::kMapStringString:
        At<TextMap>(m, f).clear();
        break;
      case Kind::kMapInt32DataValue:
        // Also frees the DataValue objects the map owns.
        At<ValueMap>(m, f).clear();
        break;
    }
  }
}

// Reads both records through the table of to, so they must have the same type; MergeFrom checks
// that before calling.
void Engine::Merge(RpcdataMessage& to, const RpcdataMessage& from) {
  to.unrecognized_.append(from.unrecognized_);
  for (const FieldSpec& f : to.Spec().fields) {
    switch (f.kind) {
      case Kind::kUint32:
        // A zero in from means "not set" and leaves the target's value alone.
        if (uint32_t v = At<uint32_t>(from, f)) At<uint32_t>(to, f) = v;
        break;
      case Kind::kInt32:
        if (int32_t v = At<int32_t>(from, f)) At<int32_t>(to, f) = v;
        break;
      case Kind::kInt64:
        if (int64_t v = At<int64_t>(from, f)) At<int64_t>(to, f) = v;
        break;
      case Kind::kString:
      case Kind::kBytes:
        if (const std::string& s = At<std::string>(from, f); !s.empty()) At<std::string>(to, f) = s;
        break;
      case Kind::kPackedInt32: {
        const auto& list = At<std::vector<int32_t>>(from, f);
        auto& into = At<std::vector<int32_t>>(to, f);
        // Lists are joined, not replaced: {1} merged with {2} gives {1, 2}. The source must be
        // another record, because a vector cannot insert a range of its own elements.
        into.insert(into.end(), list.begin(), list.end());
        break;
      }
      case Kind::kRepeatedString: {
        const auto& list = At<std::vector<std::string>>(from, f);
        auto& into = At<std::vector<std::string>>(to, f);
        into.insert(into.end(), list.begin(), list.end());
        break;
      }
      case Kind::kMapInt32Int32:
        // Merges by key, and here a zero value does overwrite.
        for (const auto& [k, v] : At<Int32Map>(from, f)) At<Int32Map>(to, f)[k] = v;
        break;
      case Kind::kMapInt32Int64:
        for (const auto& [k, v] : At<Int64Map>(from, f)) At<Int64Map>(to, f)[k] = v;
        break;
      case Kind::kMapStringString:
        for (const auto& [k, v] : At<TextMap>(from, f)) At<TextMap>(to, f)[k] = v;
        break;
      case Kind::kMapInt32DataValue:
        // Each DataValue is copied, so the records share no objects. The copy replaces the old
        // value as a whole, and a null replaces it too.
        for (const auto& [k, v] : At<ValueMap>(from, f))
          At<ValueMap>(to, f)[k] = v ? std::make_unique<DataValue>(*v) : nullptr;
        break;
    }
  }
}

void Engine::DiscardUnknown(RpcdataMessage& m) {
  m.unrecognized_.clear();
  for (const FieldSpec& f : m.Spec().fields) {
    // No other kind contains records that could hold unrecognized bytes of their own.
    if (f.kind != Kind::kMapInt32DataValue) continue;
    for (auto& [k, v] : At<ValueMap>(m, f))
      if (v) DiscardUnknown(*v);
  }
}

MessageSpec::MessageSpec(const char* name, int index, std::vector<FieldSpec> fields)
    : name(name), index(index), fields(std::move(fields)) {
  // -1 marks a number without a field, which Decode treats as unknown.
  std::fill(std::begin(by_number), std::end(by_number), -1);
  // The plain name fields means the parameter, which has been moved from; this-> reaches the
  // member. For ReplyWhereUser, number 4 maps to position 2 and number 3 stays -1.
  for (size_t k = 0; k < this->fields.size(); ++k)
    by_number[this->fields[k].number] = static_cast<int8_t>(k);
}

void RpcdataMessage::Reset() { Engine::Clear(*this); }

std::string RpcdataMessage::String() const { return TextForm(*this); }

// The second part is the path to the message in the file, a single index because the record is at
// the top level.
std::pair<std::string_view, std::vector<int>> RpcdataMessage::Descriptor() const {
  return {RpcdataFileDescriptor(), {Spec().index}};
}

size_t RpcdataMessage::Size() const { return Engine::Size(*this); }

base::Result<std::string> RpcdataMessage::Marshal() const {
  std::string out(Size(), '\0');
  // Write starts at the end and lands exactly on the first byte, because out has the size just
  // computed.
  Engine::Write(*this, out.data() + out.size());
  return out;
}

base::Result<size_t> RpcdataMessage::MarshalTo(std::span<char> buf) const {
  const size_t n = Size();
  if (buf.size() < n) return base::Fail(base::Sprintf("proto: %s: buffer too small", Spec().name));
  // Ends at n, not at the end of buf, so the record fills the front: 4 bytes in a buffer of 10
  // take positions 0 to 3.
  Engine::Write(*this, buf.data() + n);
  return n;
}

base::Result<size_t> RpcdataMessage::MarshalToSizedBuffer(std::span<char> buf) const {
  const size_t n = Size();
  if (buf.size() < n) return base::Fail(base::Sprintf("proto: %s: buffer too small", Spec().name));
  // Here the record fills the back instead, positions 6 to 9 in the same example, and the caller
  // finds its start from the returned length.
  char* end = buf.data() + buf.size();
  return static_cast<size_t>(end - Engine::Write(*this, end));
}

// Does not clear first: lists grow and fields absent from data keep their values. Call Reset
// before reusing a record for a separate message.
base::Status RpcdataMessage::Unmarshal(std::string_view data) {
  return Engine::Decode(*this, data);
}

void RpcdataMessage::MergeFrom(const RpcdataMessage& other) {
  // Each type has one table, so equal addresses mean equal types. A record of another type is
  // ignored without an error, and so is the record itself.
  if (&other.Spec() != &Spec() || &other == this) return;
  Engine::Merge(*this, other);
}

void RpcdataMessage::DiscardUnknown() { Engine::DiscardUnknown(*this); }

// Returns the same object on each call; Errors() hands it to the wire reader together with the two
// below.
const base::Error& ErrInvalidLengthRpcdata() {
  static const base::Error e =
      base::Error::Sentinel("proto: negative length found during unmarshaling");
  return e;
}

const base::Error& ErrIntOverflowRpcdata() {
  static const base::Error e = base::Error::Sentinel("proto: integer overflow");
  return e;
}

const base::Error& ErrUnexpectedEndOfGroupRpcdata() {
  static const base::Error e = base::Error::Sentinel("proto: unexpected end of group");
  return e;
}

}  // namespace ziruvar::protocol
