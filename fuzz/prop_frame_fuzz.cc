// The prop frame reader with the reassembly of split messages: frames are read from the peer's
// bytes until the stream fails. Every whole message must send again (packed, split when large)
// and read back with the same id, route and body.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "ziruvar/prop/codec.h"

namespace {

namespace prop = ziruvar::prop;

// Bounds what one input may make the reassembly and the inflation hold.
constexpr uint32_t kMaxMessage = 1 << 20;

void CheckResend(const prop::Message& got) {
  prop::Message copy = got;
  copy.UnFilled();
  std::string wire;
  prop::Encode(copy, wire);
  prop::StringStreamReader r(wire);
  prop::subMsgBuffer state(kMaxMessage);
  std::optional<prop::Message> back;
  while (!back) {
    base::Result<std::optional<prop::Message>> m = prop::Decode(r, state);
    FUZZ_CHECK(m.has_value());
    back = std::move(*m);
  }
  FUZZ_CHECK(back->GetMessageID() == got.GetMessageID());
  FUZZ_CHECK(back->GetRoute() == got.GetRoute());
  FUZZ_CHECK(back->GetBody() == got.GetBody());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prop::StringStreamReader r(fuzz::AsText(data, size));
  prop::subMsgBuffer state(kMaxMessage);
  for (;;) {
    const size_t before = r.Remaining();
    base::Result<std::optional<prop::Message>> m = prop::Decode(r, state);
    if (!m) break;
    FUZZ_CHECK(r.Remaining() < before);
    if (*m) {
      FUZZ_CHECK((*m)->GetBody().size() <= kMaxMessage);
      CheckResend(**m);
    }
  }
  return 0;
}
