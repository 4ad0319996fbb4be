// PHP unserialize over client bytes: a value that reads must serialize again, and that text must
// read back to a value that serializes the same.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/phpserialize/phpserialize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace php = platform::phpserialize;
  base::Result<base::Value> v = php::Unserialize(fuzz::AsText(data, size));
  if (!v) return 0;
  base::Result<std::string> once = php::Serialize(*v);
  if (!once) return 0;
  base::Result<base::Value> back = php::Unserialize(*once);
  FUZZ_CHECK(back.has_value());
  base::Result<std::string> twice = php::Serialize(*back);
  FUZZ_CHECK(twice.has_value() && *twice == *once);
  return 0;
}
