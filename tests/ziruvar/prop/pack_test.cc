/*
 * Checks packing and unpacking of message bodies from both ends: known bytes for the rolling mask,
 * round trips through the packer, and peer bodies built by hand. The header is shared state:
 * packing rewrites its Flag, Len and Mask, and unpacking needs those values to reverse the work.
 * Damaged or oversized zlib input must come back as an error.
 */
#include "ziruvar/prop/pack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "ziruvar/prop/mix_table.h"
#include "ziruvar/prop/zlib_processor.h"

namespace ziruvar::prop {
namespace {

using namespace std::string_literals;

uint8_t Mask0x10() { return 0x10; }

MsgHeader Header(uint8_t flag, uint16_t len = 8) {
  MsgHeader h = NewDefaultMsgHeader(4001);
  h.Flag = flag;
  h.Len = len;
  return h;
}

std::string Sample(size_t n) {
  std::string s(n, '\0');
  // The i / 256 term shifts each block of 256: byte 0 is 0 and byte 256 is 1, so swapped blocks
  // would show.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
  return s;
}

std::string Deflated(const std::string& src) {
  uLongf size = compressBound(src.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(src.data()),
            src.size(), 9);
  out.resize(size);
  return out;
}

TEST(MixTable, UnpackTableUndoesPackTable) {
  int moved = 0;
  for (int x = 0; x < 256; ++x) {
    // The unpack table yields the complement: x = 0 comes back as 0xFF before the ~.
    EXPECT_EQ(static_cast<uint8_t>(~UnpackMixTable[PackMixTable[x]]), x);
    moved += PackMixTable[x] != x;
  }
  EXPECT_GT(moved, 200) << "the substitution must scramble the bytes";
}

TEST(PackBody, RollingMaskOfFiveZeroBytes) {
  MsgHeader h = Header(kFlagMask);
  std::string body(5, '\0');
  PackBody(body, &h, Mask0x10);
  // Each byte is XORed with the mask, then the mask with the index, in hex: 10, 10^1=11, 11^2=13,
  // 13^3=10, 10^4=14. The last value goes into the header, and unpacking walks back from it to
  // 0x10.
  EXPECT_EQ(body, "\x10\x10\x11\x13\x10");
  EXPECT_EQ(h.Mask, 0x14);
  EXPECT_EQ(h.Flag, 0x42);
  EXPECT_EQ(h.Len, 13);

  ASSERT_TRUE(unpackByHeader(&h, body));
  EXPECT_EQ(body, std::string(5, '\0'));
  EXPECT_EQ(h.Mask, 0x10);
  EXPECT_EQ(h.Flag, 0x42) << "the packed flag stays";
}

TEST(PackBody, DefaultFlagsDropTheStoredZlibStreamAndRoundTrip) {
  for (size_t n : {1, 100, 5000, 70000}) {
    const std::string original = Sample(n);
    std::string body = original;
    MsgHeader h = NewDefaultMsgHeader(4001);
    PackBody(body, &h);
    EXPECT_EQ(h.Flag, 0x46) << n;
    EXPECT_EQ(body.size(), n);
    // Len is 16 bits: 70000 + 8 is stored as 4472, so the unpack below is given the real size.
    EXPECT_EQ(h.Len, static_cast<uint16_t>(8 + n));
    // A single byte may map to itself, so only longer bodies must differ.
    if (n >= 100) {
      EXPECT_NE(body, original);
    }

    ASSERT_TRUE(detail::UnpackBytes(&h, body, body.size(), kDefaultMaxMessageSize));
    EXPECT_EQ(body, original) << n;
  }
}

TEST(PackBody, EmptyPackedAndHeaderlessBodies) {
  MsgHeader h = NewDefaultMsgHeader(1);
  h.Len = 0;
  h.Offset = 0;
  std::string empty;
  PackBody(empty, &h);
  // With nothing to compress the zlib bit 0x08 stays set, unlike the 0x46 of a filled body.
  EXPECT_EQ(h.Flag, 0x4E);
  EXPECT_EQ(h.Len, 8);
  EXPECT_EQ(h.Offset, 8);

  std::string body = "abc";
  MsgHeader packed = Header(0x46, 11);
  PackBody(body, &packed);
  EXPECT_EQ(body, "abc") << "already packed";
  EXPECT_EQ(packed.Len, 11);

  PackBody(body, nullptr);
  EXPECT_NE(body, "abc") << "a default header still packs";
}

TEST(UnpackByHeader, UnpackedBodyIsReturnedAsRead) {
  std::string body = "\x01\x02\x03";
  // Without kFlagPacked the other flags are ignored.
  MsgHeader h = Header(kFlagMask | kFlagMix | kFlagZlib | kFlagSubpack, 11);
  ASSERT_TRUE(unpackByHeader(&h, body));
  EXPECT_EQ(body, "\x01\x02\x03");
}

TEST(UnpackByHeader, InflatesAPeersZlibBody) {
  const std::string original(20000, 'z');
  std::string body = Deflated(original);
  ASSERT_LT(body.size(), 1000u);
  MsgHeader h = Header(kFlagPacked | kFlagZlib, static_cast<uint16_t>(8 + body.size()));
  ASSERT_TRUE(unpackByHeader(&h, body));
  EXPECT_EQ(body, original);

  // Compressed, substituted and masked, in the order a packer applies them.
  body = Deflated(original);
  for (char& c : body) c = static_cast<char>(PackMixTable[static_cast<uint8_t>(c)]);
  uint8_t mask = 0x5A;
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(body[i] ^ mask);
    mask ^= static_cast<uint8_t>(i);
  }
  h = Header(0x4E, static_cast<uint16_t>(8 + body.size()));
  // Unpacking starts from the mask left after the last byte and must arrive back at 0x5A.
  h.Mask = mask;
  ASSERT_TRUE(unpackByHeader(&h, body));
  EXPECT_EQ(body, original);
  EXPECT_EQ(h.Mask, 0x5A);
}

TEST(UnpackByHeader, BadOrOversizedZlibIsAnError) {
  std::string body = "not a zlib stream";
  MsgHeader h = Header(kFlagPacked | kFlagZlib, static_cast<uint16_t>(8 + body.size()));
  base::Status st = unpackByHeader(&h, body);
  ASSERT_FALSE(st);
  // 'n' and 'o' read as 0x6E6F = 28271, which is not a multiple of 31 as a zlib header must be.
  EXPECT_EQ(st.error().Text(), "zlib: incorrect header check");

  std::string truncated = Deflated(std::string(5000, 'a'));
  truncated.resize(truncated.size() / 2);
  st = unpackByHeader(&h, truncated);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrUnexpectedEOF()));

  std::string bomb = Deflated(std::string(1 << 20, '\0'));
  st = unpackByHeader(&h, bomb, 100000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "zlib: body inflates beyond 100000 bytes");
}

TEST(ZlibProcessor, StoredStreamIsLongerAndInflatesBack) {
  // A stored block holds at most 65535 bytes, so 65536 needs a second one.
  for (size_t n : {0, 1, 65536}) {
    const std::string src = Sample(n);
    CompressedBytes out = zlibP().Compress(src);
    EXPECT_GT(out.bytes().size(), n);
    base::Result<std::string> back = zlibUnCompress(out.bytes());
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, src);
  }
}

}  // namespace
}  // namespace ziruvar::prop
