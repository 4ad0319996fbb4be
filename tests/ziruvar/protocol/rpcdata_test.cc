/*
 * Holds the records of the rpcdata schema to their wire format in three ways: fixed byte strings,
 * exact error texts, and protoc's code for the same fields fed with the same random values. The
 * tables create records by index through NewRpcdataMessage; the index is the message's position in
 * the schema file, from 0 for FromHall to 16 for DataValue. Decoding is mostly judged by encoding
 * the result again, so a fault in Marshal shows up in the decoder tests too. The last two tests
 * turn to the schema itself, its compressed descriptor and the order in which its types are
 * registered.
 */
#include "ziruvar/protocol/rpcdata.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <random>

#include "paysdk/protocol/pay.h"
#include "support/bytes.h"
#include "ziruvar/protocol/rpcdata_check.pb.h"
#include "ziruvar/protocol/rpcdata_schema.h"

namespace ziruvar::protocol {
namespace {

namespace pb = google::protobuf;

using testsupport::Bytes;

// Minus one as a varint. A negative int32 is first extended to 64 bits, and 64 bits in groups of
// seven take ten bytes: nine full groups with the continuation bit, then the one bit left over.
const std::string kMinusOne = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

// A failed Marshal is reported here and yields "?", so the caller's comparison fails as well
// instead of reading a result that is not there.
std::string Encode(const RpcdataMessage& m) {
  base::Result<std::string> out = m.Marshal();
  EXPECT_TRUE(out.has_value());
  return out.value_or("?");
}

// Gives a factory and not a record, because std::function must be able to copy what it holds and
// the unique_ptr to a record cannot be copied. M is named at the call, which also settles the type
// of the auto& parameter in the lambdas.
template <class M>
std::function<std::unique_ptr<RpcdataMessage>()> Make(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

// Sets the first of the three numbers; Before and After stay zero and so are not written.
std::unique_ptr<DataValue> Value(int64_t v) {
  auto d = std::make_unique<DataValue>();
  d->Value = v;
  return d;
}

TEST(Rpcdata, EncodesTheDocumentedBytes) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<RpcdataMessage>()> make;
    std::string bytes;
  };
  // A key byte is the field number times eight plus the wire type, so 0x38 is field 7 as a varint
  // and 0x5A is field 11 with a length. A plain field that is zero or empty is left out, but a map
  // entry writes both halves even when they are zero: 08 00 10 00.
  const Case cases[] = {
      {"negative status", Make<ReplyCommon>([](auto& m) { m.Status = -1; }), "\x08" + kMinusOne},
      {"negative result", Make<ToHall>([](auto& m) { m.Result = -1; }), "\x38" + kMinusOne},
      {"int map entry of zeros", Make<FromHall>([](auto& m) { m.HallOperatedProps[0] = 0; }),
       Bytes({0x5A, 0x04, 0x08, 0x00, 0x10, 0x00})},
      {"text map entry of empties", Make<ArgSLS>([](auto& m) { m.Data[""] = ""; }),
       Bytes({0x12, 0x04, 0x0A, 0x00, 0x12, 0x00})},
      {"FromHall", Make<FromHall>([](auto& m) {
         // The entry's length 0x0D is 13: two bytes for key 3, one for the value's key byte and
         // ten for minus one.
         m.UserID = 1;
         m.Session = "ab";
         m.HallOperatedProps[3] = -1;
       }),
       Bytes({0x08, 0x01, 0x22, 0x02, 0x61, 0x62, 0x5A, 0x0D, 0x08, 0x03, 0x10}) + kMinusOne},
      {"ToHall, both maps", Make<ToHall>([](auto& m) {
         // The maps are filled in reverse on purpose. The output follows the field numbers, so
         // HallOperatedProps (8, key byte 0x42) comes before PropsToOperate (9, key byte 0x4A).
         m.PropsToOperate[5] = 100;
         m.HallOperatedProps[1] = 1;
         m.UserID = 7;
         m.Result = -2;
       }),
       Bytes({0x08, 0x07, 0x38, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
              0x42, 0x04, 0x08, 0x01, 0x10, 0x01, 0x4A, 0x04, 0x08, 0x05, 0x10, 0x64})},
      {"ToHallReply", Make<ToHallReply>([](auto& m) {
         m.Status = -1;
         m.Msg = "ok";
       }),
       "\x08" + kMinusOne + Bytes({0x12, 0x02, 0x6F, 0x6B})},
      {"ArgSmsCaptcha", Make<ArgSmsCaptcha>([](auto& m) {
         m.Phone = "12";
         m.Code = "9";
       }),
       Bytes({0x0A, 0x02, 0x31, 0x32, 0x12, 0x01, 0x39})},
      {"ArgKafka", Make<ArgKafka>([](auto& m) {
         m.Topic = "t";
         m.Value = "v";
         m.Timestamp = 1;
       }),
       Bytes({0x0A, 0x01, 0x74, 0x12, 0x01, 0x76, 0x18, 0x01})},
      {"ArgKafka without timestamp", Make<ArgKafka>([](auto& m) {
         // Timestamp stays zero, so its key byte 0x18 is missing too and the record ends after
         // Value.
         m.Topic = "t";
         m.Value = "v";
       }),
       Bytes({0x0A, 0x01, 0x74, 0x12, 0x01, 0x76})},
      {"ArgPromotionUpdateData", Make<ArgPromotionUpdateData>([](auto& m) {
         m.UserID = 1;
         m.Data["k"] = "v";
       }),
       Bytes({0x08, 0x01, 0x12, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x76})},
      {"ArgSLS", Make<ArgSLS>([](auto& m) {
         // The empty value still costs two bytes, 12 00, which makes the entry five bytes long.
         m.Table = "t";
         m.Data["a"] = "";
       }),
       Bytes({0x0A, 0x01, 0x74, 0x12, 0x05, 0x0A, 0x01, 0x61, 0x12, 0x00})},
      {"ReplyWhereUser skips number 3", Make<ReplyWhereUser>([](auto& m) {
         // Session is field 4, so its key byte is 0x22; no byte stands for the gap at 3.
         m.UserID = 7;
         m.HallID = 2;
         m.Session = "s";
       }),
       Bytes({0x08, 0x07, 0x10, 0x02, 0x22, 0x01, 0x73})},
      {"ArgAddUserRelation", Make<ArgAddUserRelation>([](auto& m) {
         m.UserID = 1;
         // 300 is 2 * 128 + 44. The low group 44 goes first with the continuation bit, giving
         // 0xAC, and then 0x02.
         m.FriendID = 300;
         m.Event = "e";
       }),
       Bytes({0x08, 0x01, 0x10, 0xAC, 0x02, 0x1A, 0x01, 0x65})},
      {"packed list", Make<ArgGetProp>([](auto& m) {
         // A packed list has one key byte and one length for all its elements: 1 + 10 + 1 = 12
         // bytes. The zero is written, since leaving it out would shorten the list.
         m.DataIDs = {1, -1, 0};
       }),
       Bytes({0x12, 0x0C, 0x01}) + kMinusOne + Bytes({0x00})},
      {"int64 map entry of zeros", Make<ReplyGetProp>([](auto& m) { m.Data[0] = 0; }),
       Bytes({0x0A, 0x04, 0x08, 0x00, 0x10, 0x00})},
      {"int64 map, negative key", Make<ReplyGetProp>([](auto& m) { m.Data[-1] = 5; }),
       Bytes({0x0A, 0x0D, 0x08}) + kMinusOne + Bytes({0x10, 0x05})},
      {"absent DataValue", Make<ReplyOpData>([](auto& m) { m.Data[5] = nullptr; }),
       Bytes({0x0A, 0x02, 0x08, 0x05})},
      {"all-zero DataValue",
       Make<ReplyOpData>([](auto& m) { m.Data[5] = std::make_unique<DataValue>(); }),
       Bytes({0x0A, 0x04, 0x08, 0x05, 0x12, 0x00})},
      {"DataValue of 3", Make<ReplyOpData>([](auto& m) { m.Data[5] = Value(3); }),
       Bytes({0x0A, 0x06, 0x08, 0x05, 0x12, 0x02, 0x08, 0x03})},
      {"empty Ext element", Make<ArgOpData>([](auto& m) {
         // An empty element is written as 22 00. Dropping it, as an empty plain field is dropped,
         // would change the number of elements.
         m.Ext = {"", "a"};
       }),
       Bytes({0x22, 0x00, 0x22, 0x01, 0x61})},
      {"ArgOpData", Make<ArgOpData>([](auto& m) {
         // The assignments run against the field order again: Data is field 5 and comes last in
         // the bytes, behind UserID, Options, OpType and Ext.
         m.Data[2] = -1;
         m.Ext = {"x"};
         m.OpType = "op";
         m.Options = 1;
         m.UserID = 9;
       }),
       Bytes({0x08, 0x09, 0x10, 0x01, 0x1A, 0x02, 'o', 'p', 0x22, 0x01, 'x', 0x2A, 0x0D, 0x08, 0x02,
              0x10}) +
           kMinusOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<RpcdataMessage> m = c.make();
    // Goes out and back: the bytes must match, Size must agree with them, and a record decoded
    // from them must encode to the same bytes again.
    EXPECT_EQ(Encode(*m), c.bytes);
    EXPECT_EQ(m->Size(), c.bytes.size());
    std::unique_ptr<RpcdataMessage> back = NewRpcdataMessage(m->Spec().index);
    ASSERT_TRUE(back->Unmarshal(c.bytes).has_value());
    EXPECT_EQ(Encode(*back), c.bytes);
  }
  // Every message, and a DataValue of three zeros, encodes to nothing when nothing is set.
  for (int index = 0; index < 17; ++index) {
    // An empty input is a valid record with nothing set, so decoding it succeeds and leaves the
    // record as new.
    std::unique_ptr<RpcdataMessage> m = NewRpcdataMessage(index);
    EXPECT_EQ(Encode(*m), "") << m->Spec().name;
    EXPECT_EQ(m->Size(), 0u);
    ASSERT_TRUE(m->Unmarshal("").has_value());
    EXPECT_EQ(Encode(*m), "");
  }
  // 16 is the last index; one past it gives null and not some default record.
  EXPECT_EQ(NewRpcdataMessage(17), nullptr);

  // A text entry whose length needs two bytes.
  ArgSLS sls;
  // The key field takes 1 + 2 + 200 bytes and the empty value 2, so the entry is 205 bytes long.
  // 205 is 77 + 128, written as CD 01, and with the field's own three bytes in front that makes
  // 208.
  sls.Data[std::string(200, 'k')] = "";
  const std::string long_entry = Encode(sls);
  EXPECT_EQ(long_entry.substr(0, 3), Bytes({0x12, 0xCD, 0x01}));
  EXPECT_EQ(long_entry.size(), 208u);
  EXPECT_EQ(sls.Size(), 208u);
}

// MarshalToSizedBuffer puts the record at the end of the buffer, MarshalTo at its start. Both
// return the number of bytes written, and the "x" bytes show that the rest of the buffer is left
// alone.
TEST(Rpcdata, EncodesBackwardsIntoTheBuffer) {
  ToHallReply m;
  m.Status = 1;
  m.Msg = "ok";
  const std::string want = Bytes({0x08, 0x01, 0x12, 0x02, 'o', 'k'});
  std::string back(10, 'x');
  ASSERT_EQ(m.MarshalToSizedBuffer(back).value_or(0), 6u);
  EXPECT_EQ(back, "xxxx" + want) << "ends at the end of the buffer";
  std::string front(10, 'x');
  ASSERT_EQ(m.MarshalTo(front).value_or(0), 6u);
  EXPECT_EQ(front, want + "xxxx");
  // Five bytes for a record of six: both calls refuse before writing anything, so a caller's
  // buffer is not left half filled.
  std::string small(5, 'x');
  EXPECT_FALSE(m.MarshalTo(small).has_value());
  EXPECT_FALSE(m.MarshalToSizedBuffer(small).has_value());
  EXPECT_EQ(small, "xxxxx");
}

TEST(Rpcdata, DecodesAsTheWireRulesSay) {
  struct Case {
    const char* what;
    int index;
    std::string input;
    // What the record encodes to after decoding input. The two differ where the decoder drops,
    // merges or reorders something, and that difference is the point of the case.
    std::string encoded_again;
  };
  // Unknown fields of a record are kept and written behind the known ones, but unknown fields
  // inside a map entry are dropped. A varint too wide for its field keeps its low 32 bits: 80 80
  // 80 80 10 is 2^32, which reads as 0 and is then left out. Half of a map entry that is missing
  // counts as zero or empty, so 5A 00 still adds the pair 0, 0.
  const Case cases[] = {
      {"unknown field 3 goes behind the known ones", 9,
       Bytes({0x08, 0x07, 0x1A, 0x01, 0x78, 0x22, 0x01, 0x73}),
       Bytes({0x08, 0x07, 0x22, 0x01, 0x73, 0x1A, 0x01, 0x78})},
      {"unknown field 20", 2, Bytes({0x12, 0x01, 0x78, 0xA0, 0x01, 0x07, 0x08, 0x01}),
       Bytes({0x08, 0x01, 0x12, 0x01, 0x78, 0xA0, 0x01, 0x07})},
      {"unknown fields of every wire type, a nested group kept whole", 10,
       Bytes({0x19, 1, 2, 3,    4,    5,    6,    7,    8,    0x1D, 1,
              2,    3, 4, 0x1B, 0x23, 0x08, 0x01, 0x24, 0x1C, 0x08, 0x01}),
       Bytes({0x08, 0x01, 0x19, 1, 2, 3,    4,    5,    6,    7,    8,
              0x1D, 1,    2,    3, 4, 0x1B, 0x23, 0x08, 0x01, 0x24, 0x1C})},
      {"2^32 as a uint32 reads as 0", 8, Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x10}), ""},
      {"2^32 + 5 as a uint32 reads as 5", 8, Bytes({0x08, 0x85, 0x80, 0x80, 0x80, 0x10}),
       Bytes({0x08, 0x05})},
      {"last occurrence wins", 8, Bytes({0x08, 0x01, 0x08, 0x02}), Bytes({0x08, 0x02})},
      {"ten-byte negative int32", 3, "\x08" + kMinusOne, "\x08" + kMinusOne},
      {"empty bytes field", 0, Bytes({0x52, 0x00}), ""},
      {"empty entry", 0, Bytes({0x5A, 0x00}), Bytes({0x5A, 0x04, 0x08, 0x00, 0x10, 0x00})},
      {"entries of two occurrences merged, the later value winning", 1,
       Bytes({0x42, 0x04, 0x08, 0x01, 0x10, 0x01, 0x4A, 0x04, 0x08, 0x05, 0x10, 0x07,
              0x42, 0x04, 0x08, 0x02, 0x10, 0x02, 0x42, 0x04, 0x08, 0x01, 0x10, 0x03}),
       Bytes({0x42, 0x04, 0x08, 0x01, 0x10, 0x03, 0x42, 0x04, 0x08, 0x02, 0x10, 0x02, 0x4A, 0x04,
              0x08, 0x05, 0x10, 0x07})},
      {"repeated key in one entry keeps the last, other fields skipped", 13,
       Bytes({0x0A, 0x0D, 0x08, 0x01, 0x18, 0x09, 0x08, 0x02, 0x10, 0x03, 0x25, 0, 0, 0, 0}),
       Bytes({0x0A, 0x04, 0x08, 0x02, 0x10, 0x03})},
      {"same key twice", 13,
       Bytes({0x0A, 0x04, 0x08, 0x01, 0x10, 0x05, 0x0A, 0x04, 0x08, 0x01, 0x10, 0x06}),
       Bytes({0x0A, 0x04, 0x08, 0x01, 0x10, 0x06})},
      {"missing key", 13, Bytes({0x0A, 0x02, 0x10, 0x09}),
       Bytes({0x0A, 0x04, 0x08, 0x00, 0x10, 0x09})},
      {"text entry without value", 7, Bytes({0x12, 0x03, 0x0A, 0x01, 0x61}),
       Bytes({0x12, 0x05, 0x0A, 0x01, 0x61, 0x12, 0x00})},
      {"text entry without key", 6, Bytes({0x12, 0x03, 0x12, 0x01, 0x76}),
       Bytes({0x12, 0x05, 0x0A, 0x00, 0x12, 0x01, 0x76})},
      {"empty table", 7, Bytes({0x0A, 0x00}), ""},
      {"texts are not checked for UTF-8", 10, Bytes({0x12, 0x02, 0xFF, 0xC0}),
       Bytes({0x12, 0x02, 0xFF, 0xC0})},
      {"unpacked then packed elements", 12, Bytes({0x10, 0x07, 0x10, 0x08, 0x12, 0x02, 0x01, 0x02}),
       Bytes({0x12, 0x04, 0x07, 0x08, 0x01, 0x02})},
      {"ten-byte packed element keeps its low 32 bits", 12, Bytes({0x12, 0x0A}) + kMinusOne,
       Bytes({0x12, 0x0A}) + kMinusOne},
      {"Ext keeps empty elements", 14, Bytes({0x22, 0x00, 0x22, 0x01, 0x61}),
       Bytes({0x22, 0x00, 0x22, 0x01, 0x61})},
      {"DataValue fields last-wins", 16, Bytes({0x08, 0x01, 0x18, 0x02, 0x08, 0x03}),
       Bytes({0x08, 0x03, 0x18, 0x02})},
      {"second value field of one entry replaces the first", 15,
       Bytes({0x0A, 0x08, 0x08, 0x05, 0x12, 0x00, 0x12, 0x02, 0x08, 0x03}),
       Bytes({0x0A, 0x06, 0x08, 0x05, 0x12, 0x02, 0x08, 0x03})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<RpcdataMessage> m = NewRpcdataMessage(c.index);
    base::Status st = m->Unmarshal(c.input);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(Encode(*m), c.encoded_again);
    // Size has to count the unknown bytes too, as they are part of what is written.
    EXPECT_EQ(m->Size(), c.encoded_again.size());
  }

  ReplyWhereUser where;
  // Field 3 is not in the schema. Its three bytes are kept raw, key included, while HallID was not
  // sent and reads as zero.
  ASSERT_TRUE(where.Unmarshal(Bytes({0x08, 0x07, 0x1A, 0x01, 0x78, 0x22, 0x01, 0x73})).has_value());
  EXPECT_EQ(where.GetUserID(), 7u);
  EXPECT_EQ(where.GetHallID(), 0u);
  EXPECT_EQ(where.GetSession(), "s");
  EXPECT_EQ(where.Unrecognized(), Bytes({0x1A, 0x01, 0x78}));

  // An absent, a present all-zero and a present DataValue decode as such.
  ReplyOpData absent, zero, three;
  // The first entry has a key and no value and gives a null pointer. The second has a value of
  // length zero, 12 00, and gives a record of zeros. Code that reads the map must expect both.
  ASSERT_TRUE(absent.Unmarshal(Bytes({0x0A, 0x02, 0x08, 0x05})).has_value());
  ASSERT_TRUE(zero.Unmarshal(Bytes({0x0A, 0x04, 0x08, 0x05, 0x12, 0x00})).has_value());
  ASSERT_TRUE(three.Unmarshal(Bytes({0x0A, 0x06, 0x08, 0x05, 0x12, 0x02, 0x08, 0x03})).has_value());
  ASSERT_EQ(absent.GetData().count(5), 1u);
  EXPECT_EQ(absent.GetData().at(5), nullptr);
  ASSERT_NE(zero.GetData().at(5), nullptr);
  EXPECT_EQ(zero.GetData().at(5)->GetValue(), 0);
  ASSERT_NE(three.GetData().at(5), nullptr);
  EXPECT_EQ(three.GetData().at(5)->GetValue(), 3);

  // Unmarshal merges into what the record holds.
  ArgGetProp prop;
  // The first input brings 7 as a single element, the second brings 8 as a packed list. Both forms
  // add to the same vector, and the second call does not clear what the first one read.
  ASSERT_TRUE(prop.Unmarshal(Bytes({0x10, 0x07})).has_value());
  ASSERT_TRUE(prop.Unmarshal(Bytes({0x12, 0x01, 0x08, 0x08, 0x02})).has_value());
  EXPECT_EQ(prop.GetDataIDs(), (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(prop.GetUserID(), 2u);
}

// The texts are compared in full, so rewording an error breaks this test. Several inputs hold more
// than one fault, and the expected text then also fixes which check comes first.
TEST(Rpcdata, DecoderErrors) {
  struct Case {
    int index;
    std::string input;
    std::string error;
  };
  // Ten bytes that all announce another one. A varint has ten bytes at most, so this is an
  // overflow even when the input ends right here, and not an unexpected end.
  const std::string ten_ff(10, '\xFF');
  // A wrong wire type is found from the key byte alone: 0x4D is field 9 with wire type 5, refused
  // although no value follows. The negative tag comes from 0x40 << 28, which is 2^34; without the
  // three wire type bits that is 2^31, and as an int32 it is -2147483648. Inner lengths bind as
  // well: 12 01 80 01 fails because its element runs past the one-byte list, though another byte
  // follows.
  const Case cases[] = {
      {0, Bytes({0x00}), "proto: FromHall: illegal tag 0 (wire type 0)"},
      {0, Bytes({0x02}), "proto: FromHall: illegal tag 0 (wire type 2)"},
      // A negative field number: the text carries the key's wire type, not the whole key.
      {0, Bytes({0x80, 0x80, 0x80, 0x80, 0x40}),
       "proto: FromHall: illegal tag -2147483648 (wire type 0)"},
      {0, Bytes({0x0C}), "proto: FromHall: wiretype end group for non-group"},
      {0, Bytes({0x0A, 0x00}), "proto: wrong wireType = 2 for field UserID"},
      {0, "\x08" + ten_ff + "\x01", "proto: integer overflow"},
      {0, "\x08" + ten_ff, "proto: integer overflow"},
      {0, ten_ff, "proto: integer overflow"},
      {0, Bytes({0x08, 0xFF}), "unexpected EOF"},
      {0, Bytes({0x22, 0x05, 0x41, 0x42}), "unexpected EOF"},
      {0, Bytes({0x22, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "proto: negative length found during unmarshaling"},
      {0, Bytes({0x22, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       "proto: negative length found during unmarshaling"},  // the end would overflow
      {0, Bytes({0x5A, 0x01, 0x1C}), "proto: unexpected end of group"},
      {0, Bytes({0x5A, 0x01, 0x08}), "unexpected EOF"},              // the key runs past its entry
      {0, Bytes({0x5A, 0x03, 0x19, 0x00, 0x00}), "unexpected EOF"},  // skipped field past the entry
      {0, Bytes({0x58, 0x00}), "proto: wrong wireType = 0 for field HallOperatedProps"},
      {1, Bytes({0x38}), "unexpected EOF"},
      {1, Bytes({0x3A, 0x00}), "proto: wrong wireType = 2 for field Result"},
      {1, Bytes({0x4D}), "proto: wrong wireType = 5 for field PropsToOperate"},
      {1, Bytes({0x32}), "proto: wrong wireType = 2 for field OfflineOperate"},
      {1, Bytes({0x0C}), "proto: ToHall: wiretype end group for non-group"},
      {2, Bytes({0x00}), "proto: ToHallReply: illegal tag 0 (wire type 0)"},
      {2, Bytes({0x1E}), "proto: illegal wireType 6"},
      {2, Bytes({0x1F}), "proto: illegal wireType 7"},
      {2, Bytes({0x1B}), "unexpected EOF"},              // a group that never ends
      {2, Bytes({0x19, 0x01, 0x02}), "unexpected EOF"},  // fixed64 cut short
      {2, Bytes({0x18, 0x80}), "unexpected EOF"},        // unknown varint cut short
      {3, Bytes({0x0C}), "proto: ReplyCommon: wiretype end group for non-group"},
      {3, Bytes({0x10, 0x01}), "proto: wrong wireType = 0 for field Msg"},
      {5, Bytes({0x00}), "proto: ArgKafka: illegal tag 0 (wire type 0)"},
      {5, Bytes({0x1A, 0x00}), "proto: wrong wireType = 2 for field Timestamp"},
      {6, Bytes({0x10, 0x00}), "proto: wrong wireType = 0 for field Data"},
      {7, Bytes({0x0C}), "proto: ArgSLS: wiretype end group for non-group"},
      {7, Bytes({0x08, 0x01}), "proto: wrong wireType = 0 for field Table"},
      {7, Bytes({0x12, 0x02, 0x0A, 0x05, 0x61, 0x62, 0x63, 0x64, 0x65}), "unexpected EOF"},
      {9, Bytes({0x21}), "proto: wrong wireType = 1 for field Session"},
      {10, Bytes({0x00}), "proto: ArgCmdMsg: illegal tag 0 (wire type 0)"},
      {10, Bytes({0x12, 0x05, 0x61}), "unexpected EOF"},
      {11, Bytes({0x12, 0x00}), "proto: wrong wireType = 2 for field FriendID"},
      {11, Bytes({0x18, 0x00}), "proto: wrong wireType = 0 for field Event"},
      {12, Bytes({0x15}), "proto: wrong wireType = 5 for field DataIDs"},
      {12, Bytes({0x12, 0x01, 0x80, 0x01}), "unexpected EOF"},
      {12, Bytes({0x12, 0x03, 0x01}), "unexpected EOF"},
      {12, Bytes({0x0C}), "proto: ArgGetProp: wiretype end group for non-group"},
      {13, Bytes({0x08, 0x01}), "proto: wrong wireType = 0 for field Data"},
      {14, Bytes({0x20, 0x01}), "proto: wrong wireType = 0 for field Ext"},
      {14, Bytes({0x12, 0x00}), "proto: wrong wireType = 2 for field Options"},
      {14, Bytes({0x00}), "proto: ArgOpData: illegal tag 0 (wire type 0)"},
      {15, Bytes({0x0A, 0x04, 0x08, 0x01, 0x12, 0x02, 0x08, 0x01}), "unexpected EOF"},
      {15, Bytes({0x0A, 0x05, 0x08, 0x01, 0x12, 0x01, 0x00}),
       "proto: DataValue: illegal tag 0 (wire type 0)"},
      {15, Bytes({0x0A, 0x05, 0x08, 0x01, 0x12, 0x01, 0x0C}),
       "proto: DataValue: wiretype end group for non-group"},
      {16, Bytes({0x1A, 0x00}), "proto: wrong wireType = 2 for field After"},
  };
  for (const Case& c : cases) {
    // A new record for each input, because a failed decode keeps what it had read.
    std::unique_ptr<RpcdataMessage> m = NewRpcdataMessage(c.index);
    base::Status st = m->Unmarshal(c.input);
    ASSERT_FALSE(st.has_value()) << m->Spec().name << " " << testing::PrintToString(c.input);
    EXPECT_EQ(st.error().Text(), c.error)
        << m->Spec().name << " " << testing::PrintToString(c.input);
  }

  FromHall hall;
  // Callers can tell these errors apart by identity, without comparing texts. The record is reused
  // here since its content plays no part.
  EXPECT_TRUE(hall.Unmarshal(ten_ff).error().Is(ErrIntOverflowRpcdata()));
  EXPECT_TRUE(hall.Unmarshal("\x08").error().Is(base::ErrUnexpectedEOF()));
  EXPECT_TRUE(
      hall.Unmarshal(Bytes({0x5A, 0x01, 0x1C})).error().Is(ErrUnexpectedEndOfGroupRpcdata()));
  EXPECT_TRUE(hall.Unmarshal(Bytes({0x22, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}))
                  .error()
                  .Is(ErrInvalidLengthRpcdata()));

  // What was read before the failure stays.
  FromHall half;
  // UserID and one map entry are complete. Then 0x62, an unknown field 12, claims nine bytes and
  // two are left. Nothing is rolled back, so a caller that gets an error must not take the record
  // for untouched.
  ASSERT_FALSE(half.Unmarshal(Bytes({0x08, 0x05, 0x5A, 0x04, 0x08, 0x01, 0x10, 0x02, 0x62, 0x09,
                                     0xFF, 0xAA}))
                   .has_value());
  EXPECT_EQ(half.GetUserID(), 5u);
  EXPECT_EQ(half.GetHallOperatedProps(), (std::map<int32_t, int32_t>{{1, 2}}));
  ArgGetProp list;
  // The list claims three bytes, 01 02 80. The last one announces a continuation that the list
  // does not have, so the decoder fails after adding two elements.
  ASSERT_FALSE(list.Unmarshal(Bytes({0x12, 0x03, 0x01, 0x02, 0x80})).has_value());
  EXPECT_EQ(list.GetDataIDs(), (std::vector<int32_t>{1, 2})) << "elements already added stay";

  // An integer field is cleared before its varint is read: one cut short keeps the bits read.
  const std::pair<std::string, uint32_t> cut[] = {{Bytes({0x08, 0x01, 0x08, 0xFF}), 0x7F},
                                                  {Bytes({0x08, 0x01, 0x08}), 0}};
  for (const auto& [input, user_id] : cut) {
    FromHall m;
    EXPECT_TRUE(m.Unmarshal(input).error().Is(base::ErrUnexpectedEOF()));
    EXPECT_EQ(m.GetUserID(), user_id) << testing::PrintToString(input);
  }
}

TEST(Rpcdata, ResetMergeTextForm) {
  FromHall m;
  m.UserID = 1;
  m.Session = "ab";
  m.HallOperatedProps[3] = -1;
  // A0 01 is 160, the key of field 20 as a varint, with the value 7. Unmarshal merges, so the
  // fields set above stay, and the text form shows the unknown field last and by its number.
  ASSERT_TRUE(m.Unmarshal(Bytes({0xA0, 0x01, 0x07})).has_value());
  EXPECT_EQ(m.String(), R"(UserID: 1 Session: "ab" HallOperatedProps { key: 3 value: -1 } 20: 7)");
  // Reset drops the unknown bytes along with the fields; otherwise Encode would still write field
  // 20.
  m.Reset();
  EXPECT_EQ(Encode(m), "");
  EXPECT_EQ(m.Unrecognized(), "");
  EXPECT_EQ(m.String(), "");
  ArgCmdMsg raw;
  raw.Cmd = "\xFF";
  EXPECT_EQ(raw.String(), R"(Cmd: "\377")") << "text that is not UTF-8 is shown, not refused";

  ReplyOpData into, from;
  // Key 2 is in both records, 3 holds a null and 4, decoded below, holds a DataValue that has
  // nothing but an unknown field. Together they cover replacing, adding, null and kept unknown
  // bytes.
  into.Data[1] = Value(1);
  into.Data[2] = Value(2);
  from.Data[2] = Value(20);
  from.Data[3] = nullptr;
  ASSERT_TRUE(
      from.Unmarshal(Bytes({0x0A, 0x07, 0x08, 0x04, 0x12, 0x03, 0xA0, 0x01, 0x07})).has_value());
  into.MergeFrom(from);
  // Changed after the merge: if both maps shared the DataValue, the 99 would show up in into.
  from.Data.at(2)->Value = 99;
  EXPECT_EQ(into.GetData().at(2)->GetValue(), 20) << "merged values are copies";
  // A null value is merged like any other; at() would throw if the key had been skipped.
  EXPECT_EQ(into.GetData().at(3), nullptr);
  ASSERT_NE(into.GetData().at(4), nullptr);
  EXPECT_EQ(into.GetData().at(4)->Unrecognized(), Bytes({0xA0, 0x01, 0x07}));
  into.DiscardUnknown();
  EXPECT_EQ(into.GetData().at(4)->Unrecognized(), "") << "also in the records of the map";

  ArgOpData a, b;
  a.UserID = 1;
  a.OpType = "x";
  a.Ext = {"p"};
  b.Options = 2;
  b.Ext = {"q"};
  // Lists are appended, "p" then "q". Plain fields are taken over only when the other record has
  // them set, so a merge cannot set a field back to zero.
  a.MergeFrom(b);
  EXPECT_EQ(a.GetUserID(), 1u) << "zero values of the other record leave the field";
  EXPECT_EQ(a.GetOptions(), 2u);
  EXPECT_EQ(a.GetOpType(), "x");
  EXPECT_EQ(a.GetExt(), (std::vector<std::string>{"p", "q"}));
}

// The schema's records against protoc's code for the same fields, on random values: the same
// bytes both ways, the same size and the same text form.
TEST(Rpcdata, AgreesWithTheRuntimeOnRandomValues) {
  // A fixed seed, so a failure comes back on the next run with the same values.
  std::mt19937_64 rng(34);
  // About one value in four is zero, to exercise fields that are left out. The others are shifted
  // right by 0 to 63 bits, which makes short and long varints about equally likely.
  auto number = [&]() -> uint64_t { return rng() % 4 == 0 ? 0 : rng() >> (rng() % 64); };
  // A third of the strings are empty. The others have up to 139 bytes, past the 127 where a length
  // needs a second byte. Text stays within the 95 printable ASCII characters, since protobuf wants
  // its string fields in UTF-8; byte fields get any value.
  auto bytes = [&](bool text) {
    std::string s(rng() % 3 == 0 ? 0 : rng() % 140, ' ');
    for (char& c : s) c = static_cast<char>(text ? ' ' + rng() % 95 : rng());
    return s;
  };
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  ASSERT_NE(rpcdatacheck::FromHall::descriptor(), nullptr);  // links the generated file
  for (const MessageSpec* spec : RpcdataMessages()) {
    SCOPED_TRACE(spec->name);
    // protoc's messages have the same names in a package of their own, rpcdatacheck, so a record
    // finds its counterpart by name.
    const pb::Descriptor* d =
        pool->FindMessageTypeByName(std::string("rpcdatacheck.") + spec->name);
    ASSERT_NE(d, nullptr);
    // The index has to agree as well, because NewRpcdataMessage picks the record by it.
    EXPECT_EQ(d->index(), spec->index);
    // The factory owns the prototype; the messages made from it with New belong to the caller.
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
    for (int round = 0; round < 60; ++round) {
      std::unique_ptr<RpcdataMessage> ours = NewRpcdataMessage(spec->index);
      std::unique_ptr<pb::Message> theirs(prototype->New());
      const pb::Reflection* r = theirs->GetReflection();
      for (const FieldSpec& f : spec->fields) {
        // Fields are paired by number, and the name is compared afterwards, so two fields with
        // swapped numbers are noticed before any value is set.
        const pb::FieldDescriptor* fd = d->FindFieldByNumber(f.number);
        ASSERT_NE(fd, nullptr);
        ASSERT_EQ(fd->name(), f.schema_name);
        // From 0 to 3. Lists and maps use it, plain fields ignore it; 0 covers the list or map
        // that writes nothing.
        const int count = static_cast<int>(rng() % 4);
        switch (f.kind) {
          case Kind::kUint32: {
            // The cast drops the high bits before the value goes to either side, so both get the
            // same number.
            auto v = static_cast<uint32_t>(number());
            FieldRef<uint32_t>(*ours, f) = v;
            r->SetUInt32(theirs.get(), fd, v);
            break;
          }
          case Kind::kInt32: {
            auto v = static_cast<int32_t>(number());
            FieldRef<int32_t>(*ours, f) = v;
            r->SetInt32(theirs.get(), fd, v);
            break;
          }
          case Kind::kInt64: {
            auto v = static_cast<int64_t>(number());
            FieldRef<int64_t>(*ours, f) = v;
            r->SetInt64(theirs.get(), fd, v);
            break;
          }
          case Kind::kString:
          case Kind::kBytes: {
            std::string v = bytes(f.kind == Kind::kString);
            FieldRef<std::string>(*ours, f) = v;
            r->SetString(theirs.get(), fd, v);
            break;
          }
          case Kind::kPackedInt32:
            // Between none and nine elements. For an empty packed list not even the key byte may
            // be written.
            for (int k = 0; k < count * 3; ++k) {
              auto v = static_cast<int32_t>(number());
              FieldRef<std::vector<int32_t>>(*ours, f).push_back(v);
              r->AddInt32(theirs.get(), fd, v);
            }
            break;
          case Kind::kRepeatedString:
            for (int k = 0; k < count; ++k) {
              std::string v = bytes(true);
              FieldRef<std::vector<std::string>>(*ours, f).push_back(v);
              r->AddString(theirs.get(), fd, v);
            }
            break;
          default:
            for (int k = 0; k < count; ++k) {
              // Reflection treats a map as a list of entry messages, so each pair is added as an
              // entry whose key and value are then set.
              pb::Message* entry = r->AddMessage(theirs.get(), fd);
              const pb::Reflection* er = entry->GetReflection();
              const pb::FieldDescriptor* key = fd->message_type()->map_key();
              const pb::FieldDescriptor* value = fd->message_type()->map_value();
              // Distinct keys: the key k travels in the low bits.
              const auto int_key = static_cast<int32_t>((number() << 2) | static_cast<uint64_t>(k));
              // count is at most 3, so k is a single digit in front, and two keys of one map
              // differ whatever random text follows.
              const std::string text_key = std::to_string(k) + bytes(true);
              switch (f.kind) {
                case Kind::kMapInt32Int32: {
                  auto v = static_cast<int32_t>(number());
                  FieldRef<std::map<int32_t, int32_t>>(*ours, f)[int_key] = v;
                  er->SetInt32(entry, key, int_key);
                  er->SetInt32(entry, value, v);
                  break;
                }
                case Kind::kMapInt32Int64: {
                  auto v = static_cast<int64_t>(number());
                  FieldRef<std::map<int32_t, int64_t>>(*ours, f)[int_key] = v;
                  er->SetInt32(entry, key, int_key);
                  er->SetInt64(entry, value, v);
                  break;
                }
                case Kind::kMapStringString: {
                  std::string v = bytes(true);
                  FieldRef<std::map<std::string, std::string>>(*ours, f)[text_key] = v;
                  er->SetString(entry, key, text_key);
                  er->SetString(entry, value, v);
                  break;
                }
                default: {
                  auto dv = std::make_unique<DataValue>();
                  dv->Value = static_cast<int64_t>(number());
                  dv->Before = static_cast<int64_t>(number());
                  dv->After = static_cast<int64_t>(number());
                  er->SetInt32(entry, key, int_key);
                  pb::Message* sub = er->MutableMessage(entry, value);
                  const pb::Reflection* sr = sub->GetReflection();
                  // The three numbers are matched by position, so this relies on the order Value,
                  // Before, After in the checking schema.
                  sr->SetInt64(sub, sub->GetDescriptor()->field(0), dv->Value);
                  sr->SetInt64(sub, sub->GetDescriptor()->field(1), dv->Before);
                  sr->SetInt64(sub, sub->GetDescriptor()->field(2), dv->After);
                  // Moved into the map last, because the lines above still read the numbers from
                  // dv.
                  FieldRef<std::map<int32_t, std::unique_ptr<DataValue>>>(*ours, f)[int_key] =
                      std::move(dv);
                  break;
                }
              }
            }
            break;
        }
      }
      // The runtime's deterministic form writes map entries in key order, as ours does.
      std::string runtime_bytes;
      {
        // The two streams live in a block of their own: their destructors finish the output, so
        // runtime_bytes is complete only after the closing brace.
        pb::io::StringOutputStream out(&runtime_bytes);
        pb::io::CodedOutputStream coded(&out);
        coded.SetSerializationDeterministic(true);
        ASSERT_TRUE(theirs->SerializeToCodedStream(&coded));
      }
      const std::string ours_bytes = Encode(*ours);
      ASSERT_EQ(ours_bytes, runtime_bytes);
      EXPECT_EQ(ours->Size(), theirs->ByteSizeLong());
      EXPECT_EQ(ours->String(), theirs->ShortDebugString());

      std::unique_ptr<pb::Message> parsed(prototype->New());
      // The other direction: the runtime reads our bytes, and further down our decoder reads the
      // runtime's.
      ASSERT_TRUE(parsed->ParseFromString(ours_bytes));
      // Compares sizes only. This call does not ask for the deterministic form, so map entries may
      // come out in another order with the same total length.
      EXPECT_EQ(parsed->SerializeAsString().size(), ours_bytes.size());
      std::unique_ptr<RpcdataMessage> back = NewRpcdataMessage(spec->index);
      ASSERT_TRUE(back->Unmarshal(runtime_bytes).has_value());
      EXPECT_EQ(Encode(*back), runtime_bytes);

      // Damaged input is refused or read, never read past its end.
      if (!ours_bytes.empty()) {
        // Cuts the bytes at a random place and then changes one byte of what is left. The outcome
        // is ignored, as some damage still decodes; what counts is that the decoder ends without a
        // crash.
        std::string damaged = ours_bytes.substr(0, rng() % ours_bytes.size());
        if (!damaged.empty()) damaged[rng() % damaged.size()] = static_cast<char>(rng());
        (void)NewRpcdataMessage(spec->index)->Unmarshal(damaged);
      }
    }
  }
}

// Unpacks in a single call, which works as long as the result fits the 64 KiB buffer. With
// Z_FINISH anything longer does not reach Z_STREAM_END and fails the check.
std::string Gunzip(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header instead of its own
  // format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  // zlib's input pointer is not const, but inflate does not write through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(RpcdataSchema, DescriptorIsTheCompressedFile) {
  pb::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(Gunzip(RpcdataFileDescriptor())));
  EXPECT_EQ(file.name(), "rpcdata.proto");
  EXPECT_EQ(file.package(), "protocol");
  EXPECT_EQ(file.syntax(), "proto3");
  EXPECT_EQ(file.dependency_size(), 0);
  // The extensions that define these options are not known to the runtime here, so they end up
  // among the unknown fields, with bare numbers and varint values.
  const pb::UnknownFieldSet& options = file.options().unknown_fields();
  ASSERT_EQ(options.field_count(), 4);
  const std::pair<int, uint64_t> want_options[] = {{63017, 1}, {63018, 1}, {63020, 1}, {63027, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(options.field(i).number(), want_options[i].first);
    EXPECT_EQ(options.field(i).varint(), want_options[i].second);
  }
  ASSERT_EQ(file.message_type_size(), 17);
  // The order matters as much as the names: the position in this list is the index used by
  // NewRpcdataMessage and by the tables above.
  const char* const names[] = {"FromHall",
                               "ToHall",
                               "ToHallReply",
                               "ReplyCommon",
                               "ArgSmsCaptcha",
                               "ArgKafka",
                               "ArgPromotionUpdateData",
                               "ArgSLS",
                               "ArgWhereUser",
                               "ReplyWhereUser",
                               "ArgCmdMsg",
                               "ArgAddUserRelation",
                               "ArgGetProp",
                               "ReplyGetProp",
                               "ArgOpData",
                               "ReplyOpData",
                               "DataValue"};
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(file.message_type(i).name(), names[i]);
    std::unique_ptr<RpcdataMessage> m = NewRpcdataMessage(i);
    // Descriptor gives the compressed file together with the path to the message in it. These are
    // top-level messages, so the path is the index alone.
    auto [descriptor, path] = m->Descriptor();
    EXPECT_EQ(descriptor, RpcdataFileDescriptor());
    EXPECT_EQ(path, std::vector<int>{i});
    // The JSON names repeat the field names as they are, where protobuf would by default turn them
    // into lower camel case.
    for (const pb::FieldDescriptorProto& f : file.message_type(i).field())
      EXPECT_EQ(f.json_name(), f.name()) << names[i];
  }
  // The one place where the names part: the schema says "table" and the record "Table". That is
  // why a field spec has schema_name beside name, and why the random test compares the former.
  EXPECT_EQ(file.message_type(7).field(0).name(), "table");
  EXPECT_EQ(ArgSLS().Spec().fields[0].name, std::string("Table"));

  // The file builds in the runtime, with its map entries and the packed list.
  const pb::FileDescriptor* built = RpcdataFile();
  ASSERT_NE(built, nullptr);
  const pb::Descriptor* reply = built->FindMessageTypeByName("ReplyOpData");
  ASSERT_TRUE(reply->field(0)->is_map());
  // A map is compiled to a nested message named after its field with "Entry" added. The
  // registration test below expects these names as well.
  EXPECT_EQ(reply->field(0)->message_type()->full_name(), "protocol.ReplyOpData.DataEntry");
  EXPECT_EQ(reply->field(0)->message_type()->map_value()->message_type()->full_name(),
            "protocol.DataValue");
  // Packing is what gives a list one key byte for all its elements, as the "packed list" case
  // expects.
  EXPECT_TRUE(built->FindMessageTypeByName("ArgGetProp")->field(1)->is_packed());
}

// Both schemas declare protocol.ReplyCommon, so the order of the two Init calls decides whose it
// is. The first registration stands, and the second is reported and otherwise ignored.
TEST(RpcdataSchema, RegistersBeforeThePayMessages) {
  pelmar::codec::proto::TypeRegistry types;  // reports on standard error
  // Capturing has to start before the Init calls, because the report is written while they run.
  testing::internal::CaptureStderr();
  InitRpcdata(types);
  paysdk::protocol::Init(types);
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string line = "proto: duplicate proto type registered: protocol.ReplyCommon\n";
  // A date such as 2001/02/03 has ten characters and a time eight; with the two blanks that makes
  // the 20 in front of the line. They change from run to run, so only the slash and the last blank
  // are checked.
  ASSERT_EQ(err.size(), 20 + line.size()) << err;
  EXPECT_EQ(err.substr(20), line);
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[19], ' ') << "the plain logger's date and time, a blank, the line";

  // Types are listed as they were registered, with the entry types of a message's maps right
  // behind it.
  const std::vector<std::string> schema = {
      "protocol.FromHall",
      "protocol.FromHall.HallOperatedPropsEntry",
      "protocol.ToHall",
      "protocol.ToHall.HallOperatedPropsEntry",
      "protocol.ToHall.PropsToOperateEntry",
      "protocol.ToHallReply",
      "protocol.ReplyCommon",
      "protocol.ArgSmsCaptcha",
      "protocol.ArgKafka",
      "protocol.ArgPromotionUpdateData",
      "protocol.ArgPromotionUpdateData.DataEntry",
      "protocol.ArgSLS",
      "protocol.ArgSLS.DataEntry",
      "protocol.ArgWhereUser",
      "protocol.ReplyWhereUser",
      "protocol.ArgCmdMsg",
      "protocol.ArgAddUserRelation",
      "protocol.ArgGetProp",
      "protocol.ArgGetProp.DataEntry",
      "protocol.ReplyGetProp",
      "protocol.ReplyGetProp.DataEntry",
      "protocol.ArgOpData",
      "protocol.ArgOpData.DataEntry",
      "protocol.ReplyOpData",
      "protocol.ReplyOpData.DataEntry",
      "protocol.DataValue",
  };
  std::vector<std::string> want = schema;
  // ReplyCommon is missing among the pay types, since its second registration adds nothing to the
  // list.
  for (const char* pay :
       {"protocol.UnifiedOrder", "protocol.UnifiedOrder.ExtEntry", "protocol.VerifyOrder",
        "protocol.ReplyOrder", "protocol.ReplyOrder.Ext2Entry", "protocol.ReplyOrder.ExtEntry"})
    want.emplace_back(pay);
  EXPECT_EQ(types.Types(), want);
  // The file on record is that of the first registration. With the Init calls swapped this would
  // be pay.proto.
  EXPECT_EQ(types.FileOf("protocol.ReplyCommon").value_or(""), "rpcdata.proto");
  EXPECT_EQ(types.FileOf("protocol.VerifyOrder").value_or(""), "pay.proto");
  EXPECT_EQ(types.FileDescriptor("rpcdata.proto").value_or(""), RpcdataFileDescriptor());
  EXPECT_TRUE(types.FileDescriptor("pay.proto").has_value());
}

}  // namespace
}  // namespace ziruvar::protocol
