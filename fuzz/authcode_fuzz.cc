// The auth-code decoder over client tokens, with the default key and with a key and key-prefix
// length taken from the input; a text encoded with a key must decode back with it.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utils/authcode.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cu = common::utils;
  const std::string_view in = fuzz::AsText(data, size);
  (void)cu::Authcode(in);
  if (size < 2) return 0;
  // Byte 0: the key-prefix length (-8..40, beyond the accepted range on both sides); then the
  // key up to the first NUL, the token after it.
  const int prefix = static_cast<int>(data[0] % 49) - 8;
  const std::string_view rest = in.substr(1);
  const size_t cut = rest.find('\0');
  const std::string key(rest.substr(0, cut));
  const std::string_view token = cut == std::string_view::npos ? "" : rest.substr(cut + 1);
  (void)cu::Authcode(token, false, key, 0, prefix);
  const std::string sealed = cu::Authcode(token, true, key, 0, prefix);
  FUZZ_CHECK(cu::Authcode(sealed, false, key, 0, prefix) == token);
  return 0;
}
