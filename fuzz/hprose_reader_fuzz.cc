// The Hprose reader and the envelopes built on it, over a peer's bytes: the first input byte
// picks a bare value stream, a call envelope (what a server reads), a reply envelope (what a
// client reads) or a function list.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/hprose/envelope.h"
#include "platform/hprose/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hp = platform::hprose;
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      hp::Reader r(bytes);
      while (!r.AtEnd()) {
        const size_t before = r.Pos();
        if (!r.ReadValue()) break;
        FUZZ_CHECK(r.Pos() > before && r.Pos() <= bytes.size());
      }
      break;
    }
    case 1:
      (void)hp::DecodeCalls(bytes);
      break;
    case 2:
      (void)hp::DecodeReply(bytes);
      break;
    default:
      (void)hp::DecodeFunctionList(bytes);
      break;
  }
  return 0;
}
