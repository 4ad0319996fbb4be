// A 16-byte identifier: random generation from the cryptographic source and two lowercase
// hexadecimal text forms. Request ids and the GUIDs of split prop-server messages are UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ziruvar::protocol {

class UUID {
 public:
  // All zero.
  UUID() = default;
  explicit UUID(const std::array<uint8_t, 16>& bytes) : b_(bytes) {}

  // The groups of bytes 0-3, 4-5, 6-7, 8-9 and 10-15 in lowercase hexadecimal joined by "-":
  // 36 characters.
  std::string String() const;
  // The same 32 digits without separators.
  std::string Str() const;

  // 0x80 when bit 7 of byte 8 is set, else 0x40 for bit 6, else 0x20 for bit 5, else 0.
  uint8_t Variant() const;
  // The high half of byte 6.
  unsigned Version() const { return b_[6] >> 4; }

  const std::array<uint8_t, 16>& Bytes() const { return b_; }
  std::array<uint8_t, 16>& MutableBytes() { return b_; }
  bool IsZero() const { return *this == UUID(); }

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// 16 random bytes, then the version 4 in the high half of byte 6 and the bits 01 in the top of
// byte 8 (so byte 8 lies in 0x40..0x7F). When the random source fails the error comes with the
// bytes as far as they were filled and without the version and variant bits.
std::pair<UUID, base::Status> GenerateUUID();
// GenerateUUID with the error dropped.
UUID GetUUID();

// Decodes pairs of hexadecimal digits (either case) from the start of text up to the first
// character that is not one, a lone last digit, or the end. Exactly 16 decoded bytes are the
// UUID; anything else gives the zero UUID.
UUID StringToUUID(std::string_view text);
// The bytes when there are exactly 16, else the zero UUID.
UUID BytesToUUID(std::string_view bytes);

}  // namespace ziruvar::protocol
