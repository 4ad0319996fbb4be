/*
 * Checks a byte pool built from size classes that double from a minimum: which class a request
 * gets, which buffers are taken back, and that a returned buffer is handed out again to one caller
 * at a time.
 */
#include "ziruvar/prop/pools.h"

#include <gtest/gtest.h>

namespace ziruvar::prop {
namespace {

TEST(MutliRatedBytePool, RefusesClassesBeyond31Bits) {
  // The largest class is the rounded minimum shifted left by count - 1 and must fit an int: 64 <<
  // 24 is 2^30, 64 << 25 would be 2^31.
  struct Case {
    int min_size;
    int count;
    const char* error;  // nullptr: made
  } cases[] = {
      {64, 26, "when minSize is 64, count cannot be greater than 25"},
      {64, 25, nullptr},
      {100, 25, "when minSize is 100, count cannot be greater than 24"},  // rounds up to 128
      {1, 31, nullptr},
  };
  for (const Case& c : cases) {
    base::Result<MutliRatedBytePool> pool = NewMutliRatedBytePool(c.min_size, c.count, 1);
    if (c.error == nullptr) {
      EXPECT_TRUE(pool) << c.min_size << " " << c.count;
    } else {
      ASSERT_FALSE(pool);
      EXPECT_EQ(pool.error().Text(), c.error);
    }
  }
  base::Result<MutliRatedBytePool> rounded = NewMutliRatedBytePool(100, 3, 1);
  ASSERT_TRUE(rounded);
  EXPECT_EQ(rounded->Min(), 128);
  EXPECT_EQ(rounded->Max(), 512);
}

TEST(MutliRatedBytePool, WriteBufferClasses) {
  MutliRatedBytePool& pool = bpWrite();
  EXPECT_EQ(pool.Min(), 64);
  EXPECT_EQ(pool.Max(), 1 << 20);
  EXPECT_EQ(pool.Count(), 15);

  EXPECT_EQ(pool.Get(65).size(), 128u);
  EXPECT_EQ(pool.Get(1).size(), 64u);
  EXPECT_EQ(pool.Get(1 << 20).size(), size_t{1} << 20);

  std::string big = pool.Get(2'000'000);
  // Beyond the largest class the size is exact, but the capacity is the next power of two, 2^21;
  // no class takes it back.
  EXPECT_EQ(big.size(), 2'000'000u);
  EXPECT_EQ(big.capacity(), 2'097'152u);
  EXPECT_FALSE(pool.Put(std::move(big)));

  std::string tiny(10, 'x');
  tiny.shrink_to_fit();
  EXPECT_FALSE(pool.Put(std::move(tiny)));
}

TEST(MutliRatedBytePool, PutBuffersComeBackFromTheirClass) {
  base::Result<MutliRatedBytePool> pool = NewMutliRatedBytePool(64, 4, 2);
  ASSERT_TRUE(pool);
  std::string b = pool->Get(200);
  ASSERT_EQ(b.size(), 256u);
  b.resize(200);  // callers cut to size; the class restores the width
  const char* storage = b.data();
  EXPECT_TRUE(pool->Put(std::move(b)));
  // 129 falls in the 256 class, where the buffer from Get(200) waits.
  std::string again = pool->Get(129);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.size(), 256u);
  EXPECT_NE(pool->Get(129).data(), storage) << "handed out once";
}

}  // namespace
}  // namespace ziruvar::prop
