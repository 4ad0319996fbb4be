// The shared text, Base64, file and scope helpers of base.
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/file.h"
#include "base/scope_guard.h"

namespace {

// INT64_MIN has its own row because its magnitude, 9223372036854775808, is one more than
// INT64_MAX: reading the digits as a positive number and negating at the end would overflow on it.
TEST(Strings, ParseInt64TakesOnlyTheWholeText) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
    // Rows that leave this out get kRefused, so "+1" stands in the table twice: std::nullopt by
    // default and 1 with kAllowed.
    base::PlusSign plus = base::PlusSign::kRefused;
  } cases[] = {
      {"0", 0},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      // Where the caller allows a leading '+', and only one sign.
      {"+1", 1, base::PlusSign::kAllowed},
      {"+9223372036854775807", INT64_MAX, base::PlusSign::kAllowed},
      {"-7", -7, base::PlusSign::kAllowed},
      {"+", std::nullopt, base::PlusSign::kAllowed},
      {"+-1", std::nullopt, base::PlusSign::kAllowed},
      {"++1", std::nullopt, base::PlusSign::kAllowed},
      {" +1", std::nullopt, base::PlusSign::kAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::ParseInt64(c.text, c.plus), c.want);
  }
}

TEST(Strings, LowerCasing) {
  // The last two bytes are the UTF-8 form of a capital E with acute accent. They must come back
  // unchanged, since folding covers ASCII letters and nothing above them.
  EXPECT_EQ(base::AsciiLower("MiXeD-09_\xC3\x89"), "mixed-09_\xC3\x89");
  EXPECT_EQ(base::LowerFirst("Connection Refused"), "connection Refused");
  EXPECT_EQ(base::LowerFirst(""), "");
  EXPECT_EQ(base::ErrnoText(ENOENT), "no such file or directory");
}

TEST(Base64, StrictDecodingRefusesWhatTheLenientOneRepairs) {
  // The explicit length keeps the zero byte, at which a plain C string would end. The 24 bits
  // split into 111111 110000 000000 000001, that is 63, 48, 0 and 1, which gives "/wAB".
  const std::string bytes("\xff\x00\x01", 3);
  EXPECT_EQ(base::Base64Encode(bytes), "/wAB");
  EXPECT_EQ(base::Base64DecodeStrict("/wAB"), bytes);
  EXPECT_EQ(base::Base64DecodeStrict("YWI="), "ab");
  EXPECT_EQ(base::Base64Decode("YWI"), "ab");
  EXPECT_EQ(base::Base64DecodeStrict("YWI"), std::nullopt);
  EXPECT_EQ(base::Base64DecodeStrict("Y=WI"), std::nullopt);
  EXPECT_EQ(base::Base64DecodeStrict("YW*="), std::nullopt);
}

TEST(File, ReadFileNamesThePathAndTellsOpenFailuresApart) {
  base::Result<std::string> missing = base::ReadFile("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/file: no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::ErrCannotOpen()));

  // A directory can be opened for reading and fails at the read itself, so this error must not
  // count as ErrCannotOpen.
  base::Result<std::string> dir = base::ReadFile("/");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "read /: is a directory");
  EXPECT_FALSE(dir.error().Is(base::ErrCannotOpen()));
}

TEST(ScopeGuard, RunsOnReturnAndOnThrow) {
  int runs = 0;
  {
    base::ScopeGuard g([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    // Unwinding destroys the guard before the handler is entered, so the second run is counted by
    // the time the try block is left.
    base::ScopeGuard g([&] { ++runs; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
