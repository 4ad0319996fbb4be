// The RPC frame on a byte stream: 0xAC 0xDF, protocol type 0, a reserved byte, the total length
// and the header length (big-endian 32-bit), the encoded header and the body.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "pelmar/codec.h"
#include "pelmar/util/bytepool/rated_byte_pool.h"

namespace pelmar::protocol::tcp {

inline constexpr std::array<uint8_t, 2> magic = {0xAC, 0xDF};
inline constexpr size_t kPrefixSize = 12;
// Frames declaring a larger total length are refused before anything is allocated for them.
inline constexpr uint32_t kDefaultMaxFrameSize = 16 * 1024 * 1024;

class TCPProtocol final : public Protocol {
 public:
  // max_frame_size bounds the total length a peer may declare (at least the 12 prefix bytes).
  explicit TCPProtocol(uint32_t max_frame_size = kDefaultMaxFrameSize);

  // Encodes the header with the codec in the framework's slot and appends the frame to buf;
  // on failure ("failed to encode message: <cause>") nothing is appended.
  base::Status EncodeMessage(const Message& msg, std::string& buf) override;
  // Reads exactly one frame. Errors: the stream ending before the first byte gives
  // base::ErrEOF() itself; any other failure of the 4-byte prefix "failed to read tcp message
  // prefix: <cause>"; wrong magic "protocol invalid, 4, <byte 0>, <byte 1>"; a protocol type
  // other than 0 "protocol type invalid"; read failures of the length and the rest unwrapped; a
  // total length below 12 or a header length above total - 12 "message length invalid"; a total
  // length above the bound ErrFrameTooLarge ("message length <n> exceeds the maximum frame size
  // <max>"); a header that does not decode the header decoder's error.
  base::Result<std::unique_ptr<Message>> DecodeMessage(Reader& r) override;
  // True when bytes hold the prefix and total length and as many bytes as that length says.
  bool HoldsFrame(std::string_view bytes) const override;

  uint32_t max_frame_size() const { return max_frame_size_; }

 private:
  uint32_t max_frame_size_;
};

// The pool of the 4-byte buffers the prefix is read into (at most 10240 kept).
util::bytepool::RatedBytePool& size4bp();

// Start-up of the frame protocol, once before any server or client exists: installs a
// TCPProtocol with the given frame-size bound in the framework's protocol slot.
void Init(uint32_t max_frame_size = kDefaultMaxFrameSize);

}  // namespace pelmar::protocol::tcp
