/*
 * Recycles string storage through one shared ObjectPool; when TryTake finds nothing idle, b simply
 * stays empty.
 */
#include "pelmar/util/bufferpool/bufferpool.h"

#include "base/no_destructor.h"
#include "pelmar/util/object_pool.h"

namespace pelmar::util::bufferpool {
namespace {

ObjectPool<std::string>& defaultPool() {
  static base::NoDestructor<ObjectPool<std::string>> pool(kMaxIdleBuffers);
  return *pool;
}

}  // namespace

std::string Get() {
  std::string b;
  defaultPool().TryTake(b);
  return b;
}

void Put(std::string b) {
  // Capacity counts, not length: a short string may still own a large block.
  if (b.capacity() > kMaxPooledCapacity) return;
  b.clear();
  defaultPool().Give(std::move(b));
}

}  // namespace pelmar::util::bufferpool
