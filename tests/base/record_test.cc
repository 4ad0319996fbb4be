/*
 * Runs a few sample structs through YAML, JSON, untyped values, printing and SQL columns, and pins
 * the results and exact error texts. Each struct supplies a static field table that ties its
 * members to names per format, and the conversions work from that table. The formats follow
 * different rules for nulls, numbers and mismatches. YAML and JSON decoding go on past a mismatch,
 * so tests look at both the status and the filled members.
 */
#include "base/record.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sprintf.h"
#include "base/yaml.h"

namespace base {
namespace {

// Has no JSON names, so JSON uses the member names: the writer emits PropID and error paths say
// props[0].Amount.
struct Prop {
  int64_t PropID = 0;
  int64_t Amount = 0;
  static const FieldTable<Prop>& Fields() {
    static const FieldTable<Prop> t{
        "Prop",
        {
            {&Prop::PropID, "PropID", {.yaml = "prop_id"}},
            {&Prop::Amount, "Amount", {.yaml = "amount"}},
        },
    };
    return t;
  }
};

// Has no YAML names; YAML input and error paths then use the lower-case form, min for Min.
struct Span {
  int64_t Min = 0;
  int64_t Max = 0;
  static const FieldTable<Span>& Fields() {
    static const FieldTable<Span> t{
        "Span",
        {
            {&Span::Min, "Min", {.json = "min"}},
            {&Span::Max, "Max", {.json = "max"}},
        },
    };
    return t;
  }
};

// The order of the table entries matters to the tests: printing follows it, and column lookup
// returns its index, so goodstag gives 0. A field may lack a name for a format: Friend has only a
// column name, yet YAML reaches it as friend and JSON as Friend.
struct Goods {
  std::string Tag;
  std::string Name;
  Span Vip;
  int64_t Price = 0;
  int8_t Small = 0;
  uint32_t Count = 0;
  double Ratio = 0;
  bool Friend = false;
  std::vector<Prop> Props;
  std::map<int64_t, Prop> Gives;
  std::map<std::string, std::string> Ext;
  std::optional<std::string> Note;
  Value Any;
  static const FieldTable<Goods>& Fields() {
    static const FieldTable<Goods> t{
        "Goods",
        {
            {&Goods::Tag, "Tag", {.yaml = "tag", .json = "tag", .sql = "goodstag"}},
            {&Goods::Name, "Name", {.yaml = "name", .json = "name", .sql = "name"}},
            {&Goods::Vip, "Vip", {.yaml = "vip_level", .json = "vip_level"}},
            {&Goods::Price, "Price", {.yaml = "price", .json = "price", .sql = "price"}},
            {&Goods::Small, "Small", {.json = "small", .sql = "small"}},
            {&Goods::Count, "Count", {.json = "count", .sql = "count"}},
            {&Goods::Ratio, "Ratio", {.yaml = "ext_ratio", .json = "ext_ratio"}},
            {&Goods::Friend, "Friend", {.sql = "friend"}},
            {&Goods::Props, "Props", {.yaml = "props", .json = "props"}},
            {&Goods::Gives, "Gives", {.yaml = "vip_give", .json = "-"}},
            {&Goods::Ext, "Ext", {.yaml = "fishext"}},
            {&Goods::Note, "Note", {.json = "note", .sql = "note"}},
            {&Goods::Any, "Any", {.json = "any"}},
        },
    };
    return t;
  }
};

TEST(RecordYaml, FillsRecordsListsAndIntegerKeyedMaps) {
  std::vector<Goods> list;
  // Number forms are mixed here: 0x11 becomes 17 and 1_000 becomes 1000 in integer members, while
  // 1.50 keeps its last zero because Ext holds text.
  ASSERT_TRUE(DecodeYaml(R"(
- tag: goods152
  Name: Gold            # a key equal without regard to case
  vip_level: {min: -1, max: -1}
  price: 600
  ext_ratio: 0.5
  friend: yes
  props:
    - {prop_id: 15, amount: 1000}
    - {prop_id: 0x11, amount: 1_000}
  vip_give:
    3: {prop_id: 15, amount: 5}
  fishext: {287: 1000, rate: 1.50, on: true, q: "x"}
  unknown: ignored
- tag: goods153
)",
                         list));
  ASSERT_EQ(list.size(), 2u);
  const Goods& g = list[0];
  EXPECT_EQ(g.Tag, "goods152");
  EXPECT_EQ(g.Name, "Gold");
  EXPECT_EQ(g.Vip.Min, -1);
  EXPECT_EQ(g.Price, 600);
  EXPECT_EQ(g.Ratio, 0.5);
  EXPECT_TRUE(g.Friend);
  ASSERT_EQ(g.Props.size(), 2u);
  EXPECT_EQ(g.Props[1].PropID, 17);
  EXPECT_EQ(g.Props[1].Amount, 1000);
  EXPECT_EQ(g.Gives.at(3).Amount, 5);
  // Plain scalars read into texts as they were written.
  EXPECT_EQ(g.Ext, (std::map<std::string, std::string>{
                       {"287", "1000"}, {"rate", "1.50"}, {"on", "true"}, {"q", "x"}}));
  EXPECT_EQ(list[1].Price, 0);
  EXPECT_TRUE(list[1].Props.empty());

  // Absent keys keep the member; an exact key wins over one that differs in case.
  Goods kept;
  kept.Price = 7;
  kept.Name = "old";
  // The exact key stands between the two others, so neither first-wins nor last-wins would give
  // this result.
  ASSERT_TRUE(DecodeYaml("NAME: upper\nname: exact\nNaMe: late\n", kept));
  EXPECT_EQ(kept.Name, "exact");
  EXPECT_EQ(kept.Price, 7);
  // A null sets the member to zero; so does an empty document for the whole target.
  ASSERT_TRUE(DecodeYaml("price: ~\n", kept));
  EXPECT_EQ(kept.Price, 0);
  // The list still holds two items here, so the empty document has to clear it.
  ASSERT_TRUE(DecodeYaml("", list));
  EXPECT_TRUE(list.empty());
}

TEST(RecordYaml, ParsedNodesDecodeTheSameWay) {
  Prop p;
  // The quotes make '1' a string, which does not fit int64, so the call fails after prop_id has
  // been stored.
  EXPECT_FALSE(DecodeYamlNode(YAML::Load("{prop_id: 15, amount: '1'}"), p));
  EXPECT_EQ(p.PropID, 15) << "filled before the mismatch on amount";
  Prop q;
  ASSERT_TRUE(DecodeJsonValue(nlohmann::json::parse(R"({"propid":17,"Amount":2})"), q));
  EXPECT_EQ(q.PropID, 17);
  EXPECT_EQ(q.Amount, 2);
}

// Plain scalars take their kind from their spelling; quoted ones and those tagged !!str are
// strings. A leading 0 means octal, so 010 is 8, but 08 has a digit outside octal and stays a
// string. 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it becomes
// kUint.
TEST(RecordYaml, ScalarResolution) {
  using K = Value::Kind;
  struct Case {
    const char* scalar;
    K kind;
    const char* text;  // default text form of the value
  } cases[] = {
      {"12", K::kInt, "12"},          {"-12", K::kInt, "-12"},
      {"+7", K::kInt, "7"},           {"0x1F", K::kInt, "31"},
      {"010", K::kInt, "8"},          {"0o17", K::kInt, "15"},
      {"0b101", K::kInt, "5"},        {"1_000", K::kInt, "1000"},
      {"08", K::kString, "08"},       {"18446744073709551615", K::kUint, "18446744073709551615"},
      {"1.5", K::kFloat, "1.5"},      {"1e3", K::kFloat, "1000"},
      {".5", K::kFloat, "0.5"},       {"-.inf", K::kFloat, "-Inf"},
      {"yes", K::kBool, "true"},      {"Off", K::kBool, "false"},
      {"n", K::kBool, "false"},       {"~", K::kNil, "<nil>"},
      {"null", K::kNil, "<nil>"},     {"", K::kNil, "<nil>"},
      {"'12'", K::kString, "12"},     {"\"true\"", K::kString, "true"},
      {"12a", K::kString, "12a"},     {"1:20", K::kString, "1:20"},
      {"1.2.3", K::kString, "1.2.3"}, {"!!str 5", K::kString, "5"},
  };
  for (const auto& c : cases) {
    auto v = YamlValue(std::string("k: ") + c.scalar);
    ASSERT_TRUE(v) << c.scalar << ": " << v.error().Text();
    const Value* got = v->Find("k");
    ASSERT_NE(got, nullptr) << c.scalar;
    EXPECT_EQ(got->kind(), c.kind) << c.scalar;
    EXPECT_EQ(Text(*got), c.text) << c.scalar;
  }
  // Integer keys stay integers in untyped maps.
  auto v = YamlValue("level_map: {0: 0, 100: 1}");
  ASSERT_TRUE(v);
  EXPECT_NE(v->Find("level_map")->AsMap()->count(Value(100)), 0u);

  // The plain rendering of catalogue scalars: integers in decimal, the rest as written.
  std::map<std::string, Doc> raw;
  // Doc stays close to the source: 0x10 is rendered as 16, yet 1.50 and yes do not turn into 1.5
  // and true. The quoted flag records that 'q' had quotes, which its text no longer shows.
  ASSERT_TRUE(DecodeYaml("a: 0x10\nb: 1.50\nc: yes\nd: 'q'\ne: [1]\n", raw));
  EXPECT_EQ(raw["a"].ScalarText(), "16");
  EXPECT_EQ(raw["b"].ScalarText(), "1.50");
  EXPECT_EQ(raw["c"].ScalarText(), "yes");
  EXPECT_EQ(raw["d"].ScalarText(), "q");
  EXPECT_TRUE(raw["d"].quoted);
  EXPECT_EQ(raw["e"].kind, Doc::Kind::kList);
}

TEST(RecordYaml, MismatchesAreErrorsAndTheRestIsFilled) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"name: n\nprice: '600'", "yaml: line 2: cannot unmarshal !!str `600` into int64"},
      {"name: n\nprice: 6.5", "yaml: line 2: cannot unmarshal !!float `6.5` into int64"},
      {"name: n\nprice: true", "yaml: line 2: cannot unmarshal !!bool `true` into int64"},
      {"name: n\nsmall: 300", "yaml: line 2: cannot unmarshal !!int `300` into int8"},
      {"name: n\ncount: -1", "yaml: line 2: cannot unmarshal !!int `-1` into uint32"},
      {"name: n\nfriend: 'yes'", "yaml: line 2: cannot unmarshal !!str `yes` into bool"},
      {"name: n\ntag: [a]", "yaml: line 2: cannot unmarshal !!seq into string"},
      {"name: n\nvip_level: 3", "yaml: line 2: cannot unmarshal !!int `3` into Span"},
      {"name: n\nvip_give: {'3': {amount: 1}}",
       "yaml: line 2: cannot unmarshal !!str `3` into int64"},
      {"name: n\nprops: {a: 1}", "yaml: line 2: cannot unmarshal !!map into []Prop"},
      {"name: n\nprice: [1", "yaml: line 2: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    Goods g;
    Status s = DecodeYaml(c.yaml, g);
    ASSERT_FALSE(s) << c.yaml;
    EXPECT_EQ(s.error().Text(), c.error) << c.yaml;
    // Only the unclosed list is a syntax error, and its message is the one with the word flow.
    // That text cannot be parsed, so no filled name is expected of it.
    if (std::string_view(c.error).find("flow") == std::string_view::npos) {
      EXPECT_EQ(g.Name, "n") << "the other fields are still filled: " << c.yaml;
    }
  }
  std::vector<int> deep;
  EXPECT_FALSE(DecodeYaml(std::string(600, '[') + std::string(600, ']'), deep));
}

// A comment is removed only if the pattern accepts its body: words, digits, spaces and line breaks
// pass, while a parenthesis, star or slash inside leaves the whole comment in place. The space
// before a removed comment stays.
TEST(RecordYaml, BlockCommentsAreRemovedByThePattern) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a: 1 /* plain words 12 */\nb: 2", "a: 1 \nb: 2"},
      {"/* x */a/**/b", "ab"},
      {"a: 1 /* (kept) */", "a: 1 /* (kept) */"},
      {"a: 1 /* a*b */", "a: 1 /* a*b */"},
      {"a: 1 /* a/b */", "a: 1 /* a/b */"},
      {"a: 1 /* multi\nline */", "a: 1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveBlockComments(c.in), c.out) << c.in;
}

// A field that does not fit is skipped and decoding goes on; the status then holds the first
// error. Here price holds a string, yet the keys on both sides of it are stored.
TEST(RecordJson, DecodesWhatFitsAndReportsTheFirstError) {
  Goods g;
  g.Name = "keep";
  // A list with one item, so that the null below has something to clear.
  g.Props = {{1, 1}};
  Status s =
      DecodeJson(R"({"TAG":"t1","price":"600","small":5,"props":null,"note":"n","any":{"a":1},)"
                 R"("count":4294967295,"vip_level":{"MIN":2,"max":3},"ext":{"k":"v"},"x":[1,2]})",
                 g);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "json: cannot unmarshal string into field price of type int64");
  EXPECT_EQ(g.Tag, "t1");
  EXPECT_EQ(g.Name, "keep") << "absent key";
  EXPECT_EQ(g.Small, 5);
  EXPECT_EQ(g.Count, 4294967295u);
  EXPECT_TRUE(g.Props.empty()) << "null clears a list";
  EXPECT_EQ(g.Note, "n");
  EXPECT_EQ(g.Vip.Min, 2);
  EXPECT_EQ(g.Ext.at("k"), "v");
  EXPECT_EQ(g.Any.Find("a")->kind(), Value::Kind::kFloat) << "untyped numbers are floats";

  // Integers are judged by how they are written: 1.0 and 1e3 are whole but are refused for int64.
  // The message quotes the number when it is out of range, as with 128 for an int8 that ends at
  // 127, and leaves it out when the type or form is wrong. An error at the top has no path and
  // says value.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"price":1.0})", "json: cannot unmarshal number into field price of type int64"},
      {R"({"price":1e3})", "json: cannot unmarshal number into field price of type int64"},
      {R"({"small":128})", "json: cannot unmarshal number 128 into field small of type int8"},
      {R"({"count":-1})", "json: cannot unmarshal number -1 into field count of type uint32"},
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"({"Friend":"true"})", "json: cannot unmarshal string into field Friend of type bool"},
      {R"({"props":[{"Amount":"x"}]})",
       "json: cannot unmarshal string into field props[0].Amount of type int64"},
      {R"({"vip_level":[]})", "json: cannot unmarshal array into field vip_level of type Span"},
      {R"([1])", "json: cannot unmarshal array into value of type Goods"},
  };
  for (const auto& c : cases) {
    Goods t;
    Status e = DecodeJson(c.json, t);
    ASSERT_FALSE(e) << c.json;
    EXPECT_EQ(e.error().Text(), c.error) << c.json;
  }

  // Malformed text fills nothing; a null keeps scalars and records.
  Goods same;
  same.Price = 9;
  // The text is cut off after a complete price. Price still has to be 9, so nothing may be stored
  // before the whole text has been parsed.
  EXPECT_FALSE(DecodeJson(R"({"price":1,)", same));
  EXPECT_EQ(same.Price, 9);
  EXPECT_TRUE(DecodeJson(R"({"price":null,"vip_level":null,"note":null})", same));
  EXPECT_EQ(same.Price, 9);
  EXPECT_FALSE(same.Note.has_value());
  EXPECT_FALSE(DecodeJson(std::string(600, '[') + std::string(600, ']'), same));

  // Integer map keys come from their decimal texts.
  std::map<int64_t, int64_t> m{{1, 1}};
  EXPECT_TRUE(DecodeJson(R"({"15":100,"-2":3})", m));
  EXPECT_EQ(m, (std::map<int64_t, int64_t>{{-2, 3}, {1, 1}, {15, 100}})) << "maps are merged";
  // A key that is no decimal number is reported like a value: as a string that does not fit the
  // key type.
  Status bad = DecodeJson(R"({"x":1})", m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json: cannot unmarshal string into value of type int64");
}

// Covers the ways to write an empty member. Props gives null through null_if_empty, Empty gives
// [], Rows gives null without a value but [] when it holds an empty list, and a zero Ratio is left
// out through omitempty. The name - keeps Skip out of the output.
struct Reply {
  int64_t Status = 0;
  std::string Msg;
  std::vector<Prop> Props;
  std::vector<int> Empty;
  std::optional<std::vector<int>> Rows;
  std::map<int64_t, int64_t> Items;
  NullString From;
  double Ratio = 0;
  std::string Skip;
  static const FieldTable<Reply>& Fields() {
    static const FieldTable<Reply> t{
        "Reply",
        {
            {&Reply::Status, "Status", {.json = "status"}},
            {&Reply::Msg, "Msg", {.json = "msg"}},
            {&Reply::Props, "Props", {.json = "props", .null_if_empty = true}},
            {&Reply::Empty, "Empty", {.json = "empty"}},
            {&Reply::Rows, "Rows", {.json = "rows"}},
            {&Reply::Items, "Items", {.json = "items"}},
            {&Reply::From, "From", {.json = "from"}},
            {&Reply::Ratio, "Ratio", {.json = "ratio", .omitempty = true}},
            {&Reply::Skip, "Skip", {.json = "-"}},
        },
    };
    return t;
  }
};

TEST(RecordJson, WriterBytes) {
  Reply r;
  r.Msg = "<a&b>\u2028\u2029\"\\\n\x01\xff";
  // Written keys are sorted as text, which gives 10, 100, 9 and not the numeric order of the map.
  r.Items = {{9, 1}, {10, 2}, {100, 3}};
  r.From = {"mall", true};
  r.Skip = "never";
  auto out = EncodeJson(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"status":0,"msg":"\u003ca\u0026b\u003e\u2028\u2029\"\\\n\u0001\ufffd",)"
                  R"("props":null,"empty":[],"rows":null,"items":{"10":2,"100":3,"9":1},)"
                  R"("from":{"String":"mall","Valid":true}})");
  r.Msg = "中文";
  r.Props = {{15, 1000}};
  r.Rows = std::vector<int>{};
  r.Items.clear();
  r.Ratio = 0.25;
  EXPECT_EQ(*EncodeJson(r),
            R"({"status":0,"msg":"中文","props":[{"PropID":15,"Amount":1000}],"empty":[],)"
            R"("rows":[],"items":{},"from":{"String":"mall","Valid":true},"ratio":0.25})");

  // The rows pin where the form changes: 1e20 and 1e-6 are still plain decimals, while 1e21 and
  // 1e-7 use an exponent, which has no padding zero.
  struct Case {
    double f;
    const char* out;
  } floats[] = {{0, "0"},
                {100, "100"},
                {0.1, "0.1"},
                {-2.5, "-2.5"},
                {1e20, "100000000000000000000"},
                {1e21, "1e+21"},
                {1e-6, "0.000001"},
                {1e-7, "1e-7"},
                {1.5e-10, "1.5e-10"},
                {123456789.125, "123456789.125"}};
  for (const auto& c : floats) EXPECT_EQ(*EncodeJson(c.f), c.out) << c.f;
  // A float must be printed with float precision. Widened to double first, 1.1f would show as
  // 1.100000023841858.
  EXPECT_EQ(*EncodeJson(1.1f), "1.1");
  auto nan = EncodeJson(std::nan(""));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: NaN");

  // Untyped values: maps sorted by key text, records in field order.
  Value v(Map{{Value("b"), Value(List{Value(1), Value(true), Value()})},
              {Value("a"), Value(Map{})},
              {Value(10), Value(int64_t{-1})},
              {Value(2), Value(Struct{{"Z", Value(1)}, {"A", Value("x")}})}});
  // Key texts sort as 10, 2, a, b, so integer and string keys share one order. The Struct keeps Z
  // before A.
  EXPECT_EQ(*EncodeJson(v), R"({"10":-1,"2":{"Z":1,"A":"x"},"a":{},"b":[1,true,null]})");
  EXPECT_FALSE(EncodeJson(Value(Map{{Value(true), Value(1)}})));
}

// Decoding from a Value has its own rules. A whole float may fill an integer, which JSON text
// refuses for 1.0, and nil leaves a member alone, where null in YAML text sets it to zero. Keys
// still match without regard to case, as TAG shows.
TEST(RecordValue, NestedValuesFollowTheConfigurationRules) {
  Value in(Map{{Value("TAG"), Value("t")},
               {Value("price"), Value(600.0)},
               {Value("vip_level"), Value(Map{{Value("min"), Value(int64_t{1})}})},
               {Value("vip_give"), Value(Map{{Value(int64_t{3}), Value(Map{})}})},
               {Value("note"), Value()}});
  Goods g;
  g.Note = "kept";
  ASSERT_TRUE(DecodeValue(in, g, "yaml"));
  EXPECT_EQ(g.Tag, "t");
  EXPECT_EQ(g.Price, 600) << "a whole float fills an integer";
  EXPECT_EQ(g.Vip.Min, 1);
  EXPECT_EQ(g.Gives.count(3), 1u);
  EXPECT_EQ(g.Note, "kept") << "nil keeps the member";

  // The tag picks which set of names applies. No field has a name under other, so the member name
  // Friend is used. Paths show the field's name, min, and not the key as given, Min; map entries
  // add their key, as in vip_give.3. A number out of range has its own message, apart from that
  // for a wrong type.
  struct Case {
    Value in;
    const char* tag;
    const char* error;
  } cases[] = {
      {Value(Map{{Value("price"), Value("600")}}), "yaml",
       "'price' expected type 'int64', got unconvertible type 'string'"},
      {Value(Map{{Value("name"), Value(int64_t{5})}}), "yaml",
       "'name' expected type 'string', got unconvertible type 'int'"},
      {Value(Map{{Value("price"), Value(1.5)}}), "yaml",
       "'price' expected type 'int64', got unconvertible type 'float64'"},
      {Value(Map{{Value("small"), Value(int64_t{300})}}), "json",
       "cannot parse 'small', 300 overflows int8"},
      {Value(Map{{Value("vip_level"), Value(Map{{Value("Min"), Value(true)}})}}), "yaml",
       "'vip_level.min' expected type 'int64', got unconvertible type 'bool'"},
      {Value(Map{{Value("Friend"), Value("x")}}), "other",
       "'Friend' expected type 'bool', got unconvertible type 'string'"},
      {Value(Map{{Value("vip_give"), Value(Map{{Value(int64_t{3}), Value(1)}})}}), "yaml",
       "'vip_give.3' expected type 'Prop', got unconvertible type 'int'"},
  };
  for (const auto& c : cases) {
    Goods t;
    Status s = DecodeValue(c.in, t, c.tag);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST(RecordValue, PrintsInFieldOrder) {
  Goods g;
  g.Tag = "goods1";
  g.Props = {{15, 2}};
  g.Note = "n";
  EXPECT_EQ(Sprintf("%+v", Prop{15, 2}), "{PropID:15 Amount:2}");
  // Name is empty, which is why two spaces follow goods1. Note prints its inner value, and the
  // unset Any comes last as nil.
  EXPECT_EQ(Sprintf("%v", g), "{goods1  {0 0} 0 0 0 0 false [{15 2}] map[] map[] n <nil>}");
  EXPECT_EQ(Sprintf("%+v", NullString{}), "{String: Valid:false}");
}

TEST(RecordSql, ColumnsAndFillRules) {
  struct Dup {
    std::string A;
    std::string B;
    static const FieldTable<Dup>& Fields() {
      static const FieldTable<Dup> t{"Dup",
                                     {{&Dup::A, "A", {.sql = "x"}}, {&Dup::B, "B", {.sql = "x"}}}};
      return t;
    }
  };
  ASSERT_EQ(Dup::Fields().columns().size(), 1u);
  EXPECT_EQ(Dup::Fields().columns()[0].second, 1u) << "the later field has the column";
  EXPECT_EQ(Goods::Fields().FieldOfColumn("goodstag"), 0u);
  // Column names are compared with case, unlike the YAML and JSON keys.
  EXPECT_FALSE(Goods::Fields().FieldOfColumn("GOODSTAG"));

  // The two modes part on bad and null input. For price, lenient fill stores 0 for both 12.50 and
  // null, where strict fill returns an error. Lenient fill also leaves count and note untouched
  // even for good input, and for friend the text 0 gives true, where strict fill gives false.
  struct Case {
    const char* column;
    std::optional<std::string_view> text;
    const char* lenient;  // %v of the record after the lenient fill; "" for unchanged
    const char* strict;   // the same for the strict fill, or the error text
  } cases[] = {
      {"price", "12", "12", "12"},
      {"price", "12.50", "0", "sql: converting \"12.50\" to int64: invalid syntax"},
      {"price", std::nullopt, "0", "sql: converting NULL to int64 is unsupported"},
      {"small", "300", "0", "sql: converting \"300\" to int8: invalid syntax"},
      {"count", "7", "", "7"},
      {"friend", "0", "true", "false"},
      {"friend", "false", "false", "false"},
      {"friend", std::nullopt, "false", "sql: converting NULL to bool is unsupported"},
      {"name", std::nullopt, "", "sql: converting NULL to string is unsupported"},
      {"name", "x", "x", "x"},
      {"note", std::nullopt, "", "<nil>"},
      {"note", "n", "", "n"},
  };
  for (const auto& c : cases) {
    size_t f = *Goods::Fields().FieldOfColumn(c.column);
    for (SqlFill fill : {SqlFill::kLenient, SqlFill::kStrict}) {
      // A new record for each mode keeps the first fill from affecting the second. The start
      // values 99 and true differ from 0 and false, so a reset member can be told from one left
      // alone.
      Goods g;
      g.Name = "";
      g.Friend = true;
      g.Price = 99;
      g.Small = 99;
      std::string before = Text(Goods::Fields().Get(g, f));
      Status s = Goods::Fields().SetColumn(g, f, c.text, fill);
      std::string want = fill == SqlFill::kLenient ? c.lenient : c.strict;
      std::string got = s ? Text(Goods::Fields().Get(g, f)) : s.error().Text();
      // Empty stands for an unchanged member, so the text taken before the fill becomes the
      // expected one.
      if (want.empty()) want = before;
      EXPECT_EQ(got, want) << c.column << " " << (fill == SqlFill::kLenient ? "lenient" : "strict");
    }
  }
  NullString n{"x", true};
  ASSERT_TRUE(detail::SetSql(n, std::nullopt, SqlFill::kLenient));
  EXPECT_EQ(n, (NullString{"x", true})) << "the list reader leaves nullable members";
  ASSERT_TRUE(detail::SetSql(n, std::nullopt, SqlFill::kStrict));
  EXPECT_EQ(n, NullString{});
}

}  // namespace
}  // namespace base
