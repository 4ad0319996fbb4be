/*
 * Writes and reads length-prefixed frames. The length word and the id go through PutUint32 and
 * GetUint32 in both directions, with bit 31 of the length word telling whether an id follows.
 * WriteFrame sends through a reused per-thread buffer, and ReadFrame takes the same layout apart
 * in stream order.
 */
#include "vantuclient/transport/frame.h"

#include <array>
#include <cstring>

namespace vantuclient::transport {
namespace {

void PutUint32(char* p, uint32_t v) {
  // Shifting gives the same byte order on any host: 0x80000005 becomes 80 00 00 05.
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetUint32(const char* p) {
  // The unsigned char step stops bytes from 0x80 up being sign-extended where char is signed.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The frame buffers of the calling task, one per size; a task writes one frame at a time.
std::string& PooledBuffer(size_t size) {
  thread_local std::array<std::string, 3> buffers{std::string(512, '\0'), std::string(1024, '\0'),
                                                  std::string(2048, '\0')};
  return size == 512 ? buffers[0] : size == 1024 ? buffers[1] : buffers[2];
}

}  // namespace

size_t FrameBufferSize(size_t n) {
  // 504 and 1016 are the buffer sizes less the 8 header bytes.
  if (n <= 504) return 512;
  if (n <= 1016) return 1024;
  if (n <= 1400) return 2048;
  return 1024;
}

base::Status WriteFrame(uint32_t id, std::string_view payload,
                        const std::function<base::Status(std::string_view)>& write) {
  size_t n = payload.size();
  // A longer payload would run into bit 31, the marker.
  if (n > kMaxFrameLength) {
    return base::Fail("vantu frame of " + std::to_string(n) + " bytes is too long to send");
  }
  size_t size = FrameBufferSize(n);
  std::string& buf = PooledBuffer(size);
  PutUint32(buf.data(), static_cast<uint32_t>(n) | kFullDuplexMarker);
  PutUint32(buf.data() + 4, id);
  size_t room = size - kFrameHeaderSize;
  // With n = 1400 the room is 2040, so one write of 1408 bytes does; with n = 3000 it is 1016,
  // giving writes of 1024 and 1984 bytes.
  if (n <= room) {
    std::memcpy(buf.data() + kFrameHeaderSize, payload.data(), n);
    return write(std::string_view(buf.data(), kFrameHeaderSize + n));
  }
  std::memcpy(buf.data() + kFrameHeaderSize, payload.data(), room);
  if (auto st = write(std::string_view(buf.data(), size)); !st) return st;
  return write(payload.substr(room));
}

std::string EncodeFrame(uint32_t id, std::string_view payload) {
  std::string out(kFrameHeaderSize, '\0');
  PutUint32(out.data(), static_cast<uint32_t>(payload.size()) | kFullDuplexMarker);
  PutUint32(out.data() + 4, id);
  out.append(payload);
  return out;
}

base::Result<Frame> ReadFrame(platform::net::Conn& conn, size_t max_payload) {
  char head[4];
  // An end of stream here passes through unchanged, which lets a caller tell a close between
  // frames from a cut frame.
  if (auto st = conn.ReadFull(head, 4); !st) return base::Fail(st.error());
  uint32_t word = GetUint32(head);
  Frame f;
  f.full_duplex = (word & kFullDuplexMarker) != 0;
  if (f.full_duplex) {
    if (auto st = conn.ReadFull(head, 4); !st) {
      if (st.error().Is(base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
      return base::Fail(st.error());
    }
    f.id = GetUint32(head);
  }
  size_t n = word & ~kFullDuplexMarker;
  // Checked before the resize, so the peer's length word can't force a huge allocation.
  if (n > max_payload) {
    return base::Fail("vantu frame of " + std::to_string(n) + " bytes exceeds the limit of " +
                      std::to_string(max_payload) + " bytes");
  }
  f.payload.resize(n);
  if (n > 0) {
    if (auto st = conn.ReadFull(f.payload.data(), n); !st) {
      if (st.error().Is(base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
      return base::Fail(st.error());
    }
  }
  return f;
}

}  // namespace vantuclient::transport
