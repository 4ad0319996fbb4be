// The RPC header decoder: any bytes either fail or decode to a header whose encoding decodes to
// the same header (the same encoding, the same text form).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "pelmar/codec/proto/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelmar::codec::proto::PBHeader h;
  if (!h.Unmarshal(fuzz::AsText(data, size))) return 0;
  base::Result<std::string> once = h.Marshal();
  FUZZ_CHECK(once.has_value());
  FUZZ_CHECK(once->size() == h.Size());
  pelmar::codec::proto::PBHeader back;
  FUZZ_CHECK(back.Unmarshal(*once).has_value());
  base::Result<std::string> twice = back.Marshal();
  FUZZ_CHECK(twice.has_value() && *twice == *once);
  FUZZ_CHECK(back.String() == h.String());
  return 0;
}
