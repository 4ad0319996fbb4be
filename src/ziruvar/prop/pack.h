// Packing of a prop body (a compression attempt, the byte substitution, the rolling XOR mask) and
// its reverse, driven by the header's flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "ziruvar/prop/message.h"

namespace ziruvar::prop {

// Draws the starting value of the rolling mask.
using MaskDraw = uint8_t (*)();

// The default draw: a pseudo-random generator seeded with the current time in nanoseconds, one
// value uniform in 0..255. Safe on any number of tasks at once.
uint8_t DrawMask();

// Packs body in place and updates header (nullptr: a default header of id 0 that is dropped).
// Nothing is done when the packed flag is set already; otherwise it is set and, for a non-empty
// body, the steps named by the flags run: zlib (kept only when shorter, else the flag is
// cleared), the substitution through PackMixTable, the rolling mask (header->Mask ends at the
// final mask value), and Len grows by the packed length.
void PackBody(std::string& body, MsgHeader* header, MaskDraw draw = DrawMask);

// Reverses PackBody over the first (Len - Offset) mod 65536 bytes of body (never past its end)
// when the packed flag is set: the mask (header->Mask ends at the drawn value), the substitution,
// then the inflation of the whole body. The packed flag stays set. Fails only on a bad zlib
// stream.
base::Status unpackByHeader(MsgHeader* header, std::string& body,
                            size_t max_size = kDefaultMaxMessageSize);

namespace detail {
// unpackByHeader over the first n bytes of body.
base::Status UnpackBytes(MsgHeader* header, std::string& body, size_t n, size_t max_size);
}  // namespace detail

}  // namespace ziruvar::prop
