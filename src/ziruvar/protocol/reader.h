// A cursor over a received body that reads little-endian integers, byte runs and texts. It never
// fails loudly: a read past the end records end-of-file in LastErr and yields a zero value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ziruvar::protocol {

// The reader views the body; the caller keeps the body alive while the reader and the views it
// returned are in use. A reader belongs to one task.
class Reader {
 public:
  explicit Reader(std::string_view body) : buf_(body), length_(body.size()) {}
  explicit Reader(const char* body) : Reader(std::string_view(body)) {}
  // The reader would outlive a temporary body.
  explicit Reader(std::string&&) = delete;

  int8_t ReadInt8() { return static_cast<int8_t>(ReadUint8()); }
  uint8_t ReadUint8();
  uint8_t ReadByte() { return ReadUint8(); }
  int16_t ReadInt16() { return static_cast<int16_t>(ReadUint16()); }
  uint16_t ReadUint16() { return static_cast<uint16_t>(ReadFixed(2)); }
  int32_t ReadInt32() { return static_cast<int32_t>(ReadUint32()); }
  uint32_t ReadUint32() { return static_cast<uint32_t>(ReadFixed(4)); }
  int64_t ReadInt64() { return static_cast<int64_t>(ReadUint64()); }
  uint64_t ReadUint64() { return ReadFixed(8); }

  // The next min(n, bytes left) bytes as a view into the body. With no byte left: an empty view
  // and end-of-file; a run shorter than n records nothing.
  std::string_view ReadBytes(size_t n);

  // The text before the next delim; the cursor moves past the delimiter. Without a delimiter in
  // the rest of the body: an empty text, end-of-file, and the cursor stays.
  std::string ReadString(char delim);

  // uint16 units up to, not including, a unit of value 0 (the 0 unit is consumed). A run that
  // reaches the end without a 0 unit returns what it read and records end-of-file; a last odd
  // byte stays unread.
  std::vector<uint16_t> ReadUint16Slice();

  // ReadUint16Slice decoded as UTF-16 into UTF-8: surrogate pairs are joined, an unpaired
  // surrogate becomes U+FFFD.
  std::string ReadUTF16String();

  // End-of-file once any read ran past the end; never cleared.
  const std::optional<base::Error>& LastErr() const { return last_err_; }
  // Index of the next byte.
  size_t Offset() const { return offset_; }
  // Bytes not read yet.
  size_t Remaining() const { return length_ - offset_; }

 private:
  uint64_t ReadFixed(size_t width);
  void RecordEOF();

  std::string_view buf_;
  std::optional<base::Error> last_err_;
  size_t offset_ = 0;
  size_t length_;
};

// Same as constructing a Reader.
inline Reader NewReader(std::string_view body) { return Reader(body); }
Reader NewReader(std::string&&) = delete;

}  // namespace ziruvar::protocol
