// A client finds a server through the naming-server stand-in and calls it over the RPC frame on
// loopback, with the framework's own server, transport and registry.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/chan.h"
#include "base/task.h"
#include "pelmar/client.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/errors.h"
#include "pelmar/metadata.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/registry/nacos/nacos_registry.h"
#include "pelmar/server.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "server_fixtures.h"
#include "standins/nacos/nacos.h"
#include "support/env.h"

namespace pelmar {
namespace {

using google::protobuf::StringValue;
using servertest::kTestTimeout;

struct Upper {
  base::Status Do(const base::Context& ctx, const StringValue* in, StringValue* out) const {
    std::string s = in->value();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    MetaDataPtr md = GetMetaData(ctx);
    out->set_value(s + (md && md->contains("app") ? " from " + md->at("app") : ""));
    return {};
  }
};

TEST(RpcClientLoopback, FindsTheServiceThroughTheNamingServerAndCallsIt) {
  standins::Nacos nacos;
  ASSERT_TRUE(nacos.Start().has_value());
  nacos.SetCacheMillis(20);
  auto registry =
      registry::nacos::NewNacosRegistryWithDefaultConfig("", "127.0.0.1", uint64_t(nacos.Port()));
  ASSERT_TRUE(registry.has_value()) << registry.error().Text();

  codec::proto::Init();
  protocol::tcp::Init();
  // The listener factory stays registered after the test body returns, so it owns a share of the
  // event and holds no reference to a local.
  auto listening = std::make_shared<base::Event>();
  RegisterTransporter([] { return std::make_shared<transport::socket::Socket>(); },
                      [listening] {
                        return std::make_shared<servertest::ListenNotifier>(
                            std::make_shared<transport::socket::ServerSocket>(), listening);
                      });
  RegisterRegistry(*registry);

  auto server = NewServer("textservice");
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  ASSERT_TRUE((*server)->Register(NewReceiver(Upper{}, Method("Upper", &Upper::Do)), {}));
  // Room for one status lets the serving task deliver its result and end, even if an assertion
  // leaves the test before the receive.
  auto served = std::make_shared<base::Chan<base::Status>>(1);
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  base::Go([s = *server, served, addr] { served->Send(s->Serve("tcp", addr)); });
  // Serve runs on another task; without this wait the client could dial before the port is open.
  ASSERT_TRUE(listening->WaitFor(kTestTimeout));
  ASSERT_EQ(nacos.Instances("DEFAULT_GROUP@@textservice").size(), 1u);

  std::shared_ptr<Client> client = NewClient();
  StringValue in, out;
  in.set_value("pay");
  // The metadata has to reach Upper with the body: "pay" becomes "PAY", and app=shop adds " from
  // shop".
  base::Context ctx = SetMeta(base::Context(), "app", "shop");
  base::Status st = client->Call(ctx, "textservice.Upper", in, out);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(out.value(), "PAY from shop");

  base::Status missing = client->Call({}, "textservice.Lower", in, out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsServiceError(missing.error()));
  EXPECT_EQ(missing.error().Text(), "can not find method: Lower");
  ASSERT_TRUE(client->Call({}, "textservice.Upper", in, out).has_value());

  // Closing the server takes its instance out of the naming server; the client's lookups follow.
  ASSERT_TRUE((*server)->Close().has_value());
  // The naming server drops the instance before Close returns, but the registry's own list may
  // lag, so that list is polled before the call that expects it to be empty.
  EXPECT_TRUE(nacos.Instances("DEFAULT_GROUP@@textservice").empty());
  EXPECT_TRUE(nacos.WaitUntil(
      [&](const standins::Nacos&) { return (*registry)->GetServices("textservice")->empty(); },
      std::chrono::milliseconds(10000)));
  base::Status gone = client->Call({}, "textservice.Upper", in, out);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrServiceListEmpty()));
  EXPECT_TRUE(client->Close().has_value());
  base::Status result;
  // Only the arrival of a result is checked: it shows that Serve returned after Close.
  ASSERT_EQ(served->RecvFor(result, kTestTimeout), base::ChanOp::kOk);
  RegisterRegistry(nullptr);
}

}  // namespace
}  // namespace pelmar
