/*
 * Converts the three wire headers between structs and bytes. Each AppendTo adds its fields in a
 * fixed order and the matching FromBytes reads them at fixed offsets, so the two must change
 * together, along with the size constants. Working byte by byte keeps the format independent of
 * host byte order and struct padding.
 */
#include "ziruvar/prop/message.h"

namespace ziruvar::prop {
namespace {

template <class T>
void PutLE(std::string& out, T v) {
  // Lowest byte first: a uint16_t of 0x1F40 goes out as 40 1F.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

template <class T>
T GetLE(std::string_view b, size_t at) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // The cast to uint8_t comes first because char may be signed, and a byte such as 0x80 would
    // then set the higher bits as well. Casting to T before the shift keeps a 32-bit value
    // unsigned.
    v = static_cast<T>(v | static_cast<T>(static_cast<uint8_t>(b[at + i])) << (8 * i));
  }
  return v;
}

// The bytes go out as stored, without the reordering that integers get.
void PutUUID(std::string& out, const protocol::UUID& u) {
  out.append(reinterpret_cast<const char*>(u.Bytes().data()), u.Bytes().size());
}

protocol::UUID GetUUID(std::string_view b, size_t at) {
  return protocol::BytesToUUID(b.substr(at, 16));
}

}  // namespace

MsgHeader NewDefaultMsgHeader(uint16_t id) {
  // Len counts the header alone here; PackBody adds the packed body later.
  return MsgHeader{.Len = kMsgHeaderSize,
                   .MessageID = id,
                   .Mask = 0,
                   .Flag = kFlagMask | kFlagMix | kFlagZlib,
                   .RouteCount = 0,
                   .Offset = kMsgHeaderSize};
}

void MsgHeader::AppendTo(std::string& out) const {
  PutLE(out, Len);
  PutLE(out, MessageID);
  out.push_back(static_cast<char>(Mask));
  out.push_back(static_cast<char>(Flag));
  out.push_back(static_cast<char>(RouteCount));
  out.push_back(static_cast<char>(Offset));
}

MsgHeader MsgHeader::FromBytes(std::string_view b) {
  return MsgHeader{.Len = GetLE<uint16_t>(b, 0),
                   .MessageID = GetLE<uint16_t>(b, 2),
                   .Mask = GetLE<uint8_t>(b, 4),
                   .Flag = GetLE<uint8_t>(b, 5),
                   .RouteCount = GetLE<uint8_t>(b, 6),
                   .Offset = GetLE<uint8_t>(b, 7)};
}

void MsgBaseRoute::AppendTo(std::string& out) const {
  PutUUID(out, GUID);
  PutLE(out, FromServer);
  PutLE(out, ToServer);
  PutLE(out, ServerType);
  PutLE(out, Reserved);
}

MsgBaseRoute MsgBaseRoute::FromBytes(std::string_view b) {
  return MsgBaseRoute{.GUID = GetUUID(b, 0),
                      .FromServer = GetLE<uint16_t>(b, 16),
                      .ToServer = GetLE<uint16_t>(b, 18),
                      .ServerType = GetLE<uint16_t>(b, 20),
                      .Reserved = GetLE<uint16_t>(b, 22)};
}

void MsgSubpackHeader::AppendTo(std::string& out) const {
  PutUUID(out, GUID);
  PutLE(out, MessageSize);
  PutLE(out, RealSize);
  PutLE(out, Index);
}

MsgSubpackHeader MsgSubpackHeader::FromBytes(std::string_view b) {
  // The GUID fills bytes 0 to 15, then three 4-byte integers end at 28.
  return MsgSubpackHeader{.GUID = GetUUID(b, 0),
                          .MessageSize = GetLE<uint32_t>(b, 16),
                          .RealSize = GetLE<uint32_t>(b, 20),
                          .Index = GetLE<uint32_t>(b, 24)};
}

}  // namespace ziruvar::prop
