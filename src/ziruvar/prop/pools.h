// Byte-buffer pools of the prop client: fixed-width pools for frame headers and request fields,
// and a pool of power-of-two size classes for part bodies and reassembly buffers. No pool ever
// waits: a Get on an empty queue allocates, a Put on a full queue drops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pelmar/util/bytepool/rated_byte_pool.h"

namespace ziruvar::prop {

using RatedBytePool = pelmar::util::bytepool::RatedBytePool;

// Size classes min, 2*min, 4*min, ..., each a RatedBytePool. Buffers larger than the largest
// class are allocated on demand and never pooled.
class MutliRatedBytePool {
 public:
  // A buffer of length at least size: a class buffer (length = the class width; callers cut it
  // to size), or, above the largest class, a new buffer of length size whose capacity is size
  // rounded up to a power of two.
  std::string Get(int64_t size);
  // Takes b into the class of its capacity; false (b dropped) when the capacity is below the
  // smallest or above the largest class.
  bool Put(std::string b);

  int64_t Min() const { return min_; }
  int64_t Max() const { return max_; }
  // Number of classes.
  int Count() const { return static_cast<int>(p_.size()); }

 private:
  friend base::Result<MutliRatedBytePool> NewMutliRatedBytePool(int minSize, int count,
                                                                int capacityPerItemPool);
  MutliRatedBytePool() = default;

  std::vector<std::unique_ptr<RatedBytePool>> p_;
  int64_t min_ = 0;
  int64_t max_ = 0;
  int offset_ = 0;  // log2(min_)
};

// minSize rounded up to a power of two is the smallest class; count classes of
// capacityPerItemPool buffers each. Fails with "when minSize is %d, count cannot be greater than
// %d" when the largest class would not fit in 31 bits.
base::Result<MutliRatedBytePool> NewMutliRatedBytePool(int minSize, int count,
                                                       int capacityPerItemPool);

// The process-wide pools, made on first use.
RatedBytePool& ExtArrPool();        // 64-byte text fields of item requests
RatedBytePool& UUIDArrPool();       // 36-byte request-id fields
RatedBytePool& bpMsgHeader();       // frame headers read
RatedBytePool& bpMsgRouteHeader();  // route headers read
RatedBytePool& bpMsgSubpack();      // part trailers read
// 15 classes from 64 bytes to 1 MiB, 1024 buffers each: part bodies and reassembly buffers.
MutliRatedBytePool& bpWrite();

// 64 zero bytes for clearing pooled 64-byte fields.
inline constexpr char kCleanArrBytes[64] = {};
inline constexpr std::string_view cleanArr(kCleanArrBytes, sizeof(kCleanArrBytes));

}  // namespace ziruvar::prop
