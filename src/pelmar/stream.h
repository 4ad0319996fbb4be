// The byte-stream interfaces the frame protocol reads from and the transports implement, and a
// reader over bytes held in memory.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar {

// A source of bytes. Read blocks until at least one byte is there and gives how many it copied
// into buf (at most buf.size()), or an error: base::ErrEOF() once the stream has ended. A count
// of 0 without an error is taken as the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// A sink of bytes. Write gives the number of bytes written, which is all of data unless the
// stream fails (then the error).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// Fills buf completely. The stream ending before the first byte gives base::ErrEOF(), ending
// after some of the bytes gives base::ErrUnexpectedEOF(); any other read error is passed on.
base::Status ReadFull(Reader& r, std::span<char> buf);

// Reads a source through a buffer, so that a frame's prefix, length and rest cost one read of
// the source for many frames. For one task at a time, like the source.
class BufferedReader final : public Reader {
 public:
  BufferedReader(Reader& src, size_t size);

  // Bytes still buffered first; a read at least as large as the buffer when none are buffered
  // goes to the source directly.
  base::Result<size_t> Read(std::span<char> out) override;

  // The next n bytes (n at most the buffer's size) without consuming them, reading the source
  // as often as needed. Errors like ReadFull's: ErrEOF when the source ended before any byte of
  // them, ErrUnexpectedEOF when it ended inside them, else the source's error.
  base::Result<std::string_view> Peek(size_t n);
  // Consumes n buffered bytes (n at most Buffered()).
  void Discard(size_t n) { pos_ += n; }
  // Bytes read from the source and not handed out yet.
  size_t Buffered() const { return end_ - pos_; }
  std::string_view BufferedBytes() const { return {buf_.data() + pos_, end_ - pos_}; }
  size_t Size() const { return buf_.size(); }

 private:
  Reader& src_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Reads bytes held in memory, at most max_chunk bytes per Read (to mimic a network stream).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data, size_t max_chunk = std::numeric_limits<size_t>::max());
  base::Result<size_t> Read(std::span<char> buf) override;
  // Bytes handed out so far.
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t max_chunk_;
  size_t pos_ = 0;
};

}  // namespace pelmar
