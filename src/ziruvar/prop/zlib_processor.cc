/*
 * Packs bytes into zlib streams with recycled writers and buffers, and inflates received streams
 * under a size limit. Compress gives its writer back at once, while the buffer travels inside
 * CompressedBytes and returns when that is destroyed, so the processor must outlive the results it
 * hands out. One mutex guards both idle lists and is not held while compressing. Inflating uses
 * neither list.
 */
#include "ziruvar/prop/zlib_processor.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "base/no_destructor.h"
#include "base/sprintf.h"

namespace ziruvar::prop {
namespace {

// Idle writers and buffers kept for reuse; more are freed.
constexpr size_t kMaxIdle = 64;
// Buffers that grew beyond this are freed rather than kept.
constexpr size_t kMaxPooledBuffer = 2u << 20;

}  // namespace

struct zlibProcessor::Writer {
  // Stored blocks use no match-finder, so the smallest hash table keeps each reset cheap.
  Writer() { deflateInit2(&s, Z_NO_COMPRESSION, Z_DEFLATED, 15, 1, Z_DEFAULT_STRATEGY); }
  ~Writer() { deflateEnd(&s); }
  // zlib's internal state points back at its z_stream, so a writer must keep its address; the pool
  // moves pointers, not writers.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  z_stream s{};
};

CompressedBytes::CompressedBytes(CompressedBytes&& other) noexcept
    : owner_(other.owner_), buf_(std::move(other.buf_)) {
  // Leaves the moved-from object with nothing to return, so the buffer reaches the pool once.
  other.owner_ = nullptr;
}

CompressedBytes::~CompressedBytes() {
  if (owner_ != nullptr) owner_->PutBuffer(std::move(buf_));
}

zlibProcessor::zlibProcessor() = default;
zlibProcessor::~zlibProcessor() = default;

std::unique_ptr<zlibProcessor::Writer> zlibProcessor::TakeWriter() {
  {
    std::lock_guard lock(mu_);
    if (!pool_.empty()) {
      std::unique_ptr<Writer> w = std::move(pool_.back());
      pool_.pop_back();
      return w;
    }
  }
  return std::make_unique<Writer>();
}

void zlibProcessor::PutWriter(std::unique_ptr<Writer> w) {
  std::lock_guard lock(mu_);
  if (pool_.size() < kMaxIdle) pool_.push_back(std::move(w));
}

std::string zlibProcessor::TakeBuffer() {
  std::lock_guard lock(mu_);
  if (bufPool_.empty()) return {};
  std::string b = std::move(bufPool_.back());
  bufPool_.pop_back();
  return b;
}

void zlibProcessor::PutBuffer(std::string b) {
  // Tests capacity, not size, since a short string can still hold a large allocation.
  if (b.capacity() > kMaxPooledBuffer) return;
  std::lock_guard lock(mu_);
  if (bufPool_.size() < kMaxIdle) bufPool_.push_back(std::move(b));
}

CompressedBytes zlibProcessor::Compress(std::string_view src) {
  std::unique_ptr<Writer> w = TakeWriter();
  std::string out = TakeBuffer();
  z_stream& s = w->s;
  // Readies a used writer for a new stream and zeroes its counters, so total_out below covers this
  // stream alone.
  deflateReset(&s);
  // An upper bound for the whole stream, so the single deflate call with Z_FINISH has room to
  // complete.
  out.resize(deflateBound(&s, static_cast<uLong>(src.size())));
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src.data()));
  s.avail_in = static_cast<uInt>(src.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  PutWriter(std::move(w));
  return CompressedBytes(this, std::move(out));
}

zlibProcessor& zlibP() {
  static base::NoDestructor<zlibProcessor> p;
  return *p;
}

base::Result<std::string> zlibUnCompress(std::string_view src, size_t max_size) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return base::Fail("zlib: cannot start the inflater");
  std::string out;
  // Four times the input, kept within 256 bytes and 1 MiB: 10 bytes start with 256, 1000 bytes
  // with 4000. Later rounds double it up to 4 MiB.
  size_t chunk = std::clamp<size_t>(src.size() * 4, 256, 1 << 20);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src.data()));
  s.avail_in = static_cast<uInt>(std::min<size_t>(src.size(), UINT_MAX));
  base::Status status;
  for (;;) {
    if (out.size() >= max_size + 1) {
      status = base::Fail(base::Sprintf("zlib: body inflates beyond %d bytes", max_size));
      break;
    }
    size_t have = out.size();
    // The output may grow one byte past the limit, which tells a body of exactly max_size from a
    // longer one: with a limit of 100, room is at most 101.
    size_t room = std::min(chunk, max_size + 1 - have);
    out.resize(have + room);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    s.avail_out = static_cast<uInt>(room);
    int rc = inflate(&s, Z_NO_FLUSH);
    out.resize(have + room - s.avail_out);
    // Bytes of src after the end of the stream are ignored.
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT) {
      status = base::Fail("zlib: a preset dictionary is not supported");
      break;
    }
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      status = base::Fail(std::string("zlib: ") + (s.msg != nullptr ? s.msg : "corrupt stream"));
      break;
    }
    // No progress with the input used up means a truncated stream. With input left, the next round
    // offers more room.
    if (rc == Z_BUF_ERROR && s.avail_in == 0) {
      status = base::Fail(base::ErrUnexpectedEOF());
      break;
    }
    chunk = std::min<size_t>(chunk * 2, 1 << 22);
  }
  inflateEnd(&s);
  if (!status) return base::Fail(status.error());
  // Catches a stream that ends exactly on the extra byte, which leaves the loop before the test at
  // its top.
  if (out.size() > max_size) {
    return base::Fail(base::Sprintf("zlib: body inflates beyond %d bytes", max_size));
  }
  return out;
}

}  // namespace ziruvar::prop
