/*
 * Bytes reads a length varint and hands out that many bytes; SkipTo gets an unknown field's length
 * from Skip and checks it against end, which Skip does not do. Both yield views into the input,
 * valid only while that buffer lives.
 */
#include "pelmar/codec/proto/wire.h"

#include <limits>

#include "base/sprintf.h"

namespace pelmar::codec::proto::wire {
namespace {

constexpr int64_t kMaxIndex = std::numeric_limits<int64_t>::max();

}  // namespace

base::Status Reader::Bytes(int64_t& i, int64_t end, std::string_view& out) const {
  uint64_t len = 0;
  if (auto st = Varint(i, end, len); !st) return st;
  int64_t n = static_cast<int64_t>(len);
  // A length of 2^63 or more turns negative in the cast. Comparing with kMaxIndex - i keeps i + n
  // below from overflowing.
  if (n < 0 || n > kMaxIndex - i) return base::Fail(errors_.invalid_length);
  if (i + n > end) return base::Fail(base::ErrUnexpectedEOF());
  out = d_.substr(static_cast<size_t>(i), static_cast<size_t>(n));
  i += n;
  return {};
}

base::Result<int64_t> Reader::Skip(int64_t start) const {
  int64_t i = start;
  int depth = 0;
  while (i < l_) {
    uint64_t wire = 0;
    if (auto st = Varint(i, l_, wire); !st) return base::Fail(st.error());
    // The low three bits of the key give the wire type: 0x12 & 7 is 2, a length-delimited field.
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
        if (n < 0 || n > kMaxIndex - i) return base::Fail(errors_.invalid_length);
        i += n;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return base::Fail(errors_.end_of_group);
        --depth;
        break;
      case 5:
        i += 4;
        break;
      default:
        return base::Fail(base::Sprintf("proto: illegal wireType %d", wire_type));
    }
    // Outside a group one field is enough. Inside, the loop goes on: bytes 0B 08 05 0C raise depth
    // to 1, skip a varint, drop back to 0 and return 4.
    if (depth == 0) return i - start;
  }
  return base::Fail(base::ErrUnexpectedEOF());
}

base::Status Reader::SkipTo(int64_t& i, int64_t end, std::string_view* skipped) const {
  base::Result<int64_t> n = Skip(i);
  if (!n) return base::Fail(n.error());
  if (*n < 0 || *n > kMaxIndex - i) return base::Fail(errors_.invalid_length);
  if (i + *n > end) return base::Fail(base::ErrUnexpectedEOF());
  if (skipped) *skipped = d_.substr(static_cast<size_t>(i), static_cast<size_t>(*n));
  i += *n;
  return {};
}

}  // namespace pelmar::codec::proto::wire
