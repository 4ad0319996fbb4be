// The process-wide pool of byte buffers that frames are written into. Whoever takes a buffer
// puts it back once its content has been written.
#pragma once

#include <cstddef>
#include <string>

namespace pelmar::util::bufferpool {

// An empty buffer, with the storage of an earlier one when the pool holds one.
std::string Get();
// Empties b and keeps it for a later Get. Buffers that grew beyond kMaxPooledCapacity are
// released instead, so one large frame does not pin its memory in the pool.
void Put(std::string b);

inline constexpr size_t kMaxPooledCapacity = 64 * 1024;
inline constexpr size_t kMaxIdleBuffers = 1024;

}  // namespace pelmar::util::bufferpool
