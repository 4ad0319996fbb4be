// The bounds an order's client texts and exchange quantity must keep before the pay platform is
// called: that they match the order tables of schema/, and where each one draws its line.
#include "handler/order_bounds.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dao/schema.h"

namespace handler {
namespace {

// The type of a column in the month tables' DDL ("VARCHAR(32)", "TEXT"), "" when absent.
std::string ColumnType(const std::string& table, const std::string& column) {
  // Only the last four characters are replaced. The month itself does not matter as long as it is
  // the one passed to MonthTableStatements below.
  std::string name = table.substr(0, table.size() - 4) + "2701";  // "pay_YYMM" -> "pay_2701"
  const std::vector<std::string> statements = dao::MonthTableStatements("2701").value();
  for (const std::string& s : statements) {
    // The closing backtick makes the whole table name match, so a longer name that starts the same
    // way is not taken for it.
    if (s.find("CREATE TABLE IF NOT EXISTS `" + name + "`") == std::string::npos) continue;
    // The leading newline limits the match to a column's own definition line; a key that mentions
    // the column further along its line is passed over.
    const std::string mark = "\n`" + column + "` ";  // statements come with lines trimmed
    size_t at = s.find(mark);
    if (at == std::string::npos) continue;
    at += mark.size();
    // Takes the text up to the next space: "`udid` VARCHAR(128) NOT NULL" gives "VARCHAR(128)".
    return s.substr(at, s.find(' ', at) - at);
  }
  // An empty type equals neither form expected by the test below, so a bound that names an unknown
  // table or column fails there.
  return "";
}

TEST(OrderBoundsTest, EveryBoundIsItsColumnInTheSchema) {
  for (const TextBound& b : OrderTextBounds()) {
    SCOPED_TRACE(std::string(b.key) + " -> " + b.table + "." + b.column);
    if (*b.table == '\0') {
      EXPECT_EQ(b.max, 0u) << "a text without a column is checked for UTF-8 only";
      continue;
    }
    const std::string type = ColumnType(b.table, b.column);
    // The two kinds of bound use different units. TEXT holds at most 65535 bytes, so a byte bound
    // may be lower than that; VARCHAR(n) counts characters, so the bound must equal n exactly.
    if (b.bytes) {
      EXPECT_EQ(type, "TEXT");
      EXPECT_LE(b.max, 65535u);
    } else {
      EXPECT_EQ(type, "VARCHAR(" + std::to_string(b.max) + ")");
    }
  }
}

TEST(OrderBoundsTest, TextsAreCountedInCharactersAndMustBeUTF8) {
  struct Case {
    const char* name;
    ParmMap parm;
    const char* refused;  // the key named, nullptr when the order may go on
  };
  // 32 characters but 96 bytes in UTF-8, so a check that counted bytes would refuse it at a bound
  // of 32.
  const std::string chinese32 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "区";
    return s;
  }();
  // The invalid texts differ in kind: 0xff never occurs in UTF-8, e4 b8 is a three-byte character
  // without its last byte, and c0 80 is an overlong form of NUL. The two openid cases show that
  // the pay type decides whether that field is checked at all.
  const Case cases[] = {
      {"every text at its bound",
       {{"type", std::string(32, 't')},
        {"version", chinese32},
        {"region", std::string(32, 'r')},
        {"udid", std::string(128, 'u')},
        {"ip", std::string(64, '1')},
        {"min_from", std::string(64, 'm')},
        {"from_type", std::string(32, 'f')},
        {"goods", std::string(64, 'g')},
        {"target_goodstag", std::string(64, 'g')}},
       nullptr},
      {"a version of 33 characters", {{"version", std::string(33, 'v')}}, "version"},
      {"a region of 33 characters", {{"region", chinese32 + "x"}}, "region"},
      {"a type of 33 characters", {{"type", std::string(33, 't')}}, "type"},
      {"a 200-byte udid", {{"udid", std::string(200, 'u')}}, "udid"},
      {"an 80-byte min_from", {{"min_from", std::string(80, 'm')}}, "min_from"},
      {"a 100-byte address", {{"ip", std::string(100, '1')}}, "ip"},
      {"invalid UTF-8 in the version", {{"version", "1.0\xff"}}, "version"},
      {"a cut-off character in the udid", {{"udid", "ab\xe4\xb8"}}, "udid"},
      {"invalid UTF-8 in a field the platform gets",
       {{"type", "wxpub"}, {"openid", "o\xc0\x80"}},
       "openid"},
      {"a field of another pay type is not sent", {{"type", "jd"}, {"openid", "o\xff"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TextBound> bad = OrderTextOutOfBounds(c.parm);
    if (c.refused == nullptr) {
      // The streamed bad->key is evaluated only when the expectation fails, which is when bad
      // holds a value.
      EXPECT_FALSE(bad.has_value()) << bad->key;
    } else {
      ASSERT_TRUE(bad.has_value());
      EXPECT_STREQ(bad->key, c.refused);
    }
  }
}

TEST(OrderBoundsTest, BuyNumIsAnIntegerFromOneToTheLimit) {
  struct Case {
    const char* text;
    std::optional<int64_t> n;
  };
  // 4611686018427387905 is 2^62 + 1: it fits in int64_t, but four times it would wrap round to 4,
  // so it has to be refused by the limit. The value of twenty nines does not fit in int64_t at
  // all.
  for (const Case& c : std::vector<Case>{{"1", 1},
                                         {"2", 2},
                                         {"1000", kMaxBuyNum},
                                         {"1001", std::nullopt},
                                         {"0", std::nullopt},
                                         {"-2", std::nullopt},
                                         {"4611686018427387905", std::nullopt},
                                         {"99999999999999999999", std::nullopt},
                                         {"two", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BuyNum(c.text), c.n);
  }
}

TEST(OrderBoundsTest, ScalingRefusesEveryOverflowingProduct) {
  configs::GoodsConfig target;
  target.Price = 330;
  target.Props = {{.PropID = 15, .Amount = 330000}, {.PropID = 258, .Amount = 4}};
  // The price becomes 330 * 2 = 660. Item 15 becomes 330000 * 2 = 660000, replacing the 1 passed
  // in rather than adding to it; 99 is not among the target's props and keeps its 7; 258 is added
  // as 4 * 2 = 8.
  std::optional<ScaledExchange> two = ScaleExchange(target, 2, {{15, 1}, {99, 7}});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->price, 660);
  EXPECT_EQ(two->items, (options::PropMap{{15, 660000}, {99, 7}, {258, 8}}));

  configs::GoodsConfig dear = target;
  // The smallest price whose product with 1000 passes the int64_t maximum. The amounts stay small,
  // so only the price can cause the refusal.
  dear.Price = std::numeric_limits<int64_t>::max() / 1000 + 1;
  EXPECT_FALSE(ScaleExchange(dear, kMaxBuyNum, {}).has_value()) << "the price";
  configs::GoodsConfig many = target;
  // This is 2^62, and doubled it is 2^63, one more than int64_t holds.
  many.Props[1].Amount = std::numeric_limits<int64_t>::max() / 2 + 1;
  EXPECT_FALSE(ScaleExchange(many, 2, {}).has_value()) << "an amount";
  // Doubled, this is -2^63 - 2, just below the int64_t minimum, so a check against the upper end
  // alone would miss it.
  many.Props[1].Amount = std::numeric_limits<int64_t>::min() / 2 - 1;
  EXPECT_FALSE(ScaleExchange(many, 2, {}).has_value()) << "a negative amount";
}

}  // namespace
}  // namespace handler
