/*
 * Checks the message codec from both sides. Encoder output is cut into frames by Frames and
 * compared field by field, while the decoder is fed either that output or bytes built by Raw and
 * RawPart, which allow headers the encoder would not write. A long message travels as several
 * parts, and Decode gathers them in a subMsgBuffer that lives from call to call. Most tests bring
 * a buffer of their own, so an unfinished message cannot reach another test; the last one uses the
 * process-wide buffer.
 */
#include "ziruvar/prop/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ziruvar/prop/pack.h"

namespace ziruvar::prop {
namespace {

using namespace std::string_literals;

// One frame as it lies on the wire. The body may still be packed, route is set when the header
// leaves room for one, and trailer is set for a part of a split message.
struct Frame {
  MsgHeader header;
  std::optional<MsgBaseRoute> route;
  std::string body;
  std::optional<MsgSubpackHeader> trailer;
};

// Splits an encoded buffer into its frames, trusting the encoder's Len and Offset.
std::vector<Frame> Frames(std::string_view buf) {
  std::vector<Frame> out;
  while (!buf.empty()) {
    Frame f;
    f.header = MsgHeader::FromBytes(buf);
    size_t at = kMsgHeaderSize;
    if (f.header.Offset > kMsgHeaderSize) {
      f.route = MsgBaseRoute::FromBytes(buf.substr(at));
      at += kMsgBaseRouteSize;
    }
    // Len covers the whole frame, trailer included. A part with Len 6036 and no route holds 6036 -
    // 28 - 8 = 6000 body bytes.
    size_t end = f.header.Len;
    if (f.header.Flag & kFlagSubpack) {
      end -= kMsgSubpackHeaderSize;
      f.trailer = MsgSubpackHeader::FromBytes(buf.substr(end));
    }
    f.body = std::string(buf.substr(at, end - at));
    out.push_back(f);
    // Moves on to the next frame. A Len of 0 would keep this loop running for good, so
    // hand-written frames do not belong here.
    buf.remove_prefix(f.header.Len);
  }
  return out;
}

std::string Body(size_t n) {
  std::string s(n, '\0');
  // The first term alone repeats every 256 bytes; the second changes the pattern from one block to
  // the next, so parts that are swapped or shifted do not compare equal.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 8));
  return s;
}

std::string Encoded(std::string body, std::optional<MsgBaseRoute> route = std::nullopt) {
  Message msg = NewMessage(4001);
  msg.SetBody(std::move(body));
  msg.SetRoute(std::move(route));
  std::string buf;
  Encode(msg, buf);
  return buf;
}

// A frame written by hand: header, route, body as given, trailer.
std::string Raw(MsgHeader h, std::string_view body,
                std::optional<MsgSubpackHeader> trailer = std::nullopt,
                std::optional<MsgBaseRoute> route = std::nullopt) {
  // Nothing is computed or checked here: Len, Flag and Offset go out as the caller set them, even
  // where they contradict the bytes that follow.
  std::string out;
  h.AppendTo(out);
  if (route) route->AppendTo(out);
  out.append(body);
  if (trailer) trailer->AppendTo(out);
  return out;
}

// An unpacked part of size bytes: index, GUID byte, announced size (offset included).
std::string RawPart(uint32_t index, uint8_t guid, std::string_view part, uint32_t message_size) {
  // Header 8, part, trailer 28: "abc" makes a frame of 39 bytes, the total length quoted in the
  // error texts below. The packed flag is not set, so the body comes back as written.
  MsgHeader h{.Len = static_cast<uint16_t>(8 + part.size() + 28),
              .MessageID = 7,
              .Flag = kFlagSubpack,
              .Offset = 8};
  protocol::UUID id;
  // Sixteen equal bytes make the id predictable in the mismatch error.
  id.MutableBytes().fill(guid);
  return Raw(
      h, part,
      MsgSubpackHeader{
          .GUID = id, .MessageSize = message_size, .RealSize = message_size, .Index = index});
}

// Calls Decode once and expects the stream to be used up. That works for split messages because
// Decode reads on past parts that do not complete one.
base::Result<std::optional<Message>> DecodeAll(std::string_view data, subMsgBuffer& state) {
  StringStreamReader r(data);
  base::Result<std::optional<Message>> got = Decode(r, state);
  EXPECT_EQ(r.Remaining(), 0u);
  return got;
}

TEST(Encode, EmptyBodyIsAnEightByteFrame) {
  // Numbers go low byte first: 08 00 is the length 8, and A1 0F is 0x0FA1, the id 4001. The s
  // suffix keeps the zero bytes in the string.
  EXPECT_EQ(Encoded(""), "\x08\x00\xA1\x0F\x00\x4E\x00\x08"s);
}

// A frame may reach 8192 bytes: 8184 + 8 fits, one byte more splits. Parts take 6000 body bytes,
// so 8185 gives 6000 + 36 and 2185 + 36. A route adds 24 bytes to every part: 8161 gives 6000 + 60
// and 2161 + 60.
TEST(Encode, SplitBoundary) {
  struct Case {
    size_t body;
    bool routed;
    std::vector<uint16_t> lens;
  } cases[] = {
      {8184, false, {8192}},
      {8185, false, {6036, 2221}},
      {8160, true, {8192}},
      {8161, true, {6060, 2221}},
  };
  for (const Case& c : cases) {
    std::optional<MsgBaseRoute> route;
    if (c.routed) route = MsgBaseRoute{.FromServer = 1, .ToServer = 2, .ServerType = 3};
    std::string buf = Encoded(Body(c.body), route);
    std::vector<Frame> frames = Frames(buf);
    ASSERT_EQ(frames.size(), c.lens.size()) << c.body;
    size_t total = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].header.Len, c.lens[i]) << c.body << " part " << i;
      EXPECT_EQ(frames[i].route.has_value(), c.routed);
      EXPECT_EQ(frames[i].header.Flag & kFlagZlib, 0) << "the stored stream never wins";
      total += frames[i].header.Len;
    }
    EXPECT_EQ(total, buf.size());
  }
}

TEST(Encode, NineThousandBytesInTwoParts) {
  const std::string original = Body(9000);
  std::string buf = Encoded(original);
  std::vector<Frame> frames = Frames(buf);
  ASSERT_EQ(frames.size(), 2u);
  const uint16_t lens[] = {6036, 3036};
  const size_t sizes[] = {6000, 3000};
  for (uint32_t i = 0; i < 2; ++i) {
    const Frame& f = frames[i];
    EXPECT_EQ(f.header.Len, lens[i]);
    EXPECT_EQ(f.header.Flag, 0x47);
    EXPECT_EQ(f.header.Offset, 8);
    EXPECT_EQ(f.header.MessageID, 4001);
    EXPECT_EQ(f.body.size(), sizes[i]);
    ASSERT_TRUE(f.trailer);
    EXPECT_EQ(f.trailer->Index, i);
    // The announced size counts the 8 header bytes once on top of the 9000 body bytes, whatever
    // the number of parts.
    EXPECT_EQ(f.trailer->MessageSize, 9008u);
    EXPECT_EQ(f.trailer->RealSize, 9008u);
    // The shared id ties the parts together; Index gives their place.
    EXPECT_EQ(f.trailer->GUID, frames[0].trailer->GUID);
    EXPECT_EQ(f.trailer->GUID.Version(), 4u);
  }
  EXPECT_EQ(frames[0].header.Mask, frames[1].header.Mask);

  subMsgBuffer state;
  base::Result<std::optional<Message>> got = DecodeAll(buf, state);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->GetBody(), original);
  EXPECT_EQ((*got)->GetMessageID(), 4001);
  // The header handed back describes the joined message, not its last frame.
  EXPECT_EQ((*got)->GetHeader().Len, 9008);
  EXPECT_FALSE(state.Collecting());
}

TEST(EncodeDecode, RoundTrips) {
  MsgBaseRoute route{.FromServer = 11, .ToServer = 22, .ServerType = 33, .Reserved = 44};
  route.GUID = protocol::GetUUID();
  // One buffer serves all rounds, so anything left over from one message would disturb the next.
  subMsgBuffer state;
  // Empty, tiny, both sides of the split limit, more than a 16-bit length can express, and
  // 2,000,000 bytes, which take 334 parts.
  for (size_t n : {0, 1, 8184, 8185, 70000, 2'000'000}) {
    for (bool routed : {false, true}) {
      const std::string original = Body(n);
      std::string buf = Encoded(original, routed ? std::optional(route) : std::nullopt);
      for (const Frame& f : Frames(buf)) {
        // 6060 is a full part with a route, 8192 the largest unsplit frame.
        EXPECT_LE(f.header.Len, f.trailer ? 6060 : 8192);
      }
      base::Result<std::optional<Message>> got = DecodeAll(buf, state);
      ASSERT_TRUE(got) << n << ": " << got.error().Text();
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->GetBody(), original) << n;
      EXPECT_EQ((*got)->GetRoute(), routed ? std::optional(route) : std::nullopt);
    }
  }
}

TEST(Encode, AlreadyPackedMessageIsWrittenWithItsLength) {
  Message msg = NewMessage(kHeartbeatMessageID);
  msg.SetBody("12345678");
  std::string first, second;
  // Encode packs the body inside the message, so msg is no longer plain after this call.
  Encode(msg, first);
  Encode(msg, second);  // sent again without UnFilled: the packed body goes out as it is
  EXPECT_EQ(first, second);
  EXPECT_EQ(Frames(second)[0].header.Len, 16);

  // Takes back the packed mark before the new body is set, so the third Encode packs it again. The
  // decode below would not give the plain text otherwise.
  msg.UnFilled();
  msg.SetBody("12345678");
  std::string third;
  Encode(msg, third);
  subMsgBuffer state;
  base::Result<std::optional<Message>> got = DecodeAll(third, state);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->GetBody(), "12345678");
}

TEST(Encode, AReceivedMessageSentOnGetsTheHeaderOfTheFrameWritten) {
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      // A header part declared shorter than the 8 header bytes.
      {"offset 2", Raw(MsgHeader{.Len = 13, .MessageID = 3, .Offset = 2}, "hello world")},
      // A message reassembled from parts keeps the split flag of its last part.
      {"split", RawPart(0, 1, "abc", 8 + 3)},
  };
  for (const Case& c : cases) {
    subMsgBuffer state;
    base::Result<std::optional<Message>> got = DecodeAll(c.wire, state);
    ASSERT_TRUE(got && *got) << c.name;
    Message reply = **got;
    // The received header still has the odd offset or the split flag in it. Encode must work these
    // out afresh, or the peer would misread the reply.
    reply.UnFilled();
    reply.SetBody("reply");
    std::string buf;
    Encode(reply, buf);
    const std::vector<Frame> frames = Frames(buf);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].header.Offset, kMsgHeaderSize) << c.name;
    EXPECT_FALSE(frames[0].header.Flag & kFlagSubpack) << c.name;
    base::Result<std::optional<Message>> back = DecodeAll(buf, state);
    ASSERT_TRUE(back && *back) << c.name << ": " << (back ? "" : back.error().Text());
    EXPECT_EQ((*back)->GetBody(), "reply") << c.name;
  }
}

// The flag alone announces the route, although Offset leaves no room for it. The decoder reads its
// 24 bytes and corrects Offset to 32, and the 5 bytes left of Len are the body.
TEST(Decode, RouteFlagWithOffset8ReadsTheRoute) {
  MsgBaseRoute route{.FromServer = 5, .ToServer = 6};
  MsgHeader h{
      .Len = 32 + 5, .MessageID = 9, .Flag = kFlagHasRoute | kFlagMask | kFlagMix, .Offset = 8};
  subMsgBuffer state;
  base::Result<std::optional<Message>> got = DecodeAll(Raw(h, "hello", std::nullopt, route), state);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->GetBody(), "hello") << "not packed: returned as read";
  EXPECT_EQ((*got)->GetRoute(), route);
  EXPECT_EQ((*got)->GetHeader().Offset, 32);
}

TEST(Decode, ReassemblesInArrivalOrderAroundOtherFrames) {
  subMsgBuffer state;
  const std::string other = Encoded("between");
  // Three parts of a nine-byte message with a whole frame and a zero-size part in between. The
  // zero-size part has a different id, yet causes no mismatch error.
  std::string stream = RawPart(0, 1, "abc", 8 + 9) + other + RawPart(1, 1, "def", 8 + 9) +
                       RawPart(0, 0, "xx", 0) + RawPart(2, 1, "ghi", 8 + 9);
  // One reader across the three calls, since each Decode must stop exactly where the next has to
  // start.
  StringStreamReader r(stream);

  base::Result<std::optional<Message>> got = Decode(r, state);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->GetBody(), "between");
  EXPECT_TRUE(state.Collecting());
  EXPECT_EQ(state.Collected(), 3u);

  got = Decode(r, state);  // the second part, then the zero-size part
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got) << "a zero-size part gives no message";
  EXPECT_EQ(state.Collected(), 6u) << "and leaves the collection alone";

  got = Decode(r, state);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->GetBody(), "abcdefghi");
  EXPECT_EQ((*got)->GetMessageID(), 7);
  EXPECT_EQ((*got)->GetHeader().Len, 17);
  EXPECT_EQ(r.Remaining(), 0u);
}

// A part with index 0 always opens a new message: the collected "abc" is dropped without an error,
// and the result comes from the second id alone.
TEST(Decode, NewFirstPartRestartsTheCollection) {
  subMsgBuffer state;
  std::string stream =
      RawPart(0, 1, "abc", 8 + 6) + RawPart(0, 2, "xyz", 8 + 6) + RawPart(1, 2, "!!!", 8 + 6);
  base::Result<std::optional<Message>> got = DecodeAll(stream, state);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->GetBody(), "xyz!!!");
}

// The stray part is read to its end before it is refused, so the next call starts on a frame
// boundary and can finish the message that was being collected.
TEST(Decode, GUIDMismatchIsRejectedAndKeepsTheCollection) {
  subMsgBuffer state;
  std::string stream =
      RawPart(0, 1, "abc", 8 + 6) + RawPart(1, 2, "def", 8 + 6) + RawPart(1, 1, "def", 8 + 6);
  StringStreamReader r(stream);
  base::Result<std::optional<Message>> got = Decode(r, state);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "subpack guid error [1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1] != "
            "[2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2], total length: 39");
  EXPECT_TRUE(state.Collecting());
  got = Decode(r, state);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->GetBody(), "abcdef");
}

TEST(Decode, RejectsPartsThatDoNotFitTheirMessage) {
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
  } cases[] = {
      {"size below offset", RawPart(0, 1, "abc", 5),
       "subpack message size error: 5 with offset 8, maximum message size 1000"},
      {"size above maximum", RawPart(0, 1, "abc", 8 + 1001),
       "subpack message size error: 1009 with offset 8, maximum message size 1000"},
      {"first part overflows", RawPart(0, 1, "abcdef", 8 + 4),
       "subpack overflow: 6 bytes at 0 of a 4-byte message"},
      {"later part overflows", RawPart(0, 1, "abc", 8 + 5) + RawPart(1, 1, "def", 8 + 5),
       "subpack overflow: 3 bytes at 3 of a 5-byte message"},
      {"nothing collected", RawPart(1, 1, "abc", 8 + 6),
       "subpack 1 arrived with no message being collected, total length: 39"},
      {"after a finished message", RawPart(0, 1, "abc", 8 + 3) + RawPart(1, 1, "def", 8 + 3),
       "subpack 1 arrived with no message being collected, total length: 39"},
  };
  for (const Case& c : cases) {
    // A limit of 1000 bytes in place of the default, so small announced sizes can exceed it.
    subMsgBuffer state(1000);
    StringStreamReader r(c.stream);
    base::Result<std::optional<Message>> got;
    // Some cases fail at a later frame: in the last one the first call returns a finished message,
    // and the second meets a part with nothing to join.
    do {
      got = Decode(r, state);
    } while (got && r.Remaining() > 0);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
    // Unlike an id mismatch, these errors leave no collection behind, even when a first part had
    // been accepted.
    EXPECT_FALSE(state.Collecting()) << c.name;
  }
}

TEST(Decode, ReadAndFormatErrors) {
  const std::string frame = Encoded("payload");
  const std::string part = RawPart(0, 1, "abc", 8 + 6);
  // Cut to 20 bytes below, this leaves 12 of the 24 route bytes.
  MsgHeader routed{.Len = 40, .Flag = kFlagHasRoute, .Offset = 8};
  // Claims a zlib body but carries "oops", so reading succeeds and unpacking fails.
  MsgHeader packed_zlib{.Len = 8 + 4, .Flag = kFlagPacked | kFlagZlib, .Offset = 8};
  // A length of 6 cannot even hold the 8 header bytes.
  MsgHeader short_len{.Len = 6, .Offset = 8};
  // A part needs at least 8 + 28 = 36 bytes, so 30 leaves no room for the trailer.
  MsgHeader short_part{.Len = 30, .Flag = kFlagSubpack, .Offset = 8};
  // Plain EOF means the stream ended before a frame began; once a frame has started, the same end
  // is an unexpected EOF. The prefix tells which piece was being read.
  struct Case {
    std::string stream;
    const char* error;
  } cases[] = {
      {"", "failed to reading message header: EOF"},
      {frame.substr(0, 5), "failed to reading message header: unexpected EOF"},
      {"\x00\x00\x01\x00\x00\x00\x00\x08"s, "message length error"},
      {Raw(short_len, ""), "message length error"},
      {Raw(short_part, ""), "message length error"},
      {Raw(routed, "", std::nullopt, MsgBaseRoute{}).substr(0, 20),
       "failed to reading message route header: unexpected EOF"},
      {frame.substr(0, frame.size() - 1), "failed to reading body: unexpected EOF"},
      {part.substr(0, 10), "failed to reading subpack message: unexpected EOF"},
      {part.substr(0, part.size() - 1), "failed to reading message subpack: unexpected EOF"},
      {Raw(packed_zlib, "oops"), "failed to unpack body: zlib: incorrect header check"},
  };
  for (const Case& c : cases) {
    subMsgBuffer state;
    StringStreamReader r(c.stream);
    base::Result<std::optional<Message>> got = Decode(r, state);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  subMsgBuffer state;
  StringStreamReader r("");
  base::Result<std::optional<Message>> got = Decode(r, state);
  ASSERT_FALSE(got);
  // The error itself carries the added text, so a caller looking for the orderly end of a stream
  // has to ask the cause.
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_TRUE(got.error().Cause()->Is(base::ErrEOF())) << "the cause one level down";
}

TEST(Decode, ProcessWideStateIsUsedByDefault) {
  const std::string original = Body(10000);
  std::string buf = Encoded(original);
  StringStreamReader r(buf);
  base::Result<std::optional<Message>> got = Decode(r);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->GetBody(), original);
  // Target is the body size without the 8 header bytes, and it still stands after the message is
  // complete. Reading it from subBuf() shows which buffer the call used.
  EXPECT_EQ(subBuf().Target(), 10000u);
}

}  // namespace
}  // namespace ziruvar::prop
