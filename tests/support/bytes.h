// Byte strings written as lists of byte values, for tests that check exact encodings.
#pragma once

#include <initializer_list>
#include <string>

namespace testsupport {

// Bytes({0x08, 0x96, 0x01}): each value is one byte (taken modulo 256).
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace testsupport
