/*
 * Keeps byte strings for reuse in pools of fixed width, and groups such pools into power-of-two
 * classes. Get rounds a request up to a class, while Put files a string by its capacity. The
 * accessors at the end each build one shared pool on first use.
 */
#include "ziruvar/prop/pools.h"

#include <algorithm>
#include <bit>

#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/sprintf.h"

namespace ziruvar::prop {
namespace {

uint64_t RoundUpPow2(uint64_t x) { return x <= 1 ? x : std::bit_ceil(x); }

// log2 rounded down; exact for a power of two.
int Log2(uint64_t x) { return x == 0 ? 0 : std::bit_width(x) - 1; }

}  // namespace

base::Result<MutliRatedBytePool> NewMutliRatedBytePool(int minSize, int count,
                                                       int capacityPerItemPool) {
  MutliRatedBytePool pool;
  pool.min_ = static_cast<int64_t>(RoundUpPow2(static_cast<uint64_t>(std::max(minSize, 1))));
  pool.offset_ = Log2(static_cast<uint64_t>(pool.min_));
  // The largest width is 2^(offset + count - 1), so this limit keeps it at 2^30 or less, within an
  // int. A minSize of 64 has offset 6 and allows up to 25 classes.
  if (count + pool.offset_ > 31) {
    return base::Fail(base::Sprintf("when minSize is %d, count cannot be greater than %d", minSize,
                                    31 - pool.offset_));
  }
  if (count < 1) return base::Fail(base::Sprintf("count must be at least 1, got %d", count));
  for (int i = 0; i < count; ++i) {
    pool.p_.push_back(
        std::make_unique<RatedBytePool>(capacityPerItemPool, static_cast<int>(pool.min_ << i)));
  }
  pool.max_ = pool.p_.back()->Width();
  return pool;
}

std::string MutliRatedBytePool::Get(int64_t size) {
  uint64_t want = static_cast<uint64_t>(std::max<int64_t>(size, 0));
  uint64_t c = RoundUpPow2(want);
  // Requests above the largest class get a fresh string of the exact length, with the rounded size
  // reserved.
  if (c > static_cast<uint64_t>(max_)) {
    std::string b;
    b.reserve(c);
    b.resize(want);
    return b;
  }
  // With min_ 64, a size of 100 rounds to 128 and takes index 7 - 6 = 1; size 0 is raised to 64,
  // index 0.
  int index = Log2(std::max(c, static_cast<uint64_t>(min_))) - offset_;
  return p_[static_cast<size_t>(index)]->Get();
}

bool MutliRatedBytePool::Put(std::string b) {
  // Capacity decides, not length, so callers should move the string in: a copy may have less
  // capacity.
  uint64_t cap = b.capacity();
  if (cap < static_cast<uint64_t>(min_) || cap > static_cast<uint64_t>(max_)) return false;
  // A capacity between two classes goes to the lower one, whose width it covers.
  p_[static_cast<size_t>(Log2(cap) - offset_)]->Put(std::move(b));
  return true;
}

RatedBytePool& ExtArrPool() {
  static base::NoDestructor<RatedBytePool> pool(2048, 64);
  return *pool;
}

RatedBytePool& UUIDArrPool() {
  static base::NoDestructor<RatedBytePool> pool(2048, 36);
  return *pool;
}

// The width equals kMsgHeaderSize, as 24 and 28 below equal the route and trailer sizes; change
// them together.
RatedBytePool& bpMsgHeader() {
  static base::NoDestructor<RatedBytePool> pool(10240, 8);
  return *pool;
}

RatedBytePool& bpMsgRouteHeader() {
  static base::NoDestructor<RatedBytePool> pool(10240, 24);
  return *pool;
}

RatedBytePool& bpMsgSubpack() {
  static base::NoDestructor<RatedBytePool> pool(10240, 28);
  return *pool;
}

MutliRatedBytePool& bpWrite() {
  static base::NoDestructor<MutliRatedBytePool> pool([] {
    // Fifteen classes from 64 bytes to 1 MiB (64 << 14), each made with capacity 1024.
    base::Result<MutliRatedBytePool> made = NewMutliRatedBytePool(64, 15, 1024);
    if (!made) base::Fatal(made.error().Text());
    return std::move(*made);
  }());
  return *pool;
}

}  // namespace ziruvar::prop
