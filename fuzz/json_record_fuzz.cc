// The JSON record decoder over client bodies: a record that decodes and encodes must decode from
// its own encoding to a record with the same encoding.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzRecord r;
  if (!base::DecodeJson(fuzz::AsText(data, size), r)) return 0;
  base::Result<std::string> once = base::EncodeJson(r);
  if (!once) return 0;
  fuzz::FuzzRecord back;
  FUZZ_CHECK(base::DecodeJson(*once, back).has_value());
  base::Result<std::string> twice = base::EncodeJson(back);
  FUZZ_CHECK(twice.has_value() && *twice == *once);
  return 0;
}
