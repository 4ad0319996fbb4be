/*
 * Checks how Reader takes integers, byte runs and delimited or UTF-16 text off a byte body. A read
 * starts where the one before it ended, so the expectations within a test depend on their order.
 * An integer read that runs short gives zero and records an error, which stays set while later
 * reads still work.
 */
#include "ziruvar/protocol/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ziruvar::protocol {
namespace {

using namespace std::string_literals;

TEST(Reader, ReadsLittleEndianAndSignedAsTwosComplement) {
  const std::string body = "\xFE"s + "\x34\x12"s + "\xFE\xFF"s + "\x78\x56\x34\x12"s +
                           "\xFF\xFF\xFF\xFF"s + "\x08\x07\x06\x05\x04\x03\x02\x01"s +
                           "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s;
  Reader r(body);
  EXPECT_EQ(r.ReadInt8(), -2);
  EXPECT_EQ(r.ReadUint16(), 0x1234);
  EXPECT_EQ(r.ReadInt16(), -2);
  EXPECT_EQ(r.ReadUint32(), 0x12345678u);
  EXPECT_EQ(r.ReadInt32(), -1);
  EXPECT_EQ(r.ReadUint64(), 0x0102030405060708u);
  EXPECT_EQ(r.ReadInt64(), -2);
  EXPECT_FALSE(r.LastErr());
  EXPECT_EQ(r.Offset(), body.size());
}

TEST(Reader, ShortReadRecordsEOFAndKeepsTheCursor) {
  // Three bytes cannot fill a uint32, so the cursor stays at 0 and the same bytes then serve a
  // one-byte and a two-byte read: 0x0A, then 0x0C0B.
  Reader r("\x0A\x0B\x0C");
  EXPECT_EQ(r.ReadUint32(), 0u);
  ASSERT_TRUE(r.LastErr());
  EXPECT_TRUE(r.LastErr()->Is(base::ErrEOF()));
  EXPECT_EQ(r.Offset(), 0u);
  EXPECT_EQ(r.ReadUint8(), 0x0A);
  EXPECT_EQ(r.ReadUint16(), 0x0C0B);
  EXPECT_TRUE(r.LastErr()) << "never cleared";

  Reader empty("");
  EXPECT_EQ(empty.ReadByte(), 0);
  EXPECT_EQ(empty.ReadInt8(), 0);
  EXPECT_EQ(empty.ReadUint16(), 0);
  EXPECT_EQ(empty.ReadInt64(), 0);
  EXPECT_TRUE(empty.ReadBytes(4).empty());
  EXPECT_EQ(empty.ReadString('\0'), "");
  EXPECT_TRUE(empty.ReadUint16Slice().empty());
  EXPECT_EQ(empty.ReadUTF16String(), "");
  EXPECT_TRUE(empty.LastErr());
}

TEST(Reader, ReadBytesViewsTheBodyAndRecordsEOFOnlyWhenNothingIsLeft) {
  const std::string body = "0123456789";
  Reader r(body);
  // Asking for 36 of 10 bytes gives the ten there are without an error; only the next call, with
  // nothing left, records EOF.
  std::string_view got = r.ReadBytes(36);
  EXPECT_EQ(got, body);
  EXPECT_EQ(got.data(), body.data()) << "a view, not a copy";
  EXPECT_FALSE(r.LastErr());
  EXPECT_TRUE(r.ReadBytes(1).empty());
  EXPECT_TRUE(r.LastErr());
}

TEST(Reader, ReadStringStopsAtTheDelimiter) {
  // The s suffix keeps the zero byte inside the text, so the body has four bytes.
  const std::string body = "ab\0c"s;
  Reader r(body);
  EXPECT_EQ(r.ReadString('\0'), "ab");
  EXPECT_EQ(r.Offset(), 3u);
  EXPECT_FALSE(r.LastErr());
  // Only "c" is left and no delimiter follows, so the cursor stays at 3 and 'c' can still be read.
  EXPECT_EQ(r.ReadString('\0'), "");
  EXPECT_TRUE(r.LastErr());
  EXPECT_EQ(r.Offset(), 3u);
  EXPECT_EQ(r.ReadUint8(), 'c');
}

TEST(Reader, ReadUTF16String) {
  struct Case {
    std::string body;
    std::string text;
    bool eof;
    size_t offset;
  } cases[] = {
      {"H\0i\0\0\0"s, "Hi", false, 6},
      {"H\0i"s, "H", true, 2},  // no terminator, odd length: the last byte stays unread
      {"\x3D\xD8\x00\xDE\0\0"s, "\xF0\x9F\x98\x80", false, 6},  // U+1F600 as a surrogate pair
      {"\x00\xDEx\0\0\0"s, "\xEF\xBF\xBDx", false, 6},          // unpaired low surrogate
      {"\x3D\xD8\0\0"s, "\xEF\xBF\xBD", false, 4},              // unpaired high surrogate
  };
  for (const Case& c : cases) {
    Reader r(c.body);
    EXPECT_EQ(r.ReadUTF16String(), c.text);
    EXPECT_EQ(r.LastErr().has_value(), c.eof);
    EXPECT_EQ(r.Offset(), c.offset);
  }
  // The zero unit ends the slice and is not part of it.
  const std::string units = "A\0B\0\0\0"s;
  Reader r(units);
  EXPECT_EQ(r.ReadUint16Slice(), (std::vector<uint16_t>{'A', 'B'}));
}

}  // namespace
}  // namespace ziruvar::protocol
