/*
 * Packs a body in place by compressing, substituting and masking it, and unpacks it by undoing
 * these steps in reverse order. The header links both directions: its flags name the steps that
 * were really applied, and Mask carries the value from which the unmasking starts.
 */
#include "ziruvar/prop/pack.h"

#include <algorithm>
#include <chrono>

#include "base/sprintf.h"
#include "ziruvar/prop/mix_table.h"
#include "ziruvar/prop/zlib_processor.h"

namespace ziruvar::prop {

uint8_t DrawMask() {
  // One draw of a generator seeded from the nanosecond clock (splitmix64): the state lives on
  // this call's stack, so concurrent callers share nothing.
  uint64_t z = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> 56);
}

void PackBody(std::string& body, MsgHeader* header, MaskDraw draw) {
  MsgHeader fallback = NewDefaultMsgHeader(0);
  MsgHeader& h = header != nullptr ? *header : fallback;
  if (h.Len == 0) h.Len = kMsgHeaderSize;
  if (h.Offset == 0) h.Offset = kMsgHeaderSize;
  if (h.Flag & kFlagPacked) return;
  h.Flag |= kFlagPacked;
  // An empty body still counts as packed, but Len and Mask stay as they were.
  if (body.empty()) return;

  if (h.Flag & kFlagZlib) {
    CompressedBytes compressed = zlibP().Compress(body);
    // Equal length is no gain either; clearing the flag then tells the receiver not to inflate.
    if (compressed.bytes().size() < body.size()) {
      body.assign(compressed.bytes());
    } else {
      h.Flag &= static_cast<uint8_t>(~kFlagZlib);
    }
  }
  const size_t n = body.size();
  auto* bytes = reinterpret_cast<uint8_t*>(body.data());
  if (h.Flag & kFlagMix) {
    for (size_t i = 0; i < n; ++i) bytes[i] = PackMixTable[bytes[i]];
  }
  if (h.Flag & kFlagMask) {
    // The mask changes with the index. From a draw of 0x10, three bytes are XORed with 0x10, 0x10
    // and 0x11, and 0x13 is stored in the header.
    uint8_t mask = draw();
    for (size_t i = 0; i < n; ++i) {
      bytes[i] ^= mask;
      mask ^= static_cast<uint8_t>(i);
    }
    h.Mask = mask;
  }
  // Len must already cover the header part: 8 plus 100 packed bytes gives 108.
  h.Len = static_cast<uint16_t>(h.Len + n);
}

namespace detail {

base::Status UnpackBytes(MsgHeader* header, std::string& body, size_t n, size_t max_size) {
  if (!(header->Flag & kFlagPacked)) return {};
  n = std::min(n, body.size());
  auto* bytes = reinterpret_cast<uint8_t*>(body.data());
  if (header->Flag & kFlagMask) {
    uint8_t mask = header->Mask;
    // Runs backwards from the stored final mask: 0x13 with n = 3 gives 0x11, 0x10, 0x10. A
    // different n from the one used in packing would give wrong masks.
    for (size_t i = n; i-- > 0;) {
      mask ^= static_cast<uint8_t>(i);
      bytes[i] ^= mask;
    }
    header->Mask = mask;
  }
  if (header->Flag & kFlagMix) {
    // The complement is part of the mapping, so both tables and this inversion must change
    // together.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(~UnpackMixTable[bytes[i]]);
  }
  // An empty body keeps the zlib flag from the packer, which skips every step for it; it is
  // empty, not a broken stream.
  if ((header->Flag & kFlagZlib) && !body.empty()) {
    base::Result<std::string> inflated = zlibUnCompress(body, max_size);
    if (!inflated) return base::Fail(inflated.error());
    body = std::move(*inflated);
  }
  return {};
}

}  // namespace detail

base::Status unpackByHeader(MsgHeader* header, std::string& body, size_t max_size) {
  size_t n = static_cast<uint16_t>(header->Len - header->Offset);
  return detail::UnpackBytes(header, body, n, max_size);
}

}  // namespace ziruvar::prop
