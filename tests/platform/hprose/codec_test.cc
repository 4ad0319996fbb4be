// Values in and out of the Hprose 2.0 byte form: the golden bytes both ways, the reference and
// class tables, and malformed input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/hprose/envelope.h"
#include "platform/hprose/reader.h"
#include "platform/hprose/writer.h"

namespace platform::hprose {
namespace {

// A new Writer for each call starts with empty reference and class tables, so slot numbers in the
// expected bytes count from 0.
std::string Encode(const Value& v) {
  std::string out;
  Writer(out).Write(v);
  return out;
}

// Reads one value and then insists on the end of the data. Without that check "i5;7" would pass as
// 5, and input with extra bytes could not be told from a well-formed value.
base::Result<Value> Decode(std::string_view data, ReaderOptions options = {}) {
  Reader r(data, options);
  auto v = r.ReadValue();
  if (v && !r.AtEnd()) return base::Fail(r.ErrorHere("trailing data"));
  return v;
}

DateTime Date(int y, int mo, int d, bool utc) {
  DateTime t;
  t.form = DateTime::Form::kDate;
  t.year = y, t.month = mo, t.day = d, t.utc = utc;
  return t;
}

DateTime Time(int h, int mi, int s, int nanos, bool utc) {
  DateTime t;
  t.form = DateTime::Form::kTime;
  t.hour = h, t.minute = mi, t.second = s, t.nanos = nanos, t.utc = utc;
  return t;
}

// Starts from a copy of the time, so the UTC flag comes from time and the one in date is ignored.
DateTime Stamp(DateTime date, DateTime time) {
  DateTime t = time;
  t.form = DateTime::Form::kDateTime;
  t.year = date.year, t.month = date.month, t.day = date.day;
  return t;
}

// One value and its exact bytes, checked in both directions. Only forms that the writer itself
// chooses fit here; other spellings that the reader accepts belong in DecodeCase.
struct Golden {
  const char* what;
  Value value;
  std::string bytes;
};

// Writer output, and what readers make of exactly those bytes.
TEST(HproseCodec, GoldenValuesBothWays) {
  const double inf = std::numeric_limits<double>::infinity();
  // A number from 0 to 9 is a bare digit, 10 gets the 'i' form, and anything beyond 32 signed bits
  // the 'l' form. Text length counts UTF-16 units, not bytes: "a" plus U+1F600 is 1 + 2 = 3 units
  // in 5 bytes. One unit alone is written after 'u' without length or quotes, and empty text is
  // 'e'. Fractions of a second take 3, 6 or 9 digits, the fewest that hold the value.
  const std::vector<Golden> cases = {
      {"int 5", Value(5), "5"},
      {"int 0", Value(0), "0"},
      {"int 10", Value(10), "i10;"},
      {"int 123", Value(123), "i123;"},
      {"int -1", Value(-1), "i-1;"},
      {"int32 min", Value(INT32_MIN), "i-2147483648;"},
      {"int32 max", Value(INT32_MAX), "i2147483647;"},
      {"above int32", Value(int64_t{2147483648}), "l2147483648;"},
      {"int64 max", Value(INT64_MAX), "l9223372036854775807;"},
      {"uint64 max", Value(UINT64_MAX), "l18446744073709551615;"},
      {"small uint", Value(uint64_t{7}), "7"},
      {"double 1.5", Value(1.5), "d1.5;"},
      {"double 1", Value(1.0), "d1;"},
      {"double 1e21", Value(1e21), "d1e+21;"},
      {"double 1e-5", Value(1e-5), "d1e-05;"},
      {"NaN", Value(std::nan("")), "N"},
      {"+Inf", Value(inf), "I+"},
      {"-Inf", Value(-inf), "I-"},
      {"true", Value(true), "t"},
      {"false", Value(false), "f"},
      {"null", Value(), "n"},
      {"abc", Value("abc"), "s3\"abc\""},
      {"a + U+1F600", Value("a\xF0\x9F\x98\x80"), "s3\"a\xF0\x9F\x98\x80\""},
      {"empty text", Value(""), "e"},
      {"one ASCII unit", Value("A"), "uA"},
      {"one two-byte unit", Value("\xC2\xBD"), "u\xC2\xBD"},
      {"map {a:1}", Value(Map{{"a", 1}}), "m1{ua1}"},
      {"list [1,2]", Value(List{1, 2}), "a2{12}"},
      {"empty list", Value(List{}), "a{}"},
      {"empty map", Value(Map{}), "m{}"},
      {"empty bytes", Value(Bytes{""}), "b\"\""},
      {"bytes with quote", Value(Bytes{std::string("\x00\"\xFF", 3)}),
       std::string("b3\"\x00\"\xFF\"", 7)},
      {"guid", Value(Guid{"a4f3b2c1-0d9e-4f8a-b7c6-5e4d3c2b1a09"}),
       "g{a4f3b2c1-0d9e-4f8a-b7c6-5e4d3c2b1a09}"},
      {"date local", Value(Date(2012, 12, 29, false)), "D20121229;"},
      {"date UTC", Value(Date(2012, 12, 25, true)), "D20121225Z"},
      {"time local", Value(Time(3, 21, 59, 0, false)), "T032159;"},
      {"time millis UTC", Value(Time(18, 23, 43, 654000000, true)), "T182343.654Z"},
      {"datetime UTC", Value(Stamp(Date(2012, 12, 21, true), Time(15, 14, 35, 0, true))),
       "D20121221T151435Z"},
      {"datetime nanos",
       Value(Stamp(Date(2050, 12, 28, false), Time(13, 43, 59, 324543123, false))),
       "D20501228T134359.324543123;"},
      {"datetime micros", Value(Stamp(Date(2020, 1, 2, false), Time(3, 4, 5, 6000, false))),
       "D20200102T030405.000006;"},
  };
  for (const Golden& c : cases) {
    EXPECT_EQ(Encode(c.value), c.bytes) << c.what;
    auto back = Decode(c.bytes);
    ASSERT_TRUE(back) << c.what << ": " << back.error().Text();
    // In the NaN case this needs Value's equality to treat two NaNs as equal, which plain doubles
    // do not.
    EXPECT_TRUE(*back == c.value) << c.what;
  }
  // A text that is not UTF-8 travels as bytes, unchanged.
  EXPECT_EQ(Encode(Value("\xFF\xFE")), "b2\"\xFF\xFE\"");
  // Reading the bytes form as text gives the same two bytes back, so a text that is not UTF-8
  // survives the round trip.
  EXPECT_EQ(*Decode("b2\"\xFF\xFE\"")->ToText(), "\xFF\xFE");
}

TEST(HproseCodec, GoldenEnvelopesBothWays) {
  // A call is 'C', the name, the argument list and the end tag 'z'. With no arguments the list is
  // left out, as the next line shows.
  EXPECT_EQ(EncodeCall("hello", {"world"}), "Cs5\"hello\"a1{s5\"world\"}z");
  EXPECT_EQ(EncodeCall("ping", {}), "Cs4\"ping\"z");
  EXPECT_EQ(EncodeCall("sort", {Value(List{3, 1, 2})}, true), "Cs4\"sort\"a1{a3{312}}tz");
  // With by_ref an empty list is still written, so the 't' follows an argument list here too. The
  // name keeps its 's' form even at one character, where a text value would become "ua".
  EXPECT_EQ(EncodeCall("a", {}, true), "Cs1\"a\"a{}tz");
  EXPECT_EQ(EncodeReply({Reply::Result("ok")}), "Rs2\"ok\"z");
  EXPECT_EQ(EncodeReply({Reply::Error("boom")}), "Es4\"boom\"z");
  EXPECT_EQ(EncodeReply({Reply::Result(Value())}), "Rnz");
  // Several answers follow one another under a single end tag.
  EXPECT_EQ(EncodeReply({Reply::Result("Hello world!"), Reply::Result(3)}),
            "Rs12\"Hello world!\"R3z");
  EXPECT_EQ(EncodeFunctionList({"hello", "MD5"}), "Fa2{s5\"hello\"s3\"MD5\"}z");
  // The by-reference list starts a scope of its own: its first list is slot 0 again.
  Reply by_ref = Reply::Result(Value());
  by_ref.args = List{Value(List{1, 2, 3})};
  EXPECT_EQ(EncodeReply({by_ref}), "RnAa1{a3{123}}z");

  auto call = DecodeCalls("Cs5\"hello\"a1{s5\"world\"}z");
  ASSERT_TRUE(call) << call.error().Text();
  ASSERT_EQ(call->size(), 1u);
  EXPECT_EQ((*call)[0].name, "hello");
  EXPECT_TRUE(Value((*call)[0].args) == Value(List{"world"}));
  EXPECT_FALSE((*call)[0].by_ref);

  // Three calls share one end tag. The last has no argument list, which must decode as empty
  // arguments and not as an error.
  auto batch = DecodeCalls("Cs5\"hello\"a1{s5\"world\"}Cs3\"sum\"a3{012}Cs4\"ping\"z");
  ASSERT_TRUE(batch) << batch.error().Text();
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_TRUE(Value((*batch)[1].args) == Value(List{0, 1, 2}));
  EXPECT_EQ((*batch)[2].name, "ping");
  EXPECT_TRUE((*batch)[2].args.empty());

  // An end tag alone is a valid request that holds no calls.
  auto functions = DecodeCalls("z");
  ASSERT_TRUE(functions);
  EXPECT_TRUE(functions->empty());
  // The reader takes a one-character name in the 'u' form, although the writer puts names in the
  // 's' form.
  auto names = DecodeFunctionList("Fa2{s5\"hello\"u#}z");
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"hello", "#"}));

  auto ok = DecodeReply("Rs2\"ok\"z");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_TRUE((*ok)[0].result == Value("ok"));
  auto err = DecodeReply("Es4\"boom\"z");
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)[0].error, "boom");
}

// Checked in the reading direction only, so the bytes need not be what the writer would produce:
// "l123;" decodes to 123, which is written as "i123;".
struct DecodeCase {
  const char* what;
  std::string bytes;
  Value want;
};

TEST(HproseCodec, DecodesLenientAndReferencedForms) {
  Value tommy = Map{{"name", "Tommy"}, {"age", 24}};
  Value jerry = Map{{"name", "Jerry"}, {"age", 18}};
  // In "string refs" the outer list takes slot 0, the first map 1, "name" 2, "Tommy" 3 and "age"
  // 4, so r2 and r4 in the second map are its keys. Numbers take no slot. The 0 in "o0" is an
  // index into the class table, which is counted apart from the slots.
  const std::vector<DecodeCase> cases = {
      {"string refs", "a2{m2{s4\"name\"s5\"Tommy\"s3\"age\"i24;}m2{r2;s5\"Jerry\"r4;i18;}}",
       List{tommy, jerry}},
      {"s for one char", "m1{s1\"a\"1}", Map{{"a", 1}}},
      {"long in int range", "l123;", 123},
      {"i for a digit", "i7;", 7},
      {"plus sign", "i+7;", 7},
      {"double without point", "d1;", 1.0},
      {"double exponent", "d1e+21;", 1e21},
      {"double upper-case exponent", "d1.0E-5;", 1e-5},
      {"empty s", "s\"\"", ""},
      {"count omitted", "a{}", List{}},
      {"upper-case guid", "g{A4F3B2C1-0D9E-4F8A-B7C6-5E4D3C2B1A09}",
       Guid{"A4F3B2C1-0D9E-4F8A-B7C6-5E4D3C2B1A09"}},
      {"person list",
       "a2{c6\"Person\"2{s4\"name\"s3\"age\"}o0{s5\"Tommy\"i24;}o0{s5\"Jerry\"i19;}}",
       List{Object{"Person", {{"name", "Tommy"}, {"age", 24}}},
            Object{"Person", {{"name", "Jerry"}, {"age", 19}}}}},
      {"class without fields", "c1\"E\"{}o0{}", Object{"E", {}}},
  };
  for (const DecodeCase& c : cases) {
    auto v = Decode(c.bytes);
    ASSERT_TRUE(v) << c.what << ": " << v.error().Text();
    EXPECT_TRUE(*v == c.want) << c.what;
  }
}

TEST(HproseCodec, ReferencesKeepIdentity) {
  // A list that contains itself: the list takes its slot before its children.
  auto self = Decode("a1{r0;}");
  ASSERT_TRUE(self) << self.error().Text();
  ASSERT_EQ(self->AsList()->size(), 1u);
  const Value& inner = (*self->AsList())[0];
  // Identity is compared instead of content: the element has to be the outer list itself, not an
  // equal copy.
  EXPECT_EQ(inner.Identity(), self->Identity());
  EXPECT_TRUE(inner.IsBackReference());
  // Writing ends because a container that already has a slot is written as a reference and is not
  // entered again.
  EXPECT_EQ(Encode(*self), "a1{r0;}");

  // The field name takes slot 1, the class none, the object slot 2.
  auto objs = Decode("a3{c1\"P\"1{s1\"x\"}o0{1}r1;r2;}");
  ASSERT_TRUE(objs) << objs.error().Text();
  const List& l = *objs->AsList();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(l[0] == Value(Object{"P", {{"x", 1}}}));
  EXPECT_TRUE(l[1] == Value("x"));
  EXPECT_EQ(l[2].Identity(), l[0].Identity());
  // Written back with the same slot numbering: the repeated object is a reference again.
  EXPECT_EQ(Encode(*objs), "a3{c1\"P\"1{s1\"x\"}o0{1}uxr2;}");

  // The argument list starts a new scope, so "world" is slot 1 there.
  auto call = DecodeCalls("Cs5\"hello\"a2{s5\"world\"r1;}z");
  ASSERT_TRUE(call) << call.error().Text();
  EXPECT_TRUE(Value((*call)[0].args) == Value(List{"world", "world"}));
  // Each R and the A list are scopes of their own.
  auto reply = DecodeReply("RnAa1{a3{123}}z");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_TRUE((*reply)[0].result.IsNull());
  EXPECT_TRUE(Value(*(*reply)[0].args) == Value(List{Value(List{1, 2, 3})}));
  // An error between two results does not end the batch; the answers keep their order.
  auto mixed = DecodeReply("Rs12\"Hello world!\"Es4\"boom\"R3z");
  ASSERT_TRUE(mixed) << mixed.error().Text();
  ASSERT_EQ(mixed->size(), 3u);
  EXPECT_TRUE((*mixed)[0].result == Value("Hello world!"));
  EXPECT_EQ((*mixed)[1].error, "boom");
  EXPECT_TRUE((*mixed)[2].result == Value(3));
  auto by_ref = DecodeCalls("Cs4\"sort\"a1{a3{312}}tz");
  ASSERT_TRUE(by_ref);
  EXPECT_TRUE((*by_ref)[0].by_ref);
}

TEST(HproseCodec, WriterSharesContainersAndClassesPerScope) {
  Value shared = Map{{"a", 1}};
  // The list is slot 0 and the map slot 1. The key "a" is written as "ua" and takes none, hence
  // r1.
  EXPECT_EQ(Encode(List{shared, shared}), "a2{m1{ua1}r1;}");
  // One class definition per scope; the second object only names its index.
  Value p1 = Object{"P", {{"x", 1}}};
  Value p2 = Object{"P", {{"x", 2}}};
  // The list is slot 0, the field name 1, the first object 2 and the second 3. The third element
  // is the first object again and becomes r2, while both "o0" name class 0.
  EXPECT_EQ(Encode(List{p1, p2, p1}), "a3{c1\"P\"1{s1\"x\"}o0{1}o0{2}r2;}");
  // Slots count every s, b, g, date and container, so references after them still match.
  Value list = List{"ab", Bytes{"c"}, Value(Date(2020, 1, 2, false)), shared, shared};
  std::string bytes = Encode(list);
  // Slots run list 0, "ab" 1, the bytes 2, the date 3 and the map 4, so the repeated map is r4. If
  // the date were not counted, the reference would be one too low.
  EXPECT_EQ(bytes, "a5{s2\"ab\"b1\"c\"D20200102;m1{ua1}r4;}");
  auto back = Decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back->AsList())[4].Identity(), (*back->AsList())[3].Identity());
  // After a reset the class is defined again.
  std::string out;
  Writer w(out);
  w.Write(p1);
  // Reset empties the tables but leaves the output alone: the second object is appended to the
  // first. Without it the class would not be defined a second time.
  w.Reset();
  w.Write(p2);
  EXPECT_EQ(out, "c1\"P\"1{s1\"x\"}o0{1}c1\"P\"1{s1\"x\"}o0{2}");
}

TEST(HproseCodec, LenientConversions) {
  // An empty optional means that the conversion must be refused.
  struct Case {
    std::string bytes;
    std::optional<int64_t> int_value;
    std::optional<std::string> text;
  };
  // A double converts to an integer when it is whole, so 2 passes and 1.5 does not. Text converts
  // when it reads as a number. Null counts as 0 and as empty text, whereas empty text itself is no
  // integer. A list converts to neither.
  const std::vector<Case> cases = {
      {"7", 7, "7"},
      {"i-12;", -12, "-12"},
      {"l123;", 123, "123"},
      {"d2;", 2, "2"},
      {"d1.5;", std::nullopt, "1.5"},
      {"s2\"42\"", 42, "42"},
      {"uA", std::nullopt, "A"},
      {"e", std::nullopt, ""},
      {"n", 0, ""},
      {"b2\"hi\"", std::nullopt, "hi"},
      {"a{}", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = Decode(c.bytes);
    ASSERT_TRUE(v) << c.bytes;
    auto i = v->ToInt64();
    // The result is turned into an optional so that a refusal and a value can be compared with the
    // table in one step.
    EXPECT_EQ(i ? std::optional<int64_t>(*i) : std::nullopt, c.int_value) << c.bytes;
    auto t = v->ToText();
    EXPECT_EQ(t ? std::optional<std::string>(*t) : std::nullopt, c.text) << c.bytes;
  }
  auto big = Decode("l18446744073709551615;");
  ASSERT_TRUE(big);
  EXPECT_EQ(*big->ToUint64(), UINT64_MAX);
  // The value does not fit a signed 64-bit integer and must be refused, not wrapped to -1.
  EXPECT_FALSE(big->ToInt64());
  auto d = Decode("i5;");
  EXPECT_EQ(*d->ToDouble(), 5.0);
}

TEST(HproseCodec, RejectsMalformedInput) {
  // The cases cover unfinished tokens, numbers out of range, lengths that disagree with the text,
  // broken UTF-8, references to slots or classes that do not exist, and impossible dates such as
  // month 13 or day 0. Counts such as 2147483647 come with almost no data, so a declared size must
  // not be taken at its word. A class definition with no object after it is not a value, and a
  // fraction of two digits is refused.
  const std::vector<std::string> cases = {
      "",
      "x",
      "i12",
      "i;",
      "i1a;",
      "i99999999999999999999;",
      "l99999999999999999999999;",
      "l-99999999999999999999999;",
      "d1x;",
      "dinf;",
      "d;",
      "I*",
      "s5\"ab\"",
      "s2\"abc\"",
      "s2\"a",
      "s1\"\xFF\"",
      "s1\"\xC3(\"",
      "s1\"\xF0\x9F\x98\x80\"",  // two units where one was declared
      "s-1\"a\"",
      "u\xF0\x9F\x98\x80",
      "u\x80",
      "u",
      "b5\"ab\"",
      "b2\"ab",
      "a2147483647{",
      "a2147483648{}",
      "a99999999999{",
      "m3{1}",
      "a1{",
      "a1{12}",
      "r0;",
      "a1{r1;}",
      "o0{}",
      "c1\"P\"1{s1\"x\"}o1{1}",
      "c1\"P\"1{1}o0{1}",
      "c1\"P\"1{s1\"x\"}",
      "c5\"P\"{}o0{}",
      "g{123}",
      "g{a4f3b2c1x0d9e-4f8a-b7c6-5e4d3c2b1a09}",
      "D2012",
      "D20121301;",
      "D20121200;",
      "T250000;",
      "T032159.12;",
      "T032159",
      "D20121229T;",
      "s2147483647\"ab\"",
  };
  for (const std::string& c : cases) {
    auto v = Decode(c);
    EXPECT_FALSE(v) << "accepted: " << c.substr(0, 40);
    // An accepted case has no error to read, so the text is looked at only after a refusal.
    if (!v) {
      EXPECT_EQ(v.error().Text().rfind("hprose: ", 0), 0u) << v.error().Text();
    }
  }
  std::string deep;
  // 100000 open lists would exhaust the stack of a reader that recurses without a limit. The check
  // on the text makes sure that depth is the reason for the refusal, since the input is also cut
  // short.
  for (int i = 0; i < 100000; ++i) deep += "a1{";
  auto v = Decode(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("nesting too deep"), std::string::npos) << v.error().Text();
  // Class definitions whose field names open further class definitions nest as deeply.
  std::string classes = "R";
  // Each definition has an empty name and one field, and the next definition stands where that
  // field's name should be. This nests without any list or object, so the depth limit has to count
  // definitions as well.
  for (int i = 0; i < 8000; ++i) classes += "c0\"\"1{";
  classes += "z";
  auto deep_reply = DecodeReply(classes);
  ASSERT_FALSE(deep_reply);
  EXPECT_NE(deep_reply.error().Text().find("nesting too deep"), std::string::npos)
      << deep_reply.error().Text();

  // In turn: no end tag, data after the end tag, an unknown tag, 'A' with nothing after it, and
  // 'A' followed by a number instead of a list.
  for (std::string reply : {"Rs2\"ok\"", "Rs2\"ok\"zz", "Xz", "R1Az", "Ra{}A1z"}) {
    EXPECT_FALSE(DecodeReply(reply)) << reply;
  }
  // The last two are a call whose name is a list, and a name without the leading 'C'.
  for (std::string request : {"Cs4\"ping\"", "Cs4\"ping\"zz", "Ca{}z", "s4\"ping\"z"}) {
    EXPECT_FALSE(DecodeCalls(request)) << request;
  }
}

TEST(HproseCodec, BoundsTextRepeatedThroughReferences) {
  // 10 bytes of text repeated by three references: 30 copied bytes.
  const std::string data = "a4{s10\"0123456789\"r1;r1;r1;}";
  ReaderOptions tight;
  // 25 lies between two and three copies, so the third reference, which would bring the total to
  // 30, is the one refused.
  tight.max_reference_copy_bytes = 25;
  auto refused = Decode(data, tight);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("references repeat more text"), std::string::npos);
  ReaderOptions enough;
  // Exactly 30 passes, so the bound is inclusive. The first occurrence of the text is not counted,
  // or the total would be 40.
  enough.max_reference_copy_bytes = 30;
  EXPECT_TRUE(Decode(data, enough));
}

// Every truncation of a valid reply is refused, and no corruption of a byte crashes the reader
// (run under the sanitizers, this also shows no read out of bounds).
TEST(HproseCodec, SurvivesTruncatedAndCorruptedReplies) {
  // The record mixes many forms: integers, a long, a double, text outside ASCII, bytes, a date, a
  // nested list and an object with its class definition. Cuts and changed bytes therefore land in
  // many different parsing paths.
  Value record = Map{{"id", 1001},
                     {"nick", "\xE5\xB0\x8F\xE6\x98\x8E"},
                     {"money", int64_t{12345678901}},
                     {"vip", 2.5},
                     {"tags", List{"a", "bc", Bytes{"\x01\x02"}}},
                     {"when", Value(Date(2024, 5, 6, true))},
                     {"who", Object{"DataValue", {{"before", 1}, {"value", 2}, {"after", 3}}}}};
  // The record is listed twice, so the second one is written as a reference and the corrupted
  // replies also exercise the slot table.
  std::string reply = EncodeReply({Reply::Result(List{record, record, "ok"})});
  ASSERT_TRUE(DecodeReply(reply));
  // n stops short of the full size, so every prefix tried lacks the final end tag.
  for (size_t n = 0; n < reply.size(); ++n) {
    EXPECT_FALSE(DecodeReply(reply.substr(0, n))) << n;
  }
  // Structural characters, tags that open other forms, a digit that can enlarge a length or count,
  // and two bytes that upset UTF-8: 0xFF never occurs in it, and 0xF0 starts a sequence of four.
  const char kBytes[] = {'\0', '9', '{', '}', '"', ';', 'r', 'c', 'o', '\xFF', '\xF0'};
  for (size_t i = 0; i < reply.size(); ++i) {
    for (char b : kBytes) {
      std::string bad = reply;
      // One byte is replaced in a new copy, so changes do not add up. The outcome of the decoding
      // is discarded because some changes still leave a valid reply, for example one digit of a
      // number becoming 9.
      bad[i] = b;
      (void)DecodeReply(bad);
    }
  }
}

}  // namespace
}  // namespace platform::hprose
