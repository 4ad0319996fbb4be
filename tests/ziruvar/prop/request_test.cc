/*
 * Fixes the byte layout of action bodies and the reading of result bodies. Action bodies are built
 * through AppendActionBody or its session form and compared at literal offsets; result bodies are
 * assembled by ResultBytes and parsed by ReadResultBody, whose code then decides the error text
 * and acceptance. Integers are little-endian and text fields are padded with zeros, and the small
 * helpers here spell that out independently of the code under test.
 */
#include "ziruvar/prop/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace ziruvar::prop {
namespace {

using namespace std::string_literals;

const std::string kID = "0123456789abcdef0123456789abcdef";

// Goes through uint8_t because a negative char would sign-extend and set the higher bits; the
// final cast brings back the sign, so FE FF FF FF as int32_t is -2.
template <class T>
T LE(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  }
  return static_cast<T>(v);
}

std::string Zeros(size_t n) { return std::string(n, '\0'); }

// Data and Ext are passed as pointers to the arguments, which live until AppendActionBody returns.
std::string Body(const ItemMap& data, const std::vector<std::string>& ext = {},
                 std::string_view op = "recharge", uint8_t options = 0) {
  std::string b;
  AppendActionBody(b, {.RequestID = kID,
                       .OpType = op,
                       .UserID = 0x01020304,
                       .Data = &data,
                       .Options = options,
                       .Ext = &ext});
  return b;
}

// Decodes 12-byte entries, a 4-byte item and an 8-byte amount; a shorter tail is ignored.
std::vector<std::pair<int32_t, int64_t>> Entries(const std::string& b, size_t from) {
  std::vector<std::pair<int32_t, int64_t>> out;
  for (size_t at = from; at + 12 <= b.size(); at += 12) {
    out.emplace_back(LE<int32_t>(b, at), LE<int64_t>(b, at + 4));
  }
  return out;
}

TEST(ActionBodyTest, FieldsSitAtTheirOffsetsWithTheTruncationRules) {
  const std::string op70(70, 'o');
  const std::vector<std::string> ext = {"a", std::string(63, 'b'), std::string(64, 'c'), "fourth"};
  const std::string b = Body({{5, 300}, {7, -2}, {9, 300}}, ext, op70, 3);

  // 365 fixed bytes: user 4, count 4, three ext fields of 64, op 64, a zero field of 64, request
  // id 36, options 1.
  ASSERT_EQ(b.size(), 365u + 3 * 12);
  EXPECT_EQ(LE<uint32_t>(b, 0), 0x01020304u);
  EXPECT_EQ(LE<uint32_t>(b, 4), 3u);
  EXPECT_EQ(b.substr(8, 64), "a" + Zeros(63));
  EXPECT_EQ(b.substr(72, 64), std::string(63, 'b') + Zeros(1));  // 63 bytes fit
  EXPECT_EQ(b.substr(136, 64), Zeros(64));                       // 64 bytes do not
  EXPECT_EQ(b.substr(200, 64), std::string(64, 'o'));            // cut, no zero after it
  EXPECT_EQ(b.substr(264, 64), Zeros(64));
  EXPECT_EQ(b.substr(328, 36), kID + Zeros(4));
  EXPECT_EQ(b[364], '\x01');
  // The fourth ext text is not sent anywhere.
  EXPECT_EQ(b.find("fourth"), std::string::npos);

  // Entries go out by ascending amount, so -2 comes first; items 5 and 9 tie at 300 and their
  // order is left open, hence the set.
  auto entries = Entries(b, 365);
  EXPECT_EQ(entries[0], std::make_pair(7, int64_t{-2}));
  std::set<std::pair<int32_t, int64_t>> rest(entries.begin() + 1, entries.end());
  EXPECT_EQ(rest, (std::set<std::pair<int32_t, int64_t>>{{5, 300}, {9, 300}}));
}

TEST(ActionBodyTest, OptionsSendOnlyTheirLowestBit) {
  // 0xFE has its lowest bit clear and is sent as 0, so the byte is masked, not tested for
  // non-zero.
  const struct {
    uint8_t options;
    char sent;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {0xFE, 0}, {0xFF, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(Body({}, {}, "x", c.options)[364], c.sent) << int(c.options);
  }
}

TEST(ActionBodyTest, EntryCountsFromNoneToManyAreAllSentSorted) {
  const std::string empty = Body({});
  EXPECT_EQ(empty.size(), 365u);
  EXPECT_EQ(LE<uint32_t>(empty, 4), 0u);
  // Fewer ext texts than fields leave the rest zero.
  EXPECT_EQ(Body({}, {"only"}).substr(72, 128), Zeros(128));

  const std::string one = Body({{19, -5}});
  // 19 is 0x13 and -5 is FB followed by seven FF bytes. The s suffix keeps the zeros inside the
  // literal.
  EXPECT_EQ(one.substr(365), "\x13\0\0\0\xfb\xff\xff\xff\xff\xff\xff\xff"s);

  ItemMap fifteen;
  // 101 is prime, so the 15 amounts differ, and they mix signs: 1 gives 41 - 50 = -9, 2 gives 82 -
  // 50 = 32.
  for (int i = 1; i <= 15; ++i) fifteen[i] = (i * 7919) % 101 - 50;
  const std::string many = Body(fifteen);
  EXPECT_EQ(LE<uint32_t>(many, 4), 15u);
  auto entries = Entries(many, 365);
  ASSERT_EQ(entries.size(), 15u);
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].second, entries[i].second);
  EXPECT_EQ(ItemMap(entries.begin(), entries.end()), fifteen);
}

TEST(ActionBodyTest, SessionFormPutsHallAndSessionBeforeTheEntries) {
  const ItemMap data = {{15, 100}};
  // The session is sent as 16 raw bytes when the text is exactly 32 hex digits; otherwise the
  // field is zero and the body is still built.
  const struct {
    std::string session;
    std::string sent;
  } cases[] = {
      {"00112233445566778899AABBCCDDEEFF",
       "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"s},
      {"0011", Zeros(16)},                                // too few bytes
      {"00112233445566778899aabbccddeeff00", Zeros(16)},  // too many
      {"not hex", Zeros(16)},
  };
  for (const auto& c : cases) {
    std::string b;
    AppendActionWithSessionBody(b, {.RequestID = kID, .OpType = "op", .UserID = 9, .Data = &data},
                                0xA0B0C0D0, c.session);
    // 4 bytes of hall and 16 of session move the entries from 365 to 385.
    ASSERT_EQ(b.size(), 385u + 12) << c.session;
    EXPECT_EQ(b.substr(328, 36), kID + Zeros(4));
    EXPECT_EQ(LE<uint32_t>(b, 365), 0xA0B0C0D0u);
    EXPECT_EQ(b.substr(369, 16), c.sent) << c.session;
    EXPECT_EQ(Entries(b, 385), (std::vector<std::pair<int32_t, int64_t>>{{15, 100}}));
  }
}

// A result body as the server writes it.
std::string ResultBytes(int8_t code, uint32_t count,
                        const std::vector<std::pair<int32_t, int64_t>>& entries,
                        std::string_view id = kID) {
  std::string b = "\x2a\0\0\0"s;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
  // The id may take at most 36 bytes, since the padding length is unsigned.
  b += std::string(id) + Zeros(36 - id.size());
  b.push_back(static_cast<char>(code));
  for (const auto& [item, amount] : entries) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((item >> (8 * i)) & 0xFF));
    b += "\x99\x99\x99\x99\x99\x99\x99\x99"s;  // not read
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((amount >> (8 * i)) & 0xFF));
  }
  return b;
}

TEST(ResultBodyTest, CodesGiveTheirErrorTextsAndAcceptance) {
  // Code 7 counts as accepted like 0, while 9, 127 and -1 carry no error and are still refused, so
  // a missing Err alone does not mean success.
  const struct {
    int8_t code;
    const char* err;  // nullptr: no error
    bool ok;
  } cases[] = {
      {0, nullptr, true},
      {1, "need try again", false},
      {2, "user not logined", false},
      {3, "invalid session", false},
      {4, "data overflow", false},
      {5, "user locked in room", false},
      {6, "invalid param", false},
      {7, nullptr, true},
      {8, "operated timeout", false},
      {9, nullptr, false},
      {127, nullptr, false},
      {-1, nullptr, false},
  };
  for (const auto& c : cases) {
    auto rb = ReadResultBody(ResultBytes(c.code, 0, {}));
    ASSERT_TRUE(rb.has_value());
    EXPECT_EQ(rb->RequestID, kID);
    EXPECT_EQ(rb->Res.Code, c.code);
    EXPECT_EQ(rb->Res.IsOK(), c.ok) << int(c.code);
    EXPECT_TRUE(rb->Res.Data.empty());
    if (c.err == nullptr) {
      EXPECT_FALSE(rb->Res.Err.has_value()) << int(c.code);
    } else {
      ASSERT_TRUE(rb->Res.Err.has_value()) << int(c.code);
      EXPECT_EQ(rb->Res.Err->Text(), c.err);
      EXPECT_TRUE(rb->Res.Err->Is(*CodeErr(c.code)));
    }
  }
}

TEST(ResultBodyTest, EntriesAreReadAsFarAsTheBodyGoesAndItemZeroIsSkipped) {
  // Whichever ends first, the count or the body, stops the reading; 0xFFFFFFFF with one entry must
  // not run past the end.
  const struct {
    std::string body;
    ItemMap data;
  } cases[] = {
      {ResultBytes(0, 3, {{0, 5}, {19, 500}, {289, -7}}), {{19, 500}, {289, -7}}},
      {ResultBytes(0, 5, {{19, 1}, {20, 2}}), {{19, 1}, {20, 2}}},  // count exceeds entries
      {ResultBytes(0, 0xFFFFFFFF, {{19, 1}}), {{19, 1}}},
      {ResultBytes(0, 1, {{19, 1}, {20, 2}}), {{19, 1}}},  // entries beyond the count
  };
  for (const auto& c : cases) {
    auto rb = ReadResultBody(c.body);
    ASSERT_TRUE(rb.has_value());
    EXPECT_EQ(rb->Res.Data, c.data);
  }
}

TEST(ResultBodyTest, ABodyTooShortForTheRequestIDIsRefused) {
  std::string b = ResultBytes(0, 0, {});
  // The id ends at 4 + 4 + 32 = 40, so 39 bytes cut its last character.
  EXPECT_FALSE(ReadResultBody(b.substr(0, 39)).has_value());
  EXPECT_FALSE(ReadResultBody("").has_value());
  // The id is all there: the missing code reads as 0.
  auto rb = ReadResultBody(b.substr(0, 40));
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(rb->RequestID, kID);
  EXPECT_EQ(rb->Res.Code, 0);
}

TEST(ResultTest, ClosedResultAndTimeoutAreLocalFailures) {
  const Result& closed = ClosedResult();
  EXPECT_EQ(closed.Code, -1);
  ASSERT_TRUE(closed.Err.has_value());
  EXPECT_EQ(closed.Err->Text(), "client has closed");
  EXPECT_TRUE(closed.Err->Is(ErrClientClosed()));
  EXPECT_FALSE(closed.IsOK());
  // One shared object is returned, not a fresh copy.
  EXPECT_EQ(&ClosedResult(), &closed);
  EXPECT_EQ(ErrTimeout().Text(), "request timeout");
  // A code of success with an error is not accepted.
  EXPECT_FALSE((Result{.Code = 0, .Err = ErrTimeout(), .Data = {}}).IsOK());
}

}  // namespace
}  // namespace ziruvar::prop
