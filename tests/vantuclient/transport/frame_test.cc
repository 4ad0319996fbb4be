// The full-duplex frame: header bytes, the write split by buffer size, and bounded reads.
#include "vantuclient/transport/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace vantuclient::transport {
namespace {

// The letters cycle from a to z, so byte 26 is 'a' again and pieces joined in the wrong order tend
// to show up in a comparison, where a constant fill would hide them.
std::string Payload(size_t n) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + i % 26);
  return p;
}

TEST(VantuFrame, WritesInOneOrTwoPiecesByBufferSize) {
  struct Case {
    size_t payload;
    std::vector<size_t> writes;
  };
  // Sizes include the 8 header bytes. A payload of 1400 still goes out as one write of 1408; with
  // 1401 the frame is 1409 bytes, so the first write takes 1024 (header plus 1016 payload bytes)
  // and the second the remaining 385.
  const std::vector<Case> cases = {
      {0, {8}},       {100, {108}},   {504, {512}},        {505, {513}},         {1016, {1024}},
      {1017, {1025}}, {1400, {1408}}, {1401, {1024, 385}}, {5000, {1024, 3984}},
  };
  for (const Case& c : cases) {
    std::string payload = Payload(c.payload);
    std::vector<std::string> writes;
    auto st = WriteFrame(0x01020304, payload, [&](std::string_view b) -> base::Status {
      // Copied at once, so the checks after the call don't depend on the view outliving the
      // callback.
      writes.emplace_back(b);
      return {};
    });
    ASSERT_TRUE(st);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& w : writes) {
      sizes.push_back(w.size());
      joined += w;
    }
    EXPECT_EQ(sizes, c.writes) << c.payload;
    EXPECT_EQ(joined, EncodeFrame(0x01020304, payload)) << c.payload;
  }
  // The 100-byte frame: length word with bit 31 set, then the id, big-endian.
  std::string frame = EncodeFrame(0x01020304, Payload(100));
  // 0x64 is 100: the length counts the payload without the header. The explicit size 8 keeps the
  // zero bytes, which would otherwise end the literal.
  EXPECT_EQ(frame.substr(0, 8), std::string("\x80\x00\x00\x64\x01\x02\x03\x04", 8));
  // A failed first write stops the frame.
  int calls = 0;
  // 2000 bytes would need two writes, so a count of 1 proves that the second was skipped.
  auto st = WriteFrame(1, Payload(2000), [&](std::string_view) -> base::Status {
    ++calls;
    return base::Fail("write failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
}

// Two connected ends of a local stream socket: {reader, writer}.
std::pair<std::unique_ptr<platform::net::Conn>, std::unique_ptr<platform::net::Conn>> Pipe() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::make_unique<platform::net::Conn>(fds[0]),
          std::make_unique<platform::net::Conn>(fds[1])};
}

TEST(VantuFrame, ReadsFramesWithAndWithoutId) {
  auto [reader, writer] = Pipe();
  // Both frames are queued before the first read, so the second read succeeds only if the first
  // consumed exactly its own bytes. The second frame has bit 31 clear and therefore a 4-byte
  // header with no id.
  ASSERT_TRUE(writer->WriteAll(EncodeFrame(7, "answer") + std::string("\x00\x00\x00\x02hi", 6)));
  auto f = ReadFrame(*reader);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->full_duplex);
  EXPECT_EQ(f->id, 7u);
  EXPECT_EQ(f->payload, "answer");
  auto plain = ReadFrame(*reader);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_FALSE(plain->full_duplex);
  EXPECT_EQ(plain->payload, "hi");
}

TEST(VantuFrame, RefusesOversizedAndTruncatedFrames) {
  struct Case {
    std::string bytes;
    size_t max;
    std::string error;
  };
  // With bit 31 masked off, 0xFFFFFFFF declares 2147483647 bytes. The limit is inclusive: 64
  // passes and 65 fails. A stream that ends inside the header or payload is "unexpected EOF", one
  // that ends before the first byte is plain "EOF".
  const std::vector<Case> cases = {
      // The largest length the word can declare, refused before any allocation.
      {std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x01", 8), kDefaultMaxPayloadLength,
       "vantu frame of 2147483647 bytes exceeds the limit of 16777216 bytes"},
      {EncodeFrame(2, std::string(65, 'x')), 64,
       "vantu frame of 65 bytes exceeds the limit of 64 bytes"},
      {EncodeFrame(2, std::string(64, 'x')), 64, ""},
      {std::string("\x80\x00\x00\x05\x00\x00\x00\x03"
                   "ab",
                   10),
       kDefaultMaxPayloadLength, "unexpected EOF"},
      {std::string("\x80\x00\x00\x05\x00\x00", 6), kDefaultMaxPayloadLength, "unexpected EOF"},
      {"", kDefaultMaxPayloadLength, "EOF"},
  };
  for (const Case& c : cases) {
    auto [reader, writer] = Pipe();
    ASSERT_TRUE(writer->WriteAll(c.bytes));
    // Closes the writing end, so a short frame ends in EOF instead of leaving ReadFrame waiting
    // for more bytes.
    writer.reset();
    auto f = ReadFrame(*reader, c.max);
    if (c.error.empty()) {
      EXPECT_TRUE(f) << f.error().Text();
    } else {
      ASSERT_FALSE(f) << c.error;
      EXPECT_EQ(f.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vantuclient::transport
