/*
 * Pins the results of the string, number, JSON and path helpers from utils.h, largely through
 * tables of input and expected output. The ExePaths fixture works on process-wide state: its tests
 * replace the program name that relative file names are resolved against, and one of them also
 * rewrites PATH. TearDown drops the name override, while PATH is put back inside the test that
 * changes it.
 */
#include "common/utils/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace common::utils {
namespace {

TEST(Utils, Md5AndBase64) {
  EXPECT_EQ(Md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  // The length is explicit because a C string would end at the NUL. Bits ff 00 split into 63, 48
  // and 0, hence "/wA" and one pad.
  EXPECT_EQ(Base64Encode(std::string("\xff\x00", 2)), "/wA=");

  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"YWI", "ab"},   // length 3: one "=" restored
      {"YQ", "a"},     // length 2: "==" restored
      {"YWI=", "ab"},  // already padded
      {"YWJj", "abc"},
      {"YWJjZGVm", "abcdef"},
      {"YWJj*GVm", "abc"},  // invalid character in the second group
      {"YW\nJj", "abc"},    // line feeds are skipped
      {"", ""},
      {"Y", ""},  // a lone character decodes to nothing
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in), c.want) << c.in;
}

TEST(Utils, AtoiIsStrictWithDefault) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"4 2", -1},
      {"4.0", -1},
      {"0x10", -1},
      {"", -1},
      {" 1", -1},
      {"1_000", -1},
      {"-", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", -1},
      {"99999999999999999999", -1},
  };
  // With -1 as the default, "4.0" giving -1 shows that the text is refused as a whole and not read
  // up to the dot. One past INT64_MAX is refused too, not clamped.
  for (const auto& c : cases) EXPECT_EQ(Atoi(c.in, {-1}), c.want) << c.in;
  EXPECT_EQ(Atoi("x"), 0);
  EXPECT_EQ(Atoi("x", {5, 6}), 5) << "only the first default counts";
  EXPECT_EQ(Atoi64("12", {3}), 12);
  // A minus sign wraps modulo 2^64, so -1 becomes the largest unsigned value.
  EXPECT_EQ(AtoUi("-1"), 18446744073709551615u);
  EXPECT_EQ(AtoUi("nope"), 0u);
  EXPECT_EQ(Itoa(-15), "-15");
  EXPECT_EQ(Ui64toA(18446744073709551615u), "18446744073709551615");
}

TEST(Utils, RangeAndSubstr) {
  EXPECT_EQ(Range(2, 5), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_TRUE(Range(3, 3).empty());
  EXPECT_TRUE(Range(5, 2).empty());

  EXPECT_EQ(Substr("abcdef", 1), "bcdef");
  EXPECT_EQ(Substr("abcdef", -2), "ef");
  EXPECT_EQ(Substr("abcdef", 1, 3), "bcd");
  // A negative length counts back from the start: 4 and -2 give positions 2 and 3. From start 0 it
  // counts back from the end instead, and from start 1 a length of -5 stops at the beginning,
  // leaving "a".
  EXPECT_EQ(Substr("abcdef", 4, -2), "cd");
  EXPECT_EQ(Substr("abcdef", 0, -2), "ef");
  EXPECT_EQ(Substr("abcdef", 7), "");
  EXPECT_EQ(Substr("abcdef", 6), "");
  EXPECT_EQ(Substr("abcdef", -10), "abcdef");
  EXPECT_EQ(Substr("abcdef", 2, 100), "cdef");
  // Length 0 means no limit here, not an empty result.
  EXPECT_EQ(Substr("abcdef", 1, 0), "bcdef");
  EXPECT_EQ(Substr("abcdef", 1, 2, 3), "bcdef") << "two lengths: none counts";
  EXPECT_EQ(Substr("abcdef", 1, -5), "a");
  // Positions count characters: the second one sits at bytes 3 to 5. A byte that is not valid
  // UTF-8 counts as one character and is kept as it is.
  EXPECT_EQ(Substr("中文字", 1, 1), "文");
  EXPECT_EQ(Substr("a\xff"
                   "b",
                   1, 1),
            "\xff");
}

TEST(Utils, JsonDecode) {
  auto v = JsonDecodeWithError(R"({"a":1,"b":[true,null,"x"],"c":{"d":2.5}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(base::Text(*v), "map[a:1 b:[true <nil> x] c:map[d:2.5]]");
  EXPECT_EQ(v->Find("a")->kind(), base::Value::Kind::kFloat) << "numbers decode as floats";
  EXPECT_FALSE(JsonDecodeWithError("{bad"));
  // JsonDecode reports the failure on standard error, and the search below leaves open what
  // precedes the message.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(JsonDecode("{bad"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Json Decode[{bad] Error:"), std::string::npos) << err;
}

class ExePaths : public ::testing::Test {
 protected:
  void TearDown() override { SetArgv0ForTest(std::nullopt); }

  std::string MakeExe(const std::string& rel) {
    std::string path = dir_.File(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFile(path, "#!/bin/sh\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  testsupport::TempDir dir_;
};

TEST_F(ExePaths, NamesResolveBesideTheExecutable) {
  std::string exe = MakeExe("srv/pay/bin/paysvc");
  std::string bin = dir_.File("srv/pay/bin");
  testsupport::WriteFile(bin + "/goods.txt", "");
  std::filesystem::create_directories(bin + "/yamls");
  testsupport::WriteFile(bin + "/yamls/goods.yaml", "goods: 1\n");
  SetArgv0ForTest(exe);
  EXPECT_EQ(GetConfPath("yamls/goods.yaml"), bin + "/yamls/goods.yaml");
  // The name is joined to the executable's directory and then cleaned, so ".." leaves bin and the
  // doubled slash and "." vanish.
  EXPECT_EQ(GetFilePathBaseExe("../etc//x/./y"), dir_.File("srv/pay/etc/x/y"));
  EXPECT_EQ(GetFilePathBaseExe("/a"), bin + "/a") << "fewer than 3 bytes counts as relative";
  EXPECT_EQ(GetFilePathBaseExe("/abs/file"), "/abs/file");
  EXPECT_EQ(GetFilePathBaseExe("C:x"), "C:x");

  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadConfFile("yamls/goods.yaml"), "goods: 1\n");
  EXPECT_EQ(ReadConfFile("yamls/missing.yaml"), "");
  // The path is printed for the missing file as well, so the line does not mean that reading
  // succeeded.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "path: " + bin + "/yamls/goods.yaml\npath: " + bin + "/yamls/missing.yaml\n");
}

TEST_F(ExePaths, BareNameIsSearchedOnPathAndMissingMeansWorkingDirectory) {
  std::string exe = MakeExe("tools/paysvc");
  const char* old = std::getenv("PATH");
  // Copied at once, since the setenv below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  setenv("PATH", ("/nonexistent:" + dir_.File("tools")).c_str(), 1);
  SetArgv0ForTest("paysvc");
  EXPECT_EQ(GetFilePathBaseExe("yamls/a.yaml"), dir_.File("tools/yamls/a.yaml"));
  SetArgv0ForTest("no-such-program-here");
  EXPECT_EQ(GetFilePathBaseExe("yamls/a.yaml"), "yamls/a.yaml");
  EXPECT_EQ(GetConfPath("yamls/a.yaml"), "yamls/a.yaml");
  // Reached even after a failed check, because the EXPECT macros above do not leave the test.
  setenv("PATH", saved.c_str(), 1);
  SetArgv0ForTest("rel/dir/notexec");
  EXPECT_EQ(GetFilePathBaseExe("x"), "x") << "a path that names no executable gives no directory";
}

TEST(Utils, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},        {"./a", "a"},    {"a//b", "a/b"}, {"a/./b/", "a/b"}, {"a/../b", "b"},
      {"../a", "../a"}, {"/../a", "/a"}, {"/", "/"},      {"a/..", "."},     {"./../x/..", ".."},
  };
  // In "./../x/.." the "." drops out, the first ".." has nothing to cancel and stays, and x
  // cancels with the last "..", leaving "..".
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace common::utils
