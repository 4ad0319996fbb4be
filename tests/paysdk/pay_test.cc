/*
 * Checks the payment records on three levels: the compiled-in descriptors, the exact bytes the
 * codec writes and reads, and the names a type registry records for them. The message tests share
 * one codec through a fixture and compare its output with wire bytes written out by hand, so a
 * changed field number or type shows up even if encoding and decoding still agree with each other.
 * One test also carries an encoded record through a TCP frame and back. The registration tests
 * each build their own registry and check its contents, so no names carry over between them.
 */
#include "paysdk/protocol/pay.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "pelmar/codec/proto/codec.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "support/bytes.h"

namespace paysdk::protocol {
namespace {

namespace pb = google::protobuf;

using testsupport::Bytes;

class PayMessagesTest : public testing::Test {
 protected:
  // A failed encode is reported here and yields "?" rather than an empty string, because empty is
  // the correct encoding of a record with only default values and would hide the failure.
  std::string Encode(const pb::MessageLite& m) {
    base::Result<std::string> out = codec_.Encode(m);
    EXPECT_TRUE(out.has_value());
    return out.value_or("?");
  }
  pelmar::codec::proto::codec codec_;
};

// Pins names, numbers, types and declaration order. Field numbers and types fix the wire format,
// so changing one here means the peer must change with it.
TEST_F(PayMessagesTest, SchemaMatchesThePlatform) {
  struct Field {
    int number;
    const char* name;
    pb::FieldDescriptor::Type type;
  };
  struct Message {
    const pb::Descriptor* descriptor;
    const char* full_name;
    // Position of the message among the top-level messages of its file, from 0.
    int index;
    std::vector<Field> fields;
  };
  using T = pb::FieldDescriptor;
  // Map fields are listed as TYPE_MESSAGE, since protobuf describes a map as a repeated, generated
  // entry message.
  const Message messages[] = {
      {UnifiedOrder::descriptor(),
       "protocol.UnifiedOrder",
       0,
       {{1, "OpenID", T::TYPE_STRING},
        {2, "TradeNo", T::TYPE_STRING},
        {3, "PayType", T::TYPE_STRING},
        {4, "GoodsTag", T::TYPE_STRING},
        {5, "GoodsName", T::TYPE_STRING},
        {6, "MchID", T::TYPE_STRING},
        {7, "AppID", T::TYPE_STRING},
        {8, "IsDebug", T::TYPE_UINT32},
        {9, "Attach", T::TYPE_STRING},
        {10, "ClientIP", T::TYPE_STRING},
        {11, "ClientType", T::TYPE_STRING},
        {12, "Ext", T::TYPE_MESSAGE}}},
      {VerifyOrder::descriptor(),
       "protocol.VerifyOrder",
       1,
       {{1, "Status", T::TYPE_INT32},
        {2, "Msg", T::TYPE_STRING},
        {3, "OrderNo", T::TYPE_STRING},
        {4, "TransactionID", T::TYPE_STRING},
        {5, "Price", T::TYPE_UINT32},
        {6, "Openid", T::TYPE_STRING}}},
      {ReplyOrder::descriptor(),
       "protocol.ReplyOrder",
       2,
       {{1, "Status", T::TYPE_INT32},
        {2, "Msg", T::TYPE_STRING},
        {3, "OrderNo", T::TYPE_STRING},
        {4, "OutTradeNo", T::TYPE_STRING},
        {5, "Ext", T::TYPE_MESSAGE},
        {6, "Ext2", T::TYPE_MESSAGE}}},
      {ReplyCommon::descriptor(),
       "protocol.ReplyCommon",
       3,
       {{1, "Status", T::TYPE_INT32}, {2, "Msg", T::TYPE_STRING}}},
  };
  for (const Message& m : messages) {
    SCOPED_TRACE(m.full_name);
    EXPECT_EQ(m.descriptor->full_name(), m.full_name);
    EXPECT_EQ(m.descriptor->file()->name(), "pay.proto");
    EXPECT_EQ(m.descriptor->file()->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(m.descriptor->index(), m.index);
    // The loop below finds only missing or altered fields; this count is what catches an extra
    // one. It stops the test because the field checks assume matching lists.
    ASSERT_EQ(m.descriptor->field_count(), static_cast<int>(m.fields.size()));
    for (const Field& f : m.fields) {
      const pb::FieldDescriptor* fd = m.descriptor->FindFieldByNumber(f.number);
      ASSERT_NE(fd, nullptr) << f.number;
      EXPECT_EQ(fd->name(), f.name);
      EXPECT_EQ(fd->type(), f.type) << f.name;
      // In these tables a message type always means a map, so a plain nested message in place of
      // Ext fails here.
      EXPECT_EQ(fd->is_map(), f.type == T::TYPE_MESSAGE) << f.name;
    }
  }
}

TEST_F(PayMessagesTest, ZeroValuesTravelAsNothing) {
  ReplyCommon reply;
  EXPECT_EQ(Encode(reply), "") << "status 0 and an empty message encode to no bytes";
  reply.set_status(5);
  reply.set_msg("x");
  ASSERT_TRUE(codec_.Decode("", reply).has_value());
  EXPECT_EQ(reply.status(), 0) << "decoding resets the record first";
  EXPECT_EQ(reply.msg(), "");

  UnifiedOrder order;
  order.set_tradeno("2403051234567890");
  // 0x12 is field 2 with wire type 2 (2 * 8 + 2 = 18) and 0x10 is the length, 16. The literal is
  // split because a hex escape would otherwise swallow the digits that follow it.
  EXPECT_EQ(Encode(order),
            "\x12\x10"
            "2403051234567890")
      << "no field 12 without Ext";
  (*order.mutable_ext())["a"] = "b";
  // 0x62 is field 12 with wire type 2 (12 * 8 + 2 = 98), followed by a six-byte entry with the key
  // as field 1 and the value as field 2. A single entry keeps the expected bytes independent of
  // map order.
  EXPECT_EQ(Encode(order),
            "\x12\x10"
            "2403051234567890" +
                Bytes({0x62, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, 'b'}));
}

TEST_F(PayMessagesTest, VerifyOrderBytes) {
  VerifyOrder v;
  v.set_status(-1);
  v.set_msg("ok");
  v.set_orderno("24030512");
  v.set_transactionid("T9");
  v.set_price(600);
  v.set_openid("u1");
  // An int32 is sign-extended to 64 bits before it is written as a varint, hence ten bytes for -1.
  // Price 600 is 4 * 128 + 88, so the low group goes first with its continuation bit, 0xD8, and
  // then 0x04.
  const std::string want = Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                                  0x12, 0x02, 'o', 'k'}) +
                           "\x1A\x08"
                           "24030512"
                           "\x22\x02"
                           "T9" +
                           Bytes({0x28, 0xD8, 0x04}) +
                           "\x32\x02"
                           "u1";
  EXPECT_EQ(Encode(v), want) << "a negative status takes ten bytes";
  VerifyOrder back;
  ASSERT_TRUE(codec_.Decode(want, back).has_value());
  EXPECT_EQ(back.status(), -1);
  EXPECT_EQ(back.price(), 600u);
  EXPECT_EQ(back.openid(), "u1");

  VerifyOrder no_status;
  ASSERT_TRUE(codec_
                  .Decode("\x1A\x01"
                          "9",
                          no_status)
                  .has_value());
  EXPECT_EQ(no_status.status(), 0) << "an absent status reads as paid";
  EXPECT_EQ(no_status.orderno(), "9");

  // The length announces five bytes but only one follows, so the decoder must report an error.
  EXPECT_FALSE(codec_
                   .Decode("\x1A\x05"
                           "9",
                           back)
                   .has_value())
      << "cut short";
}

TEST_F(PayMessagesTest, ReplyOrderMaps) {
  ReplyOrder r;
  ASSERT_TRUE(codec_.Decode(Bytes({0x08, 0x00, 0x12, 0x02, 'o', 'k'}), r).has_value());
  EXPECT_TRUE(r.ext().empty()) << "no field 5, no map";
  // 0x2A opens field 5 with an entry holding only a key, and 0x32 opens field 6 with an entry
  // holding only a value. The absent half takes its default, the empty string.
  ASSERT_TRUE(codec_.Decode(Bytes({0x2A, 0x03, 0x0A, 0x01, 'k', 0x32, 0x03, 0x12, 0x01, 'v'}), r)
                  .has_value());
  ASSERT_EQ(r.ext().size(), 1u);
  EXPECT_EQ(r.ext().at("k"), "") << "an entry without value";
  ASSERT_EQ(r.ext2().size(), 1u);
  EXPECT_EQ(r.ext2().at(""), "v") << "an entry without key";
}

TEST_F(PayMessagesTest, RequestFrameCarriesTheBody) {
  pelmar::codec::proto::Init();
  pelmar::protocol::tcp::TCPProtocol protocol;
  VerifyOrder v;
  v.set_orderno("24030512");
  v.set_price(600);
  std::unique_ptr<pelmar::Message> m = pelmar::GetMessage();
  m->SetService("pmpay");
  m->SetMethod("Callback");
  m->SetType(pelmar::MessageTypeRequest);
  // The frame carries the record already encoded, so the receiving side has to decode twice: first
  // the frame, then its Data.
  m->Data = Encode(v);
  std::string frame;
  ASSERT_TRUE(protocol.EncodeMessage(*m, frame).has_value());
  pelmar::StringReader r(frame);
  base::Result<std::unique_ptr<pelmar::Message>> got = protocol.DecodeMessage(r);
  ASSERT_TRUE(got.has_value());
  VerifyOrder back;
  ASSERT_TRUE(codec_.Decode((*got)->Data, back).has_value());
  EXPECT_EQ(back.orderno(), "24030512");
  EXPECT_EQ(back.price(), 600u);
}

TEST(PayRegistration, RecordsTheNamesInOrder) {
  std::vector<std::string> log;
  pelmar::codec::proto::TypeRegistry types([&](std::string_view l) { log.emplace_back(l); });
  Init(types);
  // The comparison is order-sensitive. Each message is followed by its map entry types, and
  // Ext2Entry comes before ExtEntry although Ext has the lower field number.
  EXPECT_EQ(types.Types(),
            (std::vector<std::string>{"protocol.UnifiedOrder", "protocol.UnifiedOrder.ExtEntry",
                                      "protocol.VerifyOrder", "protocol.ReplyOrder",
                                      "protocol.ReplyOrder.Ext2Entry",
                                      "protocol.ReplyOrder.ExtEntry", "protocol.ReplyCommon"}));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(types.FileOf("protocol.ReplyCommon").value_or(""), "pay.proto");
  pb::FileDescriptorProto file;
  // An absent descriptor becomes an empty string, which still parses as an empty record; the name
  // and package checks below are what expose it.
  ASSERT_TRUE(file.ParseFromString(types.FileDescriptor("pay.proto").value_or("")));
  EXPECT_EQ(file.name(), "pay.proto");
  EXPECT_EQ(file.package(), "protocol");
}

TEST(PayRegistration, ASchemaRegisteredFirstKeepsTheSharedName) {
  std::vector<std::string> log;
  pelmar::codec::proto::TypeRegistry types([&](std::string_view l) { log.emplace_back(l); });
  // Takes the name under another file before Init runs, so that Init meets a duplicate.
  ASSERT_TRUE(types.RegisterType("protocol.ReplyCommon", "platform.proto"));
  Init(types);
  EXPECT_EQ(
      log,
      (std::vector<std::string>{"proto: duplicate proto type registered: protocol.ReplyCommon"}));
  EXPECT_EQ(types.FileOf("protocol.ReplyCommon").value_or(""), "platform.proto");
  EXPECT_EQ(types.FileOf("protocol.VerifyOrder").value_or(""), "pay.proto");
  // Four messages and three map entry types; the refused duplicate adds no second entry.
  EXPECT_EQ(types.Types().size(), 7u);

  // Losing the name in the registry does not affect the record itself: it still encodes and
  // decodes.
  pelmar::codec::proto::codec c;
  ReplyCommon reply;
  reply.set_status(0);
  reply.set_msg("success");
  base::Result<std::string> bytes = c.Encode(reply);
  ASSERT_TRUE(bytes.has_value());
  ReplyCommon back;
  ASSERT_TRUE(c.Decode(*bytes, back).has_value());
  EXPECT_EQ(back.msg(), "success");
}

// The header schema goes through its own registration call, so the registry holds just the header
// record and its map entry type.
TEST(HeaderRegistration, RecordsTheHeaderSchema) {
  pelmar::codec::proto::TypeRegistry types([](std::string_view) {});
  pelmar::codec::proto::RegisterHeaderTypes(types);
  EXPECT_EQ(types.Types(),
            (std::vector<std::string>{"proto.PBHeader", "proto.PBHeader.MetaDataEntry"}));
  pb::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(types.FileDescriptor("header.proto").value_or("")));
  EXPECT_EQ(file.package(), "proto");
  EXPECT_EQ(file.message_type(0).name(), "PBHeader");
}

}  // namespace
}  // namespace paysdk::protocol
