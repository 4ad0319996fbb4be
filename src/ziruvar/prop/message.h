// The prop-server frame: the 8-byte header, the optional 24-byte route header, the 28-byte trailer
// of one part of a split message, and the message that carries them with its body. All integers
// are little-endian on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ziruvar/protocol/uuid.h"

namespace ziruvar::prop {

// Flag bits of MsgHeader::Flag.
inline constexpr uint8_t kFlagSubpack = 0x01;    // one part of a split message, trailer follows
inline constexpr uint8_t kFlagMask = 0x02;       // rolling XOR mask applied
inline constexpr uint8_t kFlagMix = 0x04;        // byte substitution applied
inline constexpr uint8_t kFlagZlib = 0x08;       // the body is a zlib stream
inline constexpr uint8_t kFlagRouteSent = 0x10;  // set by the encoder with a route header
inline constexpr uint8_t kFlagPacked = 0x40;     // the steps named by 0x02, 0x04, 0x08 are done
inline constexpr uint8_t kFlagHasRoute = 0x80;   // tells the decoder a route header follows

inline constexpr size_t kMsgHeaderSize = 8;
inline constexpr size_t kMsgBaseRouteSize = 24;
inline constexpr size_t kMsgSubpackHeaderSize = 28;
// Offset of a frame with a route header: header plus route header.
inline constexpr uint8_t kRoutedOffset = kMsgHeaderSize + kMsgBaseRouteSize;
// The heartbeat's message id.
inline constexpr uint16_t kHeartbeatMessageID = 65535;
// Largest message body the decoder accepts by default, reassembled or inflated.
inline constexpr uint32_t kDefaultMaxMessageSize = 64u << 20;

struct MsgHeader {
  uint16_t Len = 0;  // whole frame: header, route header, packed body, trailer of a part
  uint16_t MessageID = 0;
  uint8_t Mask = 0;  // rolling mask after packing
  uint8_t Flag = 0;
  uint8_t RouteCount = 0;  // sent as 0, never read
  uint8_t Offset = 0;      // size of the header part: 8, or 32 with a route header

  void AppendTo(std::string& out) const;
  // bytes holds at least kMsgHeaderSize bytes.
  static MsgHeader FromBytes(std::string_view bytes);
  friend bool operator==(const MsgHeader&, const MsgHeader&) = default;
};

// Len 8, the id, Mask 0, Flag 0x0E (mask, substitution, compression attempt), Offset 8.
MsgHeader NewDefaultMsgHeader(uint16_t id);

struct MsgBaseRoute {
  protocol::UUID GUID{};
  uint16_t FromServer = 0;
  uint16_t ToServer = 0;
  uint16_t ServerType = 0;
  uint16_t Reserved = 0;

  void Swap() { std::swap(FromServer, ToServer); }
  void AppendTo(std::string& out) const;
  // bytes holds at least kMsgBaseRouteSize bytes.
  static MsgBaseRoute FromBytes(std::string_view bytes);
  friend bool operator==(const MsgBaseRoute&, const MsgBaseRoute&) = default;
};

struct MsgSubpackHeader {
  protocol::UUID GUID{};     // one per split message, the same in all its parts
  uint32_t MessageSize = 0;  // packed body length plus Offset
  uint32_t RealSize = 0;     // body length before packing plus Offset
  uint32_t Index = 0;        // 0 for the first part, then 1, 2, ...

  void AppendTo(std::string& out) const;
  // bytes holds at least kMsgSubpackHeaderSize bytes.
  static MsgSubpackHeader FromBytes(std::string_view bytes);
  friend bool operator==(const MsgSubpackHeader&, const MsgSubpackHeader&) = default;
};

// A message: header, optional route header and body. A new message has the default header.
class Message {
 public:
  explicit Message(uint16_t id = 0) : header_(NewDefaultMsgHeader(id)) {}
  Message(const MsgHeader& header, std::optional<MsgBaseRoute> route, std::string body)
      : header_(header), route_(std::move(route)), body_(std::move(body)) {}

  uint16_t GetMessageID() const { return header_.MessageID; }
  void SetMessageID(uint16_t id) { header_.MessageID = id; }
  MsgHeader& GetHeader() { return header_; }
  const MsgHeader& GetHeader() const { return header_; }
  const std::optional<MsgBaseRoute>& GetRoute() const { return route_; }
  void SetRoute(std::optional<MsgBaseRoute> route) { route_ = std::move(route); }
  const std::string& GetBody() const { return body_; }
  // The body for packing in place.
  std::string& MutableBody() { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }
  // Clears the packed flag so that the next Encode packs the body again; a message sent more
  // than once (the heartbeat) is un-filled before each send.
  void UnFilled() { header_.Flag &= static_cast<uint8_t>(~kFlagPacked); }

 private:
  MsgHeader header_;
  std::optional<MsgBaseRoute> route_;
  std::string body_;
};

inline Message NewMessage(uint16_t id) { return Message(id); }

}  // namespace ziruvar::prop
