// zlib for prop bodies: a compressor that reuses its stream writers and output buffers, and the
// inflater for received bodies. The writers use level 0 (stored blocks), so a compressed body is
// always longer than the original and the packer keeps the original.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ziruvar/prop/message.h"

namespace ziruvar::prop {

class zlibProcessor;

// One zlib stream in a pooled buffer; the buffer goes back to its pool when this is destroyed,
// so copy the bytes out first when they must outlive it.
class CompressedBytes {
 public:
  CompressedBytes(CompressedBytes&& other) noexcept;
  CompressedBytes& operator=(CompressedBytes&&) = delete;
  ~CompressedBytes();

  std::string_view bytes() const { return buf_; }

 private:
  friend class zlibProcessor;
  CompressedBytes(zlibProcessor* owner, std::string buf) : owner_(owner), buf_(std::move(buf)) {}

  zlibProcessor* owner_;
  std::string buf_;
};

// Safe for concurrent use; every call gets its own writer and buffer.
class zlibProcessor {
 public:
  zlibProcessor();
  ~zlibProcessor();
  zlibProcessor(const zlibProcessor&) = delete;
  zlibProcessor& operator=(const zlibProcessor&) = delete;

  // One zlib stream of src (no preset dictionary). Write errors are ignored.
  CompressedBytes Compress(std::string_view src);

 private:
  friend class CompressedBytes;
  struct Writer;

  std::unique_ptr<Writer> TakeWriter();
  void PutWriter(std::unique_ptr<Writer> w);
  std::string TakeBuffer();
  void PutBuffer(std::string b);

  std::mutex mu_;
  std::vector<std::unique_ptr<Writer>> pool_;
  std::vector<std::string> bufPool_;
};

// The process-wide compressor.
zlibProcessor& zlibP();

// Inflates one zlib stream into new bytes. A stream that needs a preset dictionary, is corrupt or
// truncated, or inflates to more than max_size bytes is an error.
base::Result<std::string> zlibUnCompress(std::string_view src,
                                         size_t max_size = kDefaultMaxMessageSize);

}  // namespace ziruvar::prop
