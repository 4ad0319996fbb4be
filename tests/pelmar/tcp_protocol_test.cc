/*
 * Checks how messages are framed on a byte stream: EncodeMessage appends a frame to a string and
 * DecodeMessage takes one frame from a Reader. Prefix and Be32 build frames by hand, so malformed
 * ones can be fed to the decoder. The edge cases run on a plain reader and through a buffered one,
 * and the outcomes must agree. The codec is registered through a free function rather than held by
 * the protocol object, so the fixture registers it anew before each test.
 */
#include "pelmar/protocol/tcp/tcp_protocol.h"

#include <gtest/gtest.h>

#include "pelmar/codec/proto/codec.h"
#include "pelmar/errors.h"
#include "pelmar/slots.h"
#include "support/bytes.h"

namespace pelmar::protocol::tcp {
namespace {

using testsupport::Bytes;

// Builds the eight bytes that open a frame: two magic bytes, type, reserved byte and the total
// length, high byte first. The total counts the whole frame, including these eight bytes and the
// four of the header length, so an empty frame is Prefix(12) + Be32(0).
std::string Prefix(uint32_t total, int type = 0, int reserved = 0) {
  return Bytes({0xAC, 0xDF, type, reserved, static_cast<int>(total >> 24),
                static_cast<int>((total >> 16) & 0xFF), static_cast<int>((total >> 8) & 0xFF),
                static_cast<int>(total & 0xFF)});
}

// Dropping the first four bytes of a prefix leaves just the big-endian number, used below as the
// header length.
std::string Be32(uint32_t v) { return Prefix(v).substr(4); }

class TCPProtocolTest : public testing::Test {
 protected:
  void SetUp() override { codec::proto::Init(); }
  TCPProtocol protocol_;
};

// The total 0x10 is 16: 8 bytes of prefix, 4 of header length and 4 of header, with no body.
TEST_F(TCPProtocolTest, HeartbeatFrameHasTheDocumentedBytes) {
  std::unique_ptr<Message> m = GetMessage();
  m->SetSeq(1);
  m->SetType(MessageTypeHeartbeat);
  std::string buf = "kept";
  ASSERT_TRUE(protocol_.EncodeMessage(*m, buf).has_value());
  EXPECT_EQ(buf, "kept" + Bytes({0xAC, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                                 0x04, 0x28, 0x01, 0x30, 0x09}))
      << "the frame is appended to what the buffer holds";
}

TEST_F(TCPProtocolTest, FramesSurviveAStreamThatDeliversOneByteAtATime) {
  std::string stream;
  for (int i = 1; i <= 2; ++i) {
    std::unique_ptr<Message> m = GetMessage();
    m->SetService("payservice");
    m->SetMethod("Order");
    m->SetMeta("app", "pay");
    m->SetSeq(static_cast<uint64_t>(i));
    m->SetType(MessageTypeRequest);
    m->SetError(i == 2 ? "failed" : "");
    m->SetStatus(i == 2 ? StatusError : StatusOK);
    // The bodies are 1000 times 'b', then 2000 times 'c', so a lost frame boundary shows in both
    // content and length.
    m->Data = std::string(static_cast<size_t>(i) * 1000, static_cast<char>('a' + i));
    ASSERT_TRUE(protocol_.EncodeMessage(*m, stream).has_value());
    PutMessage(std::move(m));
  }
  // Also through a buffer that holds the first frame whole but not the second.
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "plain");
    StringReader source(stream, 1);
    BufferedReader buffer(source, 1500);
    Reader& r = buffered ? static_cast<Reader&>(buffer) : source;
    for (int i = 1; i <= 2; ++i) {
      base::Result<std::unique_ptr<Message>> got = protocol_.DecodeMessage(r);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      const Message& m = **got;
      EXPECT_EQ(m.GetService(), "payservice");
      EXPECT_EQ(m.GetMethod(), "Order");
      EXPECT_EQ(m.GetMeta("app"), "pay");
      EXPECT_EQ(m.GetSeq(), static_cast<uint64_t>(i));
      EXPECT_EQ(m.GetType(), MessageTypeRequest);
      EXPECT_EQ(m.GetError(), i == 2 ? "failed" : "");
      EXPECT_EQ(m.GetStatus(), i == 2 ? StatusError : StatusOK);
      EXPECT_EQ(m.Data, std::string(static_cast<size_t>(i) * 1000, static_cast<char>('a' + i)));
    }
    base::Result<std::unique_ptr<Message>> end = protocol_.DecodeMessage(r);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(base::ErrEOF())) << "a clean end between frames is unwrapped";
    EXPECT_EQ(end.error().Text(), "EOF");
  }
}

TEST_F(TCPProtocolTest, DecodesEdgeFrames) {
  struct Case {
    const char* name;
    std::string stream;
    std::string error;  // "" for a frame that decodes
    size_t consumed;    // bytes taken from the stream
  };
  const std::string after = "NEXT";  // bytes of a following frame, never to be read
  // With a total of 14, two bytes remain after the first 12, so a header length of 3 cannot fit;
  // the frame has been taken whole by then. In the web request, 71 and 69 are the codes of 'G' and
  // 'E', found where the magic should be.
  std::vector<Case> cases = {
      {"empty frame", Prefix(12) + Be32(0) + after, "", 12},
      {"header only", Prefix(14) + Be32(2) + Bytes({0x28, 0x05}) + after, "", 14},
      {"reserved byte ignored", Prefix(12, 0, 0x7F) + Be32(0), "", 12},
      {"web request", "GET / HTTP/1.1\r\n", "protocol invalid, 4, 71, 69", 4},
      {"other protocol type", Prefix(12, 1) + Be32(0), "protocol type invalid", 4},
      {"header length one too long", Prefix(14) + Be32(3) + Bytes({0x28, 0x05}) + after,
       "message length invalid", 14},
      {"stream ends after the magic", Bytes({0xAC, 0xDF}),
       "failed to read tcp message prefix: unexpected EOF", 2},
      {"stream ends after the prefix", Prefix(12).substr(0, 4), "EOF", 4},
      {"stream ends inside the total length", Prefix(12).substr(0, 6), "unexpected EOF", 6},
      {"stream ends inside the frame", Prefix(20) + Be32(0) + "abc", "unexpected EOF", 15},
      {"header does not decode", Prefix(13) + Be32(1) + Bytes({0x00}),
       "proto: PBHeader: illegal tag 0 (wire type 0)", 13},
      {"declared length above the bound", Prefix(0xFFFFFFFF) + after,
       "message length 4294967295 exceeds the maximum frame size 16777216", 8},
  };
  // Totals 0 to 11 cannot cover the 12 fixed bytes, and are refused before the header length is
  // read.
  for (uint32_t total = 0; total < 12; ++total) {
    cases.push_back(
        {"short total length", Prefix(total) + Be32(0) + after, "message length invalid", 8});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader r(c.stream);
    base::Result<std::unique_ptr<Message>> got = protocol_.DecodeMessage(r);
    EXPECT_EQ(r.consumed(), c.consumed);
    // Through a buffer the frame is taken where it lies, with the same outcome.
    StringReader source(c.stream, 3);
    // Every stream here is shorter than the 64 bytes of the buffer. The consumed count is not
    // compared on this run, since a buffer may read ahead of the frame.
    BufferedReader buffer(source, 64);
    base::Result<std::unique_ptr<Message>> via_buffer = protocol_.DecodeMessage(buffer);
    EXPECT_EQ(via_buffer.has_value(), got.has_value());
    if (!via_buffer.has_value()) {
      EXPECT_EQ(via_buffer.error().Text(), c.error);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ((*got)->Data, "");
      EXPECT_EQ((*got)->GetService(), "");
      EXPECT_EQ((*got)->GetMetaData(), nullptr);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST_F(TCPProtocolTest, FrameSizeBoundIsASetting) {
  TCPProtocol small(64);
  // 12 fixed bytes and 52 of body make exactly 64: the bound itself is still allowed, 65 is not.
  std::string body(64 - 12, 'b');
  StringReader fits(Prefix(64) + Be32(0) + body);
  base::Result<std::unique_ptr<Message>> got = small.DecodeMessage(fits);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Data, body);

  StringReader too_big(Prefix(65) + Be32(0) + body + "b");
  got = small.DecodeMessage(too_big);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "message length 65 exceeds the maximum frame size 64");
  // The server tells this refusal from other read failures by its identity.
  EXPECT_TRUE(got.error().Is(pelmar::ErrFrameTooLarge()));
  EXPECT_EQ(too_big.consumed(), 8u);
}

TEST_F(TCPProtocolTest, EncodingNeedsTheRegisteredCodec) {
  std::unique_ptr<Message> m = GetMessage();
  m->SetSeq(1);
  RegisterCodec(nullptr);
  std::string buf = "kept";
  base::Status st = protocol_.EncodeMessage(*m, buf);
  // Registered again before the assertions: a failing ASSERT returns at once and would leave the
  // codec unset.
  codec::proto::Init();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "failed to encode message: codec undefined");
  EXPECT_EQ(buf, "kept");
}

TEST_F(TCPProtocolTest, InitInstallsTheProtocol) {
  Init(1024);
  auto* installed = dynamic_cast<TCPProtocol*>(GetProtocol().get());
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->max_frame_size(), 1024u);
  // A default-constructed protocol has its own bound of 16777216 bytes, whatever Init was given.
  EXPECT_EQ(TCPProtocol().max_frame_size(), 16u * 1024 * 1024);
  EXPECT_EQ(size4bp().Width(), 4);
}

}  // namespace
}  // namespace pelmar::protocol::tcp
