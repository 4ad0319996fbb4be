#include "standins/payplatform/payplatform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "pelmar/codec/proto/codec.h"
#include "pelmar/message.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "platform/net/conn.h"
#include "standins/nacos/nacos.h"

namespace standins {
namespace {

using paysdk::protocol::ReplyOrder;
using paysdk::protocol::UnifiedOrder;
using paysdk::protocol::VerifyOrder;

// How long a test waits for something that should happen at once (PAY_TEST_WAIT_MS).
std::chrono::milliseconds Wait() {
  // An unset variable gives 10000 ms; "2500" gives 2500, and text without a leading number becomes
  // 0.
  const char* ms = std::getenv("PAY_TEST_WAIT_MS");
  return std::chrono::milliseconds(ms ? std::atoll(ms) : 10000);
}

// One request frame to addr and its reply frame, written and read by hand.
base::Result<std::unique_ptr<pelmar::Message>> Exchange(const std::string& addr,
                                                        const std::string& service,
                                                        const std::string& method,
                                                        const google::protobuf::MessageLite& arg,
                                                        pelmar::MetaData meta) {
  // The dial gets one full wait; the read deadline after it is a fixed point in time, so it covers
  // all reads of the reply together.
  auto conn = platform::net::Dial("tcp", addr, Wait());
  if (!conn) return base::Fail(conn.error());
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + Wait());
  pelmar::transport::socket::Socket tr(std::move(*conn));
  std::unique_ptr<pelmar::Message> req = pelmar::GetMessage();
  req->SetType(pelmar::MessageTypeRequest);
  // The first test looks for this same number in the reply, which ties the reply to its request.
  req->SetSeq(5);
  req->SetService(service);
  req->SetMethod(method);
  req->SetMetaData(std::make_shared<pelmar::MetaData>(std::move(meta)));
  req->Data = *pelmar::GetCodec()->Encode(arg);
  std::string frame;
  if (base::Status st = pelmar::GetProtocol()->EncodeMessage(*req, frame); !st) {
    return base::Fail(st.error());
  }
  if (auto n = tr.Write(frame); !n) return base::Fail(n.error());
  // A failed Result means that the exchange itself broke. An error sent by the service still
  // arrives as a message, with its text in GetError().
  return pelmar::GetProtocol()->DecodeMessage(tr);
}

class PayPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pelmar::codec::proto::Init();
    pelmar::protocol::tcp::Init();
    platform_.SetReporter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      reported_.emplace_back(line);
    });
    ASSERT_TRUE(platform_.Start());
  }

  std::vector<std::string> Reported() {
    std::lock_guard lock(mu_);
    return reported_;
  }

  std::mutex mu_;
  std::vector<std::string> reported_;
  PayPlatform platform_;
};

TEST_F(PayPlatformTest, AnswersOrdersUnderEveryNameAndRecordsThem) {
  ReplyOrder reply;
  reply.set_status(0);
  reply.set_msg("ok");
  reply.set_orderno("PF-1");
  (*reply.mutable_ext())["code_url"] = "weixin://wxpay/1";
  (*reply.mutable_ext2())["trade_type"] = "NATIVE";
  platform_.SetReply(reply);
  UnifiedOrder order;
  order.set_openid("10001");
  order.set_tradeno("2612210001");
  order.set_paytype("wxpay");
  order.set_goodstag("goods18");
  order.set_mchid("1500000001");
  (*order.mutable_ext())["k"] = "v";

  for (const std::string name : {"payservice", "pay-service"}) {
    SCOPED_TRACE(name);
    std::string addr = platform_.AddressOf(name);
    ASSERT_FALSE(addr.empty());
    auto got = Exchange(addr, name, "Order", order, {{"app", "game-pay"}, {"appkey", "s3cret"}});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)->GetType(), pelmar::MessageTypeResponse);
    EXPECT_EQ((*got)->GetSeq(), 5u);
    EXPECT_EQ((*got)->GetError(), "");
    ReplyOrder decoded;
    ASSERT_TRUE(pelmar::GetCodec()->Decode((*got)->Data, decoded));
    EXPECT_EQ(decoded.SerializeAsString(), reply.SerializeAsString());
  }
  EXPECT_EQ(platform_.Address(), platform_.AddressOf("payservice"));

  std::vector<PayOrderRequest> orders = platform_.Orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].service, "payservice");
  EXPECT_EQ(orders[1].service, "pay-service");
  for (const PayOrderRequest& o : orders) {
    EXPECT_EQ(o.order.SerializeAsString(), order.SerializeAsString());
    EXPECT_EQ(o.meta, (pelmar::MetaData{{"app", "game-pay"}, {"appkey", "s3cret"}}));
  }

  platform_.SetError("channel closed");
  auto failed = Exchange(platform_.Address(), "payservice", "Order", order, {});
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_EQ((*failed)->GetError(), "channel closed");
  EXPECT_EQ((*failed)->GetStatus(), pelmar::StatusError);
  EXPECT_TRUE(platform_.WaitOrders(3, Wait()));
  EXPECT_TRUE(platform_.Orders().back().meta.empty());
  // Each order was told in one line, with the caller's app when it named one.
  EXPECT_EQ(
      Reported(),
      (std::vector<std::string>{
          "order payservice 2612210001 wxpay goods18 mch 1500000001 app game-pay -> status 0",
          "order pay-service 2612210001 wxpay goods18 mch 1500000001 app game-pay -> status 0",
          "order payservice 2612210001 wxpay goods18 mch 1500000001 -> error: channel closed",
      }));
}

TEST_F(PayPlatformTest, CallbackReportsWhatKeptItFromTheService) {
  VerifyOrder paid;
  paid.set_orderno("2612210001");
  // Nothing listens on the stand-in's address once it stopped.
  std::string addr = platform_.Address();
  platform_.Stop();
  // With an address given, the failure comes from dialing it. The call below gives just a name and
  // fails at the look-up.
  auto refused = platform_.Callback(addr, "game-pay", paid);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos)
      << refused.error().Text();
  // Without a naming server no service can be found by name.
  auto unknown = platform_.Callback("game-pay", paid);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "service list is empty");
}

TEST(PayPlatformNacos, RegistersEveryNameUntilItStops) {
  Nacos nacos;
  ASSERT_TRUE(nacos.Start());
  PayPlatform platform;
  platform.options().nacos_addr = nacos.Address();
  ASSERT_TRUE(platform.Start());
  // Looks a name up under its group, such as "DEFAULT_GROUP@@payservice", and gives "ip:port"
  // texts in the form AddressOf uses.
  auto where = [&nacos](const std::string& name) {
    std::vector<std::string> out;
    for (const NacosInstance& i : nacos.Instances("DEFAULT_GROUP@@" + name)) {
      out.push_back(i.ip + ":" + std::to_string(i.port));
    }
    return out;
  };
  for (const std::string name : {"payservice", "pay-service"}) {
    SCOPED_TRACE(name);
    // Comparing with a list of one also catches a name that was registered twice.
    EXPECT_EQ(where(name), std::vector<std::string>{platform.AddressOf(name)});
  }
  EXPECT_NE(platform.AddressOf("payservice"), platform.AddressOf("pay-service"));

  // The naming server keeps running here, so the empty lists come from the names being withdrawn.
  platform.Stop();
  EXPECT_TRUE(where("payservice").empty());
  EXPECT_TRUE(where("pay-service").empty());
}

}  // namespace
}  // namespace standins
