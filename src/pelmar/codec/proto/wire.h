// The Protocol Buffers wire pieces shared by the hand-written codecs (the message header and the
// platform schema): the varint sizer and writers, and a reader that bounds every read and skips
// unknown fields with the texts the peers know.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace pelmar::codec::proto::wire {

// The length of v as a varint: 1 to 10.
inline size_t VarintSize(uint64_t v) {
  return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7;
}

// Writes v at p, lowest 7-bit group first; gives the position after it.
inline char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Writes v so that it ends at end; gives its first position (the backwards encoders write the
// byte in front of it next).
inline char* PutVarintBefore(char* end, uint64_t v) {
  char* p = end - VarintSize(v);
  PutVarint(p, v);
  return p;
}

// The fixed errors a schema reports; each schema has values of its own.
struct Errors {
  const base::Error& int_overflow;    // "proto: integer overflow"
  const base::Error& invalid_length;  // "proto: negative length found during unmarshaling"
  const base::Error& end_of_group;    // "proto: unexpected end of group"
};

// Walks data with signed 64-bit positions; every read stops at the end it is given.
class Reader {
 public:
  Reader(std::string_view data, const Errors& errors)
      : d_(data), l_(static_cast<int64_t>(data.size())), errors_(errors) {}

  int64_t size() const { return l_; }
  std::string_view data() const { return d_; }
  const Errors& errors() const { return errors_; }

  // At most 10 bytes: a 10th byte with its top bit set is an overflow even when more follows.
  base::Status Varint(int64_t& i, int64_t end, uint64_t& v) const {
    v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) return base::Fail(errors_.int_overflow);
      if (i >= end) return base::Fail(base::ErrUnexpectedEOF());
      uint8_t b = static_cast<uint8_t>(d_[static_cast<size_t>(i++)]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return {};
    }
  }

  // A length and that many bytes after it, all before end.
  base::Status Bytes(int64_t& i, int64_t end, std::string_view& out) const;

  // The length of the field that starts at start, key included (a group with everything up to
  // its end), looking no further than the end of the input. The result may reach past the end;
  // callers check it.
  base::Result<int64_t> Skip(int64_t start) const;

  // Skips the field at i, which must end by end; gives the skipped bytes when asked.
  base::Status SkipTo(int64_t& i, int64_t end, std::string_view* skipped) const;

 private:
  std::string_view d_;
  int64_t l_;
  const Errors& errors_;
};

}  // namespace pelmar::codec::proto::wire
