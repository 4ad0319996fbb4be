/*
 * Walks one cursor, offset_, through a borrowed byte view and checks the bytes left before each
 * access to the buffer. ReadFixed assembles the multi-byte integers, and ReadUTF16String builds on
 * it through ReadUint16Slice. Failures meet in RecordEOF, whose error stays set while later reads
 * go on, so a caller can do several reads and look at the error once.
 */
#include "ziruvar/protocol/reader.h"

#include <algorithm>

#include "base/utf8.h"

namespace ziruvar::protocol {

void Reader::RecordEOF() { last_err_ = base::ErrEOF(); }

uint8_t Reader::ReadUint8() {
  if (offset_ >= length_) {
    RecordEOF();
    return 0;
  }
  return static_cast<uint8_t>(buf_[offset_++]);
}

uint64_t Reader::ReadFixed(size_t width) {
  // offset_ never passes length_, so the subtraction cannot wrap. With 3 bytes left and width 4
  // the cursor stays where it is.
  if (length_ - offset_ < width) {
    RecordEOF();
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(buf_[offset_ + i])) << (8 * i);
  }
  offset_ += width;
  return v;
}

std::string_view Reader::ReadBytes(size_t n) {
  if (offset_ >= length_) {
    RecordEOF();
    return {};
  }
  size_t take = std::min(n, length_ - offset_);
  std::string_view out = buf_.substr(offset_, take);
  offset_ += take;
  return out;
}

std::string Reader::ReadString(char delim) {
  size_t at = offset_ < length_ ? buf_.find(delim, offset_) : std::string_view::npos;
  if (at == std::string_view::npos) {
    RecordEOF();
    return {};
  }
  std::string out(buf_.substr(offset_, at - offset_));
  offset_ = at + 1;
  return out;
}

std::vector<uint16_t> Reader::ReadUint16Slice() {
  std::vector<uint16_t> units;
  if (offset_ >= length_) {
    RecordEOF();
    return units;
  }
  while (length_ - offset_ >= 2) {
    uint16_t u = static_cast<uint16_t>(ReadFixed(2));
    if (u == 0) return units;
    units.push_back(u);
  }
  RecordEOF();
  return units;
}

std::string Reader::ReadUTF16String() {
  std::vector<uint16_t> units = ReadUint16Slice();
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      char32_t low = units[++i];
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
    } else if (u >= 0xD800 && u < 0xE000) {
      base::AppendRune(out, base::kRuneError);
    } else {
      base::AppendRune(out, u);
    }
  }
  return out;
}

}  // namespace ziruvar::protocol
