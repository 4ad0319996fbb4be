/*
 * Pins how PBHeader turns fields into bytes and back. The first tests compare its output with
 * literal byte strings and feed it malformed input whose error texts must match exactly. Later
 * ones cover decoding rules, unknown fields and the metadata map that a header shares with its
 * caller and its clones. The last test sends random headers through the Protocol Buffers runtime,
 * using reflection on the same schema, and back again. Encode is the common way from a header to
 * its bytes.
 */
#include "pelmar/codec/proto/header.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <random>

#include "pelmar/codec/proto/header_schema.h"
#include "support/bytes.h"

namespace pelmar::codec::proto {
namespace {

using testsupport::Bytes;

// A failed Marshal is recorded here and gives "", so the caller's test runs on. Since "" is also
// the correct encoding of an empty header, the expectation inside is what tells the two apart.
std::string Encode(const PBHeader& h) {
  base::Result<std::string> out = h.Marshal();
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

TEST(PBHeader, EncodesTheDocumentedBytes) {
  PBHeader h;
  h.SetService("a");
  h.SetMethod("b");
  h.SetMeta("app", "");
  h.SetSeq(2);
  h.SetType(11);
  // Each tag is the field number times 8 plus the wire type, so 0x22 is field 4 with a length. The
  // map entry counts 7 bytes: 2 + 3 for the key "app" and 2 for the empty value, which is written
  // out as 0x12 0x00. In all 3 + 3 + 9 + 2 + 2 = 19 bytes.
  const std::string want = Bytes({0x0A, 0x01, 0x61, 0x12, 0x01, 0x62, 0x22, 0x07, 0x0A, 0x03, 0x61,
                                  0x70, 0x70, 0x12, 0x00, 0x28, 0x02, 0x30, 0x0B});
  EXPECT_EQ(Encode(h), want);
  EXPECT_EQ(h.Size(), 19u);
  EXPECT_EQ(h.String(),
            R"(Service: "a" Method: "b" MetaData { key: "app" value: "" } Seq: 2 Type: 11)");

  // Both buffers are 6 bytes larger than the 19 needed, so the untouched 'x' bytes show which end
  // each method writes to. The 18-byte buffer below is one short and must give an error.
  std::string buf(25, 'x');
  ASSERT_EQ(h.MarshalToSizedBuffer(buf).value_or(0), 19u);
  EXPECT_EQ(buf, std::string(6, 'x') + want) << "written so that it ends at the end";
  std::string front(25, 'x');
  ASSERT_EQ(h.MarshalTo(front).value_or(0), 19u);
  EXPECT_EQ(front, want + std::string(6, 'x'));
  std::string small(18, 'x');
  EXPECT_FALSE(h.MarshalTo(small).has_value());

  PBHeader heartbeat;
  heartbeat.SetSeq(1);
  heartbeat.SetType(9);
  EXPECT_EQ(Encode(heartbeat), Bytes({0x28, 0x01, 0x30, 0x09}));
}

TEST(PBHeader, LeavesZeroValuesOut) {
  PBHeader h;
  EXPECT_EQ(Encode(h), "");
  // A map that exists but holds nothing encodes like no map, and an explicit Status 0 like one
  // never set. Neither difference survives a round trip.
  h.SetMetaData(std::make_shared<MetaData>());
  h.SetStatus(0);
  EXPECT_EQ(Encode(h), "") << "an empty map is left out";
  h.SetError("x");
  h.SetStatus(1);
  EXPECT_EQ(Encode(h), Bytes({0x1A, 0x01, 'x', 0x38, 0x01}));
}

TEST(PBHeader, DecoderErrors) {
  struct Case {
    std::string input;
    std::string error;
  };
  // A 64-bit varint takes at most ten bytes, so ten bytes that all announce a further one
  // overflow. The first case hits this in a tag, the second in the value of Seq.
  const std::string ten_ff(10, '\xFF');
  // Lengths are checked against the enclosing entry, not just the input: "hello" is all there, but
  // its entry claims only 2 bytes. In the illegal tag texts the wire type is the whole tag value:
  // 0x40 shifted left by 28 is 2^34 = 17179869184, and 2^34 / 8 = 2^31 becomes -2147483648 as a
  // signed 32-bit field number.
  const Case cases[] = {
      {ten_ff + "\x01", "proto: integer overflow"},
      {"\x28" + ten_ff + "\x01", "proto: integer overflow"},
      {Bytes({0x0A, 0x05, 'a', 'b'}), "unexpected EOF"},
      {Bytes({0x0A, 0x03, 'a', 'b'}), "unexpected EOF"},         // one byte short
      {Bytes({0x22, 0x03, 0x0A, 0x02, 'k'}), "unexpected EOF"},  // key runs past its entry
      {Bytes({0x28}), "unexpected EOF"},
      {Bytes({0x80}), "unexpected EOF"},
      {Bytes({0x22, 0x02, 0x0A, 0x05, 'h', 'e', 'l', 'l', 'o'}), "unexpected EOF"},
      {Bytes({0x41, 0x01, 0x02}), "unexpected EOF"},  // fixed64 of field 8 cut short
      {Bytes({0x43, 0x48, 0x01}), "unexpected EOF"},  // group of field 8 never ends
      {Bytes({0x0C}), "proto: PBHeader: wiretype end group for non-group"},
      {Bytes({0x00}), "proto: PBHeader: illegal tag 0 (wire type 0)"},
      {Bytes({0x02, 0x00}), "proto: PBHeader: illegal tag 0 (wire type 2)"},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x40}),
       "proto: PBHeader: illegal tag -2147483648 (wire type 17179869184)"},
      {Bytes({0x08, 0x01}), "proto: wrong wireType = 0 for field Service"},
      {Bytes({0x11}), "proto: wrong wireType = 1 for field Method"},
      {Bytes({0x1B}), "proto: wrong wireType = 3 for field Error"},
      {Bytes({0x20, 0x01}), "proto: wrong wireType = 0 for field MetaData"},
      {Bytes({0x2A, 0x00}), "proto: wrong wireType = 2 for field Seq"},
      {Bytes({0x35}), "proto: wrong wireType = 5 for field Type"},
      {Bytes({0x39}), "proto: wrong wireType = 1 for field Status"},
      {Bytes({0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "proto: negative length found during unmarshaling"},
      {Bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       "proto: negative length found during unmarshaling"},  // the end index would overflow
      {Bytes({0x42, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "proto: negative length found during unmarshaling"},
      {Bytes({0x22, 0x01, 0x1C}), "proto: unexpected end of group"},
      {Bytes({0x46}), "proto: illegal wireType 6"},
      {Bytes({0x47}), "proto: illegal wireType 7"},
  };
  for (const Case& c : cases) {
    PBHeader h;
    base::Status st = h.Unmarshal(c.input);
    ASSERT_FALSE(st.has_value()) << testing::PrintToString(c.input);
    EXPECT_EQ(st.error().Text(), c.error) << testing::PrintToString(c.input);
  }
  // These two errors must also be recognisable through Is, so returning a new error with the same
  // text would not be enough.
  PBHeader h;
  EXPECT_TRUE(h.Unmarshal("\x28").error().Is(base::ErrUnexpectedEOF()));
  EXPECT_TRUE(h.Unmarshal(ten_ff).error().Is(ErrIntOverflowHeader()));
}

TEST(PBHeader, DecodesAsProto3) {
  // All pieces are joined into one message, so later fields meet the state left by earlier ones: a
  // repeated Service replaces the first, while map entries add up and only an equal key is
  // overwritten. A missing key or value counts as "".
  PBHeader h;
  std::string input = Bytes({0x0A, 0x01, 'a', 0x0A, 0x01, 'b'});  // Service twice
  input += Bytes({0x22, 0x03, 0x0A, 0x01, 'k'});                  // entry without value
  input += Bytes({0x22, 0x03, 0x12, 0x01, 'v'});                  // entry without key
  input += Bytes({0x22, 0x08, 0x18, 0x07, 0x0A, 0x01, 'j', 0x12, 0x01, 'x'});  // field 3 skipped
  input += Bytes({0x22, 0x06, 0x0A, 0x01, 'j', 0x12, 0x01, 'y'});              // the same key again
  // The low seven bits of 0x8B give 11 and the last byte adds 0x10 shifted left by 28, which is
  // 2^32. Keeping 32 bits leaves 11.
  input += Bytes({0x30, 0x8B, 0x80, 0x80, 0x80, 0x10});                        // Type 2^32 + 11
  input += Bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  ASSERT_TRUE(h.Unmarshal(input).has_value());
  EXPECT_EQ(h.GetService(), "b");
  ASSERT_NE(h.GetMetaData(), nullptr);
  EXPECT_EQ(*h.GetMetaData(), (MetaData{{"", "v"}, {"j", "y"}, {"k", ""}}));
  EXPECT_EQ(h.GetType(), 11u) << "the low 32 bits of a longer varint";
  EXPECT_EQ(h.GetSeq(), UINT64_MAX);
  // The unknown field 3 inside a map entry is dropped, unlike unknown fields of the header itself,
  // which are kept.
  EXPECT_EQ(h.Unrecognized(), "");

  // Without any entry on the wire the map pointer stays null, so code that reads GetMetaData must
  // check it first.
  PBHeader empty;
  ASSERT_TRUE(empty.Unmarshal("").has_value());
  EXPECT_EQ(empty.GetMetaData(), nullptr);
  EXPECT_EQ(Encode(empty), "");
}

TEST(PBHeader, UnknownFieldsGoBackBehindStatusOnAClone) {
  // Status 1, then field 8 (varint), field 9 (a group holding a varint) and field 10 (bytes).
  const std::string unknown = Bytes({0x40, 0x05, 0x4B, 0x08, 0x01, 0x4C, 0x52, 0x01, 'z'});
  PBHeader request;
  // The unknown bytes stand between Status and Seq here. Encoding writes the known fields in order
  // of number and puts the unknown ones last, so the position changes but their bytes do not.
  ASSERT_TRUE(request.Unmarshal(Bytes({0x38, 0x01}) + unknown + Bytes({0x28, 0x07})).has_value());
  EXPECT_EQ(request.Unrecognized(), unknown);
  std::unique_ptr<Header> reply = request.Clone();
  reply->SetType(12);
  EXPECT_EQ(Encode(static_cast<PBHeader&>(*reply)),
            Bytes({0x28, 0x07, 0x30, 0x0C, 0x38, 0x01}) + unknown);
  // The clone must own its unknown bytes, because the request can be reset while the reply is
  // still in use.
  request.Reset();
  EXPECT_EQ(request.Unrecognized(), "");
  EXPECT_EQ(static_cast<PBHeader&>(*reply).Unrecognized(), unknown);
}

TEST(PBHeader, MetadataMapIsSharedNotCopied) {
  PBHeader h;
  // GetMeta gives "" for a missing key and for an empty value alike; MetaIsExist is what tells
  // them apart.
  EXPECT_EQ(h.GetMeta("app"), "");
  EXPECT_FALSE(h.MetaIsExist("app"));
  h.SetMeta("app", "");
  ASSERT_NE(h.GetMetaData(), nullptr) << "SetMeta creates the map";
  EXPECT_TRUE(h.MetaIsExist("app")) << "present with an empty value";

  auto callers = std::make_shared<MetaData>(MetaData{{"a", "1"}});
  // The header keeps the caller's pointer, so a write through either side shows on the other: "b"
  // arrives through the header, "c" through the caller.
  h.SetMetaData(callers);
  h.SetMeta("b", "2");
  (*callers)["c"] = "3";
  EXPECT_EQ(*callers, (MetaData{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(h.GetMeta("c"), "3");

  h.SetService("pay");
  // A clone has its own Service but the same map, so metadata set on a reply also appears in its
  // request. Code that needs separate metadata has to give the clone another map.
  std::unique_ptr<Header> clone = h.Clone();
  clone->SetMeta("d", "4");
  clone->SetService("other");
  EXPECT_EQ(h.GetMeta("d"), "4");
  EXPECT_EQ(h.GetService(), "pay");
  EXPECT_EQ(clone->GetMetaData(), callers);

  h.Reset();
  EXPECT_EQ(h.GetMetaData(), nullptr);
  EXPECT_EQ(callers->size(), 4u) << "Reset forgets the map without emptying it";
}

// Our codec and the Protocol Buffers runtime, driven by the same schema, must agree both ways.
TEST(PBHeader, AgreesWithTheRuntimeOnRandomHeaders) {
  namespace pb = google::protobuf;
  const pb::Descriptor* d = PBHeader::descriptor();
  ASSERT_EQ(d->full_name(), "proto.PBHeader");
  ASSERT_EQ(d->file()->name(), "header.proto");
  ASSERT_EQ(d->index(), 0);
  const pb::Reflection* r = HeaderPrototype().GetReflection();
  // The fixed seed gives the same headers on each run, so a failing round can be repeated.
  std::mt19937_64 rng(7);
  // Gives 0 to max characters from the 95 printable ASCII ones, so the text is valid UTF-8, as
  // proto3 strings must be. The 200 allowed for Method also reaches lengths above 127, which need
  // a two-byte varint.
  auto text = [&](size_t max) {
    std::string s(rng() % (max + 1), ' ');
    for (char& c : s) c = static_cast<char>(' ' + rng() % 95);
    return s;
  };
  // Shifting by 0 to 63 bits spreads the values over all magnitudes and so over short and long
  // varints; unshifted numbers would nearly all be long.
  auto number = [&]() -> uint64_t { return rng() >> (rng() % 64); };
  for (int round = 0; round < 300; ++round) {
    PBHeader h;
    if (rng() % 2) h.SetService(text(20));
    if (rng() % 2) h.SetMethod(text(200));
    if (rng() % 2) h.SetError(text(3));
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) h.SetMeta(text(5), text(5));
    if (rng() % 2) h.SetSeq(number());
    if (rng() % 2) h.SetType(static_cast<uint32_t>(number()));
    if (rng() % 2) h.SetStatus(static_cast<uint32_t>(number()));
    const std::string ours = Encode(h);

    std::unique_ptr<pb::Message> m(HeaderPrototype().New());
    ASSERT_TRUE(m->ParseFromString(ours));
    EXPECT_EQ(m->ByteSizeLong(), ours.size());
    EXPECT_EQ(r->GetString(*m, d->FindFieldByName("Service")), h.GetService());
    EXPECT_EQ(r->GetString(*m, d->FindFieldByName("Method")), h.GetMethod());
    EXPECT_EQ(r->GetString(*m, d->FindFieldByName("Error")), h.GetError());
    EXPECT_EQ(r->GetUInt64(*m, d->FindFieldByName("Seq")), h.GetSeq());
    EXPECT_EQ(r->GetUInt32(*m, d->FindFieldByName("Type")), h.GetType());
    EXPECT_EQ(r->GetUInt32(*m, d->FindFieldByName("Status")), h.GetStatus());
    const pb::FieldDescriptor* meta = d->FindFieldByName("MetaData");
    MetaData from_runtime;
    // Reflection shows a map field as repeated entry messages, with the key as field 0 and the
    // value as field 1 of the descriptor.
    for (int i = 0; i < r->FieldSize(*m, meta); ++i) {
      const pb::Message& e = r->GetRepeatedMessage(*m, meta, i);
      const pb::Reflection* er = e.GetReflection();
      from_runtime[er->GetString(e, e.GetDescriptor()->field(0))] =
          er->GetString(e, e.GetDescriptor()->field(1));
    }
    EXPECT_EQ(from_runtime, h.GetMetaData() ? *h.GetMetaData() : MetaData{});

    PBHeader back;
    ASSERT_TRUE(back.Unmarshal(m->SerializeAsString()).has_value());
    // The runtime may write map entries in another order than ours, so its bytes are decoded and
    // encoded again before comparing. This needs an encoding whose entry order does not depend on
    // the order of reading.
    EXPECT_EQ(Encode(back), ours);

    // Damaged input is refused or read, never read past its end.
    if (!ours.empty()) {
      // The cut keeps 0 to size - 1 bytes, so at least one is lost. Both emptiness checks also
      // keep the remainder from dividing by zero.
      std::string damaged = ours.substr(0, rng() % ours.size());
      if (!damaged.empty()) damaged[rng() % damaged.size()] = static_cast<char>(rng());
      PBHeader ignored;
      (void)ignored.Unmarshal(damaged);
    }
  }
}

}  // namespace
}  // namespace pelmar::codec::proto
