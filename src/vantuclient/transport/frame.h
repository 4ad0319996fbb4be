// The Vantu full-duplex frame: a big-endian length word with bit 31 set, a big-endian request
// id and the payload; answers repeat the id. Both directions are here, so a server (or a
// stand-in of one) reads request frames and writes answer frames with the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/net/conn.h"

namespace vantuclient::transport {

inline constexpr uint32_t kFullDuplexMarker = 0x80000000u;
inline constexpr size_t kFrameHeaderSize = 8;
// Payloads must stay below 2^31 bytes: the length word has 31 bits.
inline constexpr size_t kMaxFrameLength = 0x7FFFFFFF;
// What a reader accepts unless told otherwise: far above any answer of the service.
inline constexpr size_t kDefaultMaxPayloadLength = 16u << 20;

struct Frame {
  // False for a frame whose length word has bit 31 clear: it carries no id.
  bool full_duplex = true;
  uint32_t id = 0;
  std::string payload;
};

// The pooled buffer a frame of n payload bytes is written from: 512 bytes up to 504, 1024 up to
// 1016, 2048 up to 1400, and 1024 above that (such a frame always takes two writes).
size_t FrameBufferSize(size_t n);

// Writes one frame through write: one call with header and payload when the payload fits the
// chosen buffer behind the header, otherwise the full buffer (header and the first payload
// bytes) and then the rest of the payload, without copying it.
base::Status WriteFrame(uint32_t id, std::string_view payload,
                        const std::function<base::Status(std::string_view)>& write);
// The same frame as one string.
std::string EncodeFrame(uint32_t id, std::string_view payload);

// Reads one frame. A payload longer than max_payload is refused before anything is allocated
// ("vantu frame of N bytes exceeds the limit of M bytes"); read errors pass through (EOF at a
// frame boundary, "unexpected EOF" inside one).
base::Result<Frame> ReadFrame(platform::net::Conn& conn,
                              size_t max_payload = kDefaultMaxPayloadLength);

}  // namespace vantuclient::transport
