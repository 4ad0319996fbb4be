// A pool of fixed-width byte buffers on a bounded queue; Get and Put never wait.
#pragma once

#include <string>

#include "base/chan.h"

namespace pelmar::util::bytepool {

// Buffers are byte strings of length Width(). Get hands out a pooled buffer or a new zero-filled
// one; Put offers a buffer back and drops it when its capacity is below the width or the queue is
// full. Buffers are not cleared on either way.
class RatedBytePool {
 public:
  RatedBytePool(int max_size, int width);

  std::string Get();
  void Put(std::string b);
  // Buffers waiting in the queue now (0 for a pool without a queue).
  int Capacity() const;
  int Width() const { return w_; }
  // b with length 0 and the same storage.
  static std::string Reset(std::string b);

 private:
  base::Chan<std::string> c_;
  int w_;
};

}  // namespace pelmar::util::bytepool
