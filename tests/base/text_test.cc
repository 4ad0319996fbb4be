// Default text forms and printf verbs, checked against the exact texts the service writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/sprintf.h"
#include "base/utf8.h"
#include "base/value.h"

namespace base {
namespace {

TEST(Text, DefaultForms) {
  // Keys go in as b before a, and below as 10 before 9, while the expected texts are sorted. The
  // numbers must be compared as numbers: as texts, "10" would come before "9".
  Map m;
  m[Value("b")] = Value(2);
  m[Value("a")] = Value(List{Value(1), Value("x")});
  Map ints;
  ints[Value(10)] = Value("ten");
  ints[Value(9)] = Value("nine");
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(-42), "-42"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value("text"), "text"},
      {Value(List{}), "[]"},
      {Value(List{Value("a"), Value(), Value(3)}), "[a <nil> 3]"},
      {Value(m), "map[a:[1 x] b:2]"},
      {Value(ints), "map[9:nine 10:ten]"},
      {Value(Map{}), "map[]"},
      {Value(Bytes{"hi"}), "[104 105]"},
      {Value(Struct{{"Name", Value("x")}, {"Age", Value(3)}}), "{x 3}"},
      {Value(Error("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.v), c.want);
  // With the second argument set, the same struct is written with its field names, which the row
  // above leaves out.
  EXPECT_EQ(Text(Value(Struct{{"Name", Value("x")}, {"Age", Value(3)}}), true), "{Name:x Age:3}");
}

// The form depends on the decimal exponent. 123456 has exponent 5 and stays plain, 1e6 has 6 and
// switches; at the small end 0.0001 stays plain and 0.00001 switches. The exponent has a sign and
// at least two digits, as in 1e-05.
TEST(Text, FloatsShortestWithExponentFromSixDigits) {
  struct Case {
    double f;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {3.0e9, "3e+09"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatText(c.f), c.want) << c.f;
}

// A blank goes between two neighbours when neither is a text. In "count", 3, 4 the first pair has
// a text and is joined directly, the second has none, which gives "count3 4". An Error does not
// count as a text, so two of them are separated.
TEST(Text, OperandsJoinWithBlankOnlyBetweenNonTexts) {
  EXPECT_EQ(JoinOperands({Value("mysql err:"), Value("refused")}), "mysql err:refused");
  EXPECT_EQ(JoinOperands({Value("count"), Value(3), Value(4)}), "count3 4");
  EXPECT_EQ(JoinOperands({Value("err:"), Value(Error("x"))}), "err:x");
  EXPECT_EQ(JoinOperands({Value(Error("a")), Value(Error("b"))}), "a b");
  EXPECT_EQ(JoinOperands({Value(1), Value("a"), Value(2)}), "1a2");
  EXPECT_EQ(JoinOperands({}), "");
}

TEST(Sprintf, Verbs) {
  // Width and precision count characters, not bytes: the two Chinese characters take six bytes,
  // yet %3s adds one blank. A sign is part of the width, so -42 with %05d becomes "-0042", and
  // -3.142 with %8.3f gets two blanks. Zeros go between sign and digits.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%s-%d", "a", 5), "a-5"},
      {Sprintf("%v %v %v", 1, "x", 2.5), "1 x 2.5"},
      {Sprintf("%+v", Value(Struct{{"Code", Value(1)}, {"Msg", Value("ok")}})), "{Code:1 Msg:ok}"},
      {Sprintf("%v", Value(Struct{{"Code", Value(1)}, {"Msg", Value("ok")}})), "{1 ok}"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", "中文"), "\"中文\""},
      {Sprintf("%q", "a\u2028b\u2029"), "\"a\\u2028b\\u2029\""},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%08x", 0xbeef), "0000beef"},
      {Sprintf("%05x", 255), "000ff"},
      {Sprintf("%05d", 42), "00042"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%07d", 1234), "0001234"},
      {Sprintf("%02d", 5), "05"},
      {Sprintf("%04d-%02d-%02d", 2026, 12, 19), "2026-12-19"},
      {Sprintf("%010d", 12345), "0000012345"},
      {Sprintf("%-26s|", "2026/12/19 10:20:30"), "2026/12/19 10:20:30       |"},
      {Sprintf("%6s|", "ab"), "    ab|"},
      {Sprintf("%-4d|", 7), "7   |"},
      {Sprintf("%3s|", "中文"), " 中文|"},
      {Sprintf("%.2s", "中文字"), "中文"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%f", 1.5), "1.500000"},
      {Sprintf("%8.3f|", -3.14159), "  -3.142|"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%c", 0x4e2d), "中"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%v", Value()), "<nil>"},
      {Sprintf("%s", Value(Error("bad"))), "bad"},
      {Sprintf("%v", List{Value(1), Value(2)}), "[1 2]"},
      {Sprintf("%d", List{Value(1), Value(2)}), "[1 2]"},
      {Sprintf("%s", List{Value("a"), Value("b")}), "[a b]"},
      {Sprintf("%+d", 3), "+3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A wrong format still gives a readable text: the verb that did not fit, with the operand's type
// and value. Operands left over are listed at the end, and the parts of the format that did fit
// are written as usual.
TEST(Sprintf, MismatchesAreWrittenNotThrown) {
  EXPECT_EQ(Sprintf("%d", "hi"), "%!d(string=hi)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%d %s", 1), "1 %!s(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)");
  EXPECT_EQ(Sprintf("100%"), "100%!(NOVERB)");
  // An empty value has no type name to show, so it stands alone in the brackets. With %v the same
  // value is no mismatch and gives plain "<nil>".
  EXPECT_EQ(Sprintf("%s", Value()), "%!s(<nil>)");
  EXPECT_EQ(Sprintf("%z", 1), "%!z(int=1)");
}

TEST(Utf8, InvalidBytesCountAsOneCharacter) {
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("中文"), 2u);
  // The literal is split because b is a hex digit: written in one piece, the escape would take it
  // in as \xffb.
  EXPECT_EQ(RuneCount("a\xff"
                      "b"),
            3u);
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);  // a cut-off character: each byte counts
  // The three bytes carry the bits 0100, 111000 and 101101, which join to 0x4e2d; the length tells
  // the caller how far to advance.
  auto [r, len] = DecodeRune("\xe4\xb8\xad");
  EXPECT_EQ(r, 0x4e2du);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(DecodeRune("\xc0\x80").first, kRuneError);  // overlong form
}

TEST(Utf8, ValidUTF8RefusesEveryMalformedSequence) {
  // The fourth text is U+FFFD, properly encoded. It must pass, even though decoders often use that
  // character to stand for broken input.
  for (const char* ok : {"", "abc", "中文", "\xef\xbf\xbd", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(ValidUTF8(ok)) << ok;
  }
  // In order: a byte that no UTF-8 text contains, a character cut short, an overlong form of
  // U+0000, the surrogate U+D800, and U+110000, one past the last code point.
  for (const char* bad : {"a\xff", "\xe4\xb8", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << testing::PrintToString(std::string(bad));
  }
}

}  // namespace
}  // namespace base
