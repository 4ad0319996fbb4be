// The escaping and cutting of log values over arbitrary bytes: what the logger writes of a value
// is valid UTF-8 without control characters or line separators, never longer than its limit, and
// a cut keeps whole characters of the value and counts what it left out.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  const std::string escaped = base::Escaped(in);
  for (size_t i = 0; i < escaped.size();) {
    auto [r, len] = base::DecodeRune(std::string_view(escaped).substr(i));
    FUZZ_CHECK(!(r == base::kRuneError && len == 1));
    FUZZ_CHECK(r >= 0x20 && r != 0x7f && !(r >= 0x80 && r < 0xa0) && r != 0x2028 && r != 0x2029);
    i += len;
  }
  // A limit taken from the input: what is appended stays within it and ends on a character.
  const size_t limit = size == 0 ? 0 : data[0] % 64;
  std::string out = "x";
  const size_t taken = base::AppendEscaped(out, in, limit + 1);
  FUZZ_CHECK(out.size() <= limit + 1);
  FUZZ_CHECK(taken <= in.size());
  FUZZ_CHECK(out == "x" + base::Escaped(in.substr(0, taken)));

  const std::string cut = base::CutText(in, limit);
  if (in.size() <= limit) {
    FUZZ_CHECK(cut == in);
  } else {
    const size_t mark = cut.rfind("...(+");
    FUZZ_CHECK(mark != std::string::npos && mark <= limit);
    FUZZ_CHECK(in.substr(0, mark) == std::string_view(cut).substr(0, mark));
    FUZZ_CHECK(cut.substr(mark) == base::CutMark(in.size() - mark));
  }
  return 0;
}
