/*
 * Keeps idle buffers in a bounded queue and allocates when none is waiting.
 */
#include "pelmar/util/bytepool/rated_byte_pool.h"

namespace pelmar::util::bytepool {

// Negative arguments count as 0; without queue slots, Get allocates each time and Put drops.
RatedBytePool::RatedBytePool(int max_size, int width)
    : c_(max_size > 0 ? static_cast<size_t>(max_size) : 0), w_(width > 0 ? width : 0) {}

std::string RatedBytePool::Get() {
  std::string b;
  if (c_.Cap() > 0 && c_.TryRecv(b) == base::ChanOp::kOk) return b;
  return std::string(static_cast<size_t>(w_), '\0');
}

void RatedBytePool::Put(std::string b) {
  if (b.capacity() < static_cast<size_t>(w_) || c_.Cap() == 0) return;
  // Restores the length without reallocating: at width 8, a buffer cut to 3 grows back to 8.
  b.resize(static_cast<size_t>(w_));
  c_.TrySend(std::move(b));
}

int RatedBytePool::Capacity() const { return static_cast<int>(c_.Len()); }

std::string RatedBytePool::Reset(std::string b) {
  b.clear();
  return b;
}

}  // namespace pelmar::util::bytepool
