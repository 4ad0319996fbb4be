// The Vantu frame reader over a connection that carries the peer's bytes: frames are read until
// the stream fails; a full-duplex frame must write again to the bytes it was read from.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/net/conn.h"
#include "vantuclient/transport/frame.h"

namespace {

namespace vt = vantuclient::transport;

// The input is written into the socket before it is read: it must fit the socket's buffer.
constexpr size_t kMaxInput = 64 << 10;
constexpr size_t kMaxPayload = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  int buffer = static_cast<int>(2 * kMaxInput);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  platform::net::Conn reader(fds[0]);
  {
    platform::net::Conn writer(fds[1]);
    FUZZ_CHECK(writer.WriteAll(fuzz::AsText(data, size)).has_value());
  }
  size_t offset = 0;
  for (;;) {
    base::Result<vt::Frame> f = vt::ReadFrame(reader, kMaxPayload);
    if (!f) break;
    const size_t length = (f->full_duplex ? vt::kFrameHeaderSize : 4) + f->payload.size();
    FUZZ_CHECK(f->payload.size() <= kMaxPayload && offset + length <= size);
    if (f->full_duplex) {
      FUZZ_CHECK(vt::EncodeFrame(f->id, f->payload) == fuzz::AsText(data + offset, length));
    }
    offset += length;
  }
  return 0;
}
