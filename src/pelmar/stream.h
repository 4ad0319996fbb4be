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
