/*
 * Turns reads of arbitrary size into the exact sizes a frame parser needs. ReadFull loops until
 * its span is full, while BufferedReader holds source bytes between pos_ and end_, so Peek can
 * show a header before Discard or Read consumes it.
 */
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
      // With 10 bytes wanted, an end after 4 is a truncation, but an end after 0 stays ErrEOF, so
      // callers can tell a clean end apart.
      if (err.Is(base::ErrEOF()) && got > 0) return base::Fail(base::ErrUnexpectedEOF());
      return base::Fail(err);
    }
    got += *n;
  }
  return {};
}

BufferedReader::BufferedReader(Reader& src, size_t size) : src_(src), buf_(size, '\0') {}

base::Result<size_t> BufferedReader::Read(std::span<char> out) {
  if (pos_ == end_) {
    // Skips a copy; right only while nothing is buffered, or bytes would be handed out of order.
    if (out.size() >= buf_.size()) return src_.Read(out);
    base::Result<size_t> n = src_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n || *n == 0) return n;
    pos_ = 0;
    end_ = *n;
  }
  // Does not top up from the source: 3 bytes buffered and 10 wanted gives 3.
  size_t k = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

base::Result<std::string_view> BufferedReader::Peek(size_t n) {
  if (n > buf_.size()) return base::Fail("pelmar.BufferedReader.Peek: more than the buffer holds");
  if (end_ - pos_ < n) {
    // The bytes buffered (a part of one frame) move to the front, so the rest fits behind them.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    // pos_ is 0 here, so end_ is the number of bytes held.
    while (end_ < n) {
      base::Result<size_t> got = src_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
      if (!got.has_value() || *got == 0) {
        base::Error err = got.has_value() ? base::ErrEOF() : got.error();
        if (err.Is(base::ErrEOF()) && end_ > 0) return base::Fail(base::ErrUnexpectedEOF());
        return base::Fail(err);
      }
      end_ += *got;
    }
  }
  // The view points into buf_, so a later refill or move overwrites it.
  return std::string_view(buf_.data() + pos_, n);
}

// A chunk of 0 is raised to 1, since a Read giving 0 would pass for the end of the stream.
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
