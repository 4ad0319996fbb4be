/*
 * Checks which buffers a RatedBytePool keeps and hands out again, using marked contents and
 * storage addresses to tell a reused buffer from a new one. Capacity here counts the buffers
 * waiting in the pool.
 */
#include "pelmar/util/bytepool/rated_byte_pool.h"

#include <gtest/gtest.h>

namespace pelmar::util::bytepool {
namespace {

TEST(RatedBytePool, ReusesUpToMaxSizeAndDropsNarrowBuffers) {
  RatedBytePool pool(2, 64);
  EXPECT_EQ(pool.Width(), 64);
  std::string a = pool.Get();
  EXPECT_EQ(a, std::string(64, '\0'));
  a.replace(0, 4, "wxyz");
  const char* storage = a.data();
  // Moving hands over the storage itself, so the address noted before can be compared after the
  // next Get.
  pool.Put(std::move(a));
  EXPECT_EQ(pool.Capacity(), 1);
  std::string again = pool.Get();
  EXPECT_EQ(again.substr(0, 4), "wxyz") << "buffers are not cleared";
  EXPECT_EQ(again.data(), storage);

  std::string small(20, 's');
  small.shrink_to_fit();
  pool.Put(small);  // capacity below the width: dropped
  EXPECT_EQ(pool.Capacity(), 0);

  std::string shortened = RatedBytePool::Reset(std::string(100, 'q'));
  EXPECT_TRUE(shortened.empty());
  EXPECT_GE(shortened.capacity(), 100u);
  pool.Put(shortened);  // length set back to the width
  EXPECT_EQ(pool.Get().size(), 64u);

  // The Get above left the queue empty, so exactly two of these three fit.
  pool.Put(std::string(64, 'a'));
  pool.Put(std::string(64, 'b'));
  pool.Put(std::string(64, 'c'));  // the queue is full: dropped
  EXPECT_EQ(pool.Capacity(), 2);
}

TEST(RatedBytePool, WithoutQueueAlwaysAllocates) {
  RatedBytePool pool(0, 8);
  pool.Put(std::string(8, 'x'));
  EXPECT_EQ(pool.Capacity(), 0);
  EXPECT_EQ(pool.Get(), std::string(8, '\0'));
}

}  // namespace
}  // namespace pelmar::util::bytepool
