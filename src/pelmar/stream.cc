#include "pelmar/stream.h"

#include <algorithm>
#include <cstring>

namespace pelmar {

base::Status ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    base::Result<size_t> n = r.Read(buf.subspan(got));
    if (!n.has_value() || *n == 0) {
      base::Error err = n.has_value() ? base::ErrEOF() : n.error();
      if (err.Is(base::ErrEOF()) && got > 0) return base::Fail(base::ErrUnexpectedEOF());
      return base::Fail(err);
    }
    got += *n;
  }
  return {};
}

StringReader::StringReader(std::string data, size_t max_chunk)
    : data_(std::move(data)), max_chunk_(std::max<size_t>(max_chunk, 1)) {}

base::Result<size_t> StringReader::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) return base::Fail(base::ErrEOF());
  size_t n = std::min({buf.size(), data_.size() - pos_, max_chunk_});
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace pelmar
