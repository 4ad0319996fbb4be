/*
 * Checks the writer and the reader of PHP's serialized text against tables of fixed texts, and
 * then against each other. Fixed texts come first because a round trip alone would not notice a
 * mistake made the same way in both directions. The two sides handle keys differently: the reader
 * gives array keys as texts, and the writer turns texts that look like integers back into
 * integers, which is what lets a stored row survive reading and writing unchanged.
 */
#include "platform/phpserialize/phpserialize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "base/json.h"

namespace platform::phpserialize {
namespace {

using base::List;
using base::Map;
using base::Value;

TEST(PhpSerialize, WritesKnownTexts) {
  struct Case {
    // Keys are written sorted, integers by value and then texts, whatever the order they were
    // given in: b, 2, a, -1 comes out as -1, 2, a, b.
    Value in;
    // Text lengths count bytes, not characters: "中" is 3 in UTF-8. Nothing inside a text is
    // escaped, so a"b; is written as it stands with length 4.
    const char* out;
  } cases[] = {
      {Value(std::map<int64_t, int64_t>{}), "a:0:{}"},
      {Value(List{}), "a:0:{}"},
      {Value(std::map<int64_t, int64_t>{{292, 4000}, {15, 1000}, {289, 6}}),
       "a:3:{i:15;i:1000;i:289;i:6;i:292;i:4000;}"},
      {Value(Map{{Value("prop"), Value(std::map<int64_t, int64_t>{{15, 100}})}}),
       R"(a:1:{s:4:"prop";a:1:{i:15;i:100;}})"},
      {Value(Map{{Value("friend_group_1"), Value("a\"b;")}}),
       R"(a:1:{s:14:"friend_group_1";s:4:"a"b;";})"},
      {Value(Map{{Value("b"), Value(1)},
                 {Value(uint64_t{2}), Value(2)},
                 {Value("a"), Value(3)},
                 {Value(-1), Value(4)}}),
       R"(a:4:{i:-1;i:4;i:2;i:2;s:1:"a";i:3;s:1:"b";i:1;})"},
      {Value(List{Value("中"), Value(0.5), Value(true), Value(), Value(100.0)}),
       R"(a:5:{i:0;s:3:"中";i:1;d:0.5;i:2;b:1;i:3;N;i:4;d:100;})"},
  };
  for (const auto& c : cases) {
    auto out = Serialize(c.in);
    ASSERT_TRUE(out) << c.out << ": " << out.error().Text();
    EXPECT_EQ(*out, c.out);
  }
  // An item map written straight from the map is what serializing its value gives.
  for (const std::map<int64_t, int64_t>& m :
       {std::map<int64_t, int64_t>{},
        {{292, 4000}, {15, 1000}, {289, 6}},
        {{-5, -1}, {0, 0}, {INT64_MIN, INT64_MAX}}}) {
    // If Serialize fails, "?" takes the place of its text, so the comparison fails instead of
    // reading a missing value.
    EXPECT_EQ(SerializeIntegerMap(m), Serialize(Value(m)).value_or("?"));
  }
  EXPECT_EQ(SerializeIntegerMap({{292, 4000}, {15, 1000}}), "a:2:{i:15;i:1000;i:292;i:4000;}");
  // Refused, not converted, although PHP itself would turn a key of true into 1.
  EXPECT_FALSE(Serialize(Value(Map{{Value(true), Value(1)}})));
  EXPECT_FALSE(Serialize(Value(base::Struct{{"A", Value(1)}})));
  // 2^63 is one more than the largest signed 64-bit integer, so it has no i: form.
  EXPECT_FALSE(Serialize(Value(uint64_t{1} << 63)));
}

TEST(PhpSerialize, TextKeysThatPhpHoldsAsIntegersAreWrittenAsIntegers) {
  struct Case {
    // PHP makes a text key an integer only if it is the plain decimal form of a signed 64-bit
    // number. A leading zero, a plus sign, a space or "-0" keeps it a text, and so does a value
    // one past either limit.
    const char* key;
    const char* out;
  } cases[] = {
      {"15", "i:15;"},
      {"0", "i:0;"},
      {"-5", "i:-5;"},
      {"9223372036854775807", "i:9223372036854775807;"},
      {"-9223372036854775808", "i:-9223372036854775808;"},
      {"015", R"(s:3:"015";)"},
      {"-0", R"(s:2:"-0";)"},
      {"00", R"(s:2:"00";)"},
      {"+5", R"(s:2:"+5";)"},
      {"1.5", R"(s:3:"1.5";)"},
      {" 5", R"(s:2:" 5";)"},
      {"-", R"(s:1:"-";)"},
      {"", R"(s:0:"";)"},
      {"9223372036854775808", R"(s:19:"9223372036854775808";)"},
      {"-9223372036854775809", R"(s:20:"-9223372036854775809";)"},
  };
  for (const auto& c : cases) {
    auto out = Serialize(Value(Map{{Value(c.key), Value(1)}}));
    ASSERT_TRUE(out) << c.key;
    EXPECT_EQ(*out, std::string("a:1:{") + c.out + "i:1;}") << c.key;
  }
  // An item map read from an order row and written back is the same text, integer keys sorted
  // by value among the others.
  const char* row = R"(a:3:{i:9;i:1;i:15;i:1000;s:1:"x";i:2;})";
  // The keys are the texts "9" and "15" after reading. Sorted as texts, 15 would come before 9;
  // only because the writer takes them as integers first does the row come out the same.
  auto read = Unserialize(row);
  ASSERT_TRUE(read);
  EXPECT_EQ(*Serialize(*read), row);
}

TEST(PhpSerialize, ReadsListsMapsAndScalars) {
  struct Case {
    // An array is read as a list only if its keys are 0, 1, 2 and so on in that order. The keys 1,
    // 0 make a map even though both numbers are there; an empty array is a list.
    const char* in;
    const char* text;  // default text form of the value read
    // The integer key 7 and the text key "7" are one key after reading, and the later value
    // replaces the earlier: map[7:2].
    Value::Kind kind;
  } cases[] = {
      {"a:0:{}", "[]", Value::Kind::kList},
      {R"(a:2:{i:0;s:1:"a";i:1;i:2;})", "[a 2]", Value::Kind::kList},
      {"a:2:{i:1;i:5;i:0;i:6;}", "map[0:6 1:5]", Value::Kind::kMap},
      {"a:2:{i:1;i:5;i:2;i:6;}", "map[1:5 2:6]", Value::Kind::kMap},
      {"a:2:{i:15;i:1000;i:17;i:-5;}", "map[15:1000 17:-5]", Value::Kind::kMap},
      {R"(a:1:{s:4:"prop";a:1:{i:15;i:100;}})", "map[prop:map[15:100]]", Value::Kind::kMap},
      {R"(a:2:{i:7;i:1;s:1:"7";i:2;})", "map[7:2]", Value::Kind::kMap},
      {R"(s:4:"a";b";)", "a\";b", Value::Kind::kString},
      {"d:-1.5;", "-1.5", Value::Kind::kFloat},
      {"d:INF;", "+Inf", Value::Kind::kFloat},
      {"i:+7;", "7", Value::Kind::kInt},
      {"b:0;", "false", Value::Kind::kBool},
      {"N;", "<nil>", Value::Kind::kNil},
  };
  for (const auto& c : cases) {
    // A text's end is found by its length, so the quote and semicolon inside s:4:"a";b"; belong to
    // the value.
    auto v = Unserialize(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    EXPECT_EQ(base::Text(*v), c.text) << c.in;
    EXPECT_EQ(v->kind(), c.kind) << c.in;
  }
  // Keys are texts; values keep their PHP kind, so an amount written as text is no integer.
  auto props = Unserialize(R"(a:3:{i:15;i:100;i:17;s:2:"20";i:19;d:1;})");
  ASSERT_TRUE(props);
  EXPECT_EQ(props->Find("15")->kind(), Value::Kind::kInt);
  EXPECT_EQ(props->Find("17")->kind(), Value::Kind::kString);
  EXPECT_EQ(props->Find("19")->kind(), Value::Kind::kFloat);
  // JSON shows the float 1 just like an integer, which is why the kinds are checked separately
  // above.
  EXPECT_EQ(*base::EncodeJson(*props), R"({"15":100,"17":"20","19":1})");

  // What the writer makes, the reader gives back.
  Value nested(Map{{Value("prop"), Value(std::map<int64_t, int64_t>{{15, 100}, {401, 7}})}});
  // The original has integer keys and the value read back has text keys, so the two are compared
  // by their text form, which prints both alike.
  auto back = Unserialize(*Serialize(nested));
  ASSERT_TRUE(back);
  EXPECT_EQ(base::Text(*back), "map[prop:map[15:100 401:7]]");
}

TEST(PhpSerialize, RefusesBadTexts) {
  struct Case {
    std::string in;
    // Offsets count bytes from 0 and point at the place where reading stopped making sense: in
    // s:3:"abcd"; the closing quote is due at 8, where the d stands. An integer that is too large
    // is reported at its first digit, as a malformed one is.
    const char* error;  // exact text, or nullptr for any error
  } cases[] = {
      {"", "phpserialize: unexpected end of input at offset 0"},
      {"a:1:{i:15;i:1000;", "phpserialize: unexpected end of input at offset 17"},
      {R"(s:10:"abc";)", "phpserialize: invalid text length at offset 5"},
      {R"(s:3:"abcd";)", "phpserialize: expected \"\\\"\" at offset 8"},
      {"a:99999999:{}", "phpserialize: invalid array length at offset 11"},
      {"i:1x;", "phpserialize: invalid integer at offset 2"},
      {"i:99999999999999999999;", "phpserialize: invalid integer at offset 2"},
      {"b:2;", "phpserialize: invalid flag at offset 4"},
      {R"(O:8:"stdClass":0:{})", "phpserialize: unsupported type \"O\" at offset 0"},
      {"a:1:{i:0;i:1;}x", "phpserialize: unexpected data at offset 14"},
      {"a:1:{d:0;i:1;}", "phpserialize: invalid array key at offset 5"},
      {"d:abc;", "phpserialize: invalid float at offset 2"},
      {"x", nullptr},
  };
  for (const auto& c : cases) {
    auto v = Unserialize(c.in);
    ASSERT_FALSE(v) << c.in;
    if (c.error) {
      EXPECT_EQ(v.error().Text(), c.error) << c.in;
    }
  }
  // 600 nested arrays, each properly closed, so the depth is the only thing left to refuse.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "a:1:{i:0;";
  deep += "N;";
  for (int i = 0; i < 600; ++i) deep += "}";
  EXPECT_FALSE(Unserialize(deep));
}

}  // namespace
}  // namespace platform::phpserialize
