#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(QueryEscape, EscapesEverythingButUnreservedBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"pay app&x", "pay+app%26x"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a/b?c=d#e", "a%2Fb%3Fc%3Dd%23e"},
      {"[{\"namespaceName\":\"a\"}]", "%5B%7B%22namespaceName%22%3A%22a%22%7D%5D"},
      {"\xC3\xA9+%", "%C3%A9%2B%25"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
    // Unescaping the expected text must give the input back, so the cases check both directions.
    EXPECT_EQ(QueryUnescape(c.want).value(), c.in) << c.want;
  }
}

TEST(QueryEscape, UnescapeRefusesBadEscapesAndPathKeepsPlus) {
  // The error quotes just the faulty escape, even when the text ends inside it, as in %4.
  EXPECT_EQ(QueryUnescape("a%zz").error().Text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("a%4").error().Text(), "invalid URL escape \"%4\"");
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
}

TEST(ParseQuery, SplitsPairsAndSkipsBadOnes) {
  // Empty pairs and pairs with a broken name or value are skipped, but "c" gets an empty value and
  // "=e" an empty name.
  Values v = ParseQuery("a=1&a=2;b=x+y&c&=e&&bad=%zz&%zz=1&d=%41%42");
  Values want = {{"a", {"1", "2"}}, {"b", {"x y"}}, {"c", {""}}, {"", {"e"}}, {"d", {"AB"}}};
  EXPECT_EQ(v, want);
  EXPECT_EQ(FirstValue(v, "a"), "1");
  EXPECT_EQ(FirstValue(v, "zz"), std::nullopt);
}

TEST(EncodeForm, SortsNamesAndEscapes) {
  EXPECT_EQ(EncodeForm({{"b", {"2", "3"}}, {"a b", {"x&y"}}}), "a+b=x%26y&b=2&b=3");
  // One value per name: the same bytes.
  using One = std::map<std::string, std::string>;
  EXPECT_EQ(EncodeForm(One{{"b", "2"}, {"a b", "x&y"}, {"", ""}}), "=&a+b=x%26y&b=2");
  EXPECT_EQ(EncodeForm(One{}), "");
}

TEST(CanonicalHeaderKey, UpperCasesWordStarts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"VERIFY-HEADER", "Verify-Header"},
      {"x-real-ip", "X-Real-Ip"},       {"appid", "Appid"},
      {"bad name", "bad name"},         {"a--b", "A--B"},
  };
  // A name with a space is left unchanged.
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform::http
