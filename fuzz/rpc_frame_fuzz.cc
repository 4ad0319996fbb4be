// The RPC frame reader over a stream of peer bytes: frames are read one after another (the first
// input byte picks how many bytes each read hands out) until the stream fails; every decoded
// frame must encode again and read back to the same bytes.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/message.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/stream.h"

namespace {

// Small enough that a fuzzer's declared lengths hit the bound, large enough for real frames.
constexpr uint32_t kMaxFrame = 1 << 20;

std::string Reencode(pelmar::protocol::tcp::TCPProtocol& protocol, const pelmar::Message& m) {
  std::string buf;
  FUZZ_CHECK(protocol.EncodeMessage(m, buf).has_value());
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = (pelmar::codec::proto::Init(), true);
  (void)init;
  if (size == 0) return 0;
  static pelmar::protocol::tcp::TCPProtocol protocol(kMaxFrame);
  const size_t chunk = data[0] < 16 ? data[0] + 1 : std::numeric_limits<size_t>::max();
  pelmar::StringReader r(std::string(fuzz::AsText(data + 1, size - 1)), chunk);
  for (;;) {
    base::Result<std::unique_ptr<pelmar::Message>> m = protocol.DecodeMessage(r);
    if (!m) break;
    std::string once = Reencode(protocol, **m);
    pelmar::StringReader again(once);
    base::Result<std::unique_ptr<pelmar::Message>> back = protocol.DecodeMessage(again);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(Reencode(protocol, **back) == once);
    pelmar::PutMessage(std::move(*back));
    pelmar::PutMessage(std::move(*m));
  }
  return 0;
}
