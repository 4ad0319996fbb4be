// QuickServe in a child process that gets real stop signals: the child serves a payment receiver
// registered in the Nacos stand-in, the pay-platform stand-in in the parent finds it there and
// confirms a payment, and the receiver places an order at the platform through the shared client.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/signals.h"
#include "bootstrap_fixtures.h"
#include "paysdk/protocol/pay.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/server_fixtures.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "standins/nacos/nacos.h"
#include "standins/payplatform/payplatform.h"
#include "support/env.h"
#include "ziruvar/bootstrap.h"
#include "ziruvar/client.h"

namespace ziruvar {
namespace {

using bootstraptest::ErrText;
using bootstraptest::Registered;
using bootstraptest::Wait;
using paysdk::protocol::ReplyCommon;
using paysdk::protocol::ReplyOrder;
using paysdk::protocol::UnifiedOrder;
using paysdk::protocol::VerifyOrder;

void Line(const std::string& text) {
  std::string line = text + "\n";
  ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)n;
}

// One line of fd into line; false at the end of the stream or when a read waits too long.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(Wait().count())) <= 0) return false;
    char c;
    if (::read(fd, &c, 1) != 1) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// The lines of fd until the stream ends, each wait bounded.
std::vector<std::string> ReadLines(int fd) {
  std::vector<std::string> lines;
  for (std::string line; ReadLine(fd, line);) lines.push_back(line);
  return lines;
}

// Reads fd up to a line equal to want; false when the stream ends or stalls first.
bool AwaitLine(int fd, const std::string& want) {
  for (std::string line; ReadLine(fd, line);) {
    if (line == want) return true;
  }
  return false;
}

// Kills and reaps the child when the test leaves before it waited for it.
struct ChildGuard {
  pid_t pid;
  bool reaped = false;
  ~ChildGuard() {
    if (reaped) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// The child: blocks the stop signals before any thread starts, reads the naming server's port
// from `in`, serves through QuickServe and reports on its standard output (`out`): "listening"
// once its listener is open (QuickServe registers the service in Nacos before it listens), the
// stop callback's line, a call through the shared client after QuickServe returned, and its
// result.
[[noreturn]] void ChildMain(int in, int out, int port) {
  alarm(static_cast<unsigned>(3 * Wait().count() / 1000 + 1));  // a child that hangs is killed
  base::BlockServiceSignals();
  dup2(out, STDOUT_FILENO);
  std::vector<std::string> nacos_port = ReadLines(in);
  pelmar::codec::proto::Init();
  pelmar::protocol::tcp::Init();
  auto listening = std::make_shared<base::Event>();
  listening->OnSet([] { Line("listening"); });
  pelmar::RegisterTransporter([] { return std::make_shared<pelmar::transport::socket::Socket>(); },
                              [listening] {
                                return std::make_shared<pelmar::servertest::ListenNotifier>(
                                    std::make_shared<pelmar::transport::socket::ServerSocket>(),
                                    listening);
                              });

  static Config conf;
  conf.Name = "game-pay";
  conf.Key = "s3cret";
  conf.Addr = "127.0.0.1:" + std::to_string(port);
  conf.NacosIP = "127.0.0.1";
  conf.NacosPort = nacos_port.empty() ? 0 : std::strtoull(nacos_port[0].c_str(), nullptr, 10);
  base::Status st = QuickServe(&conf, bootstraptest::ShopReceiver(), [](const base::Status& err) {
    Line("service stop: " + ErrText(err));
  });
  ReplyOrder reply;
  Line("order after return: " +
       ErrText(Client().Call(base::Context(), "payservice.Order", UnifiedOrder(), reply)));
  Line("quickserve: " + ErrText(st));
  _exit(0);
}

struct SignalCase {
  int sig;
  std::vector<std::string> lines;  // what the child reports, in order
  bool still_registered;
};

// Failure messages name a case by its signal.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << "SIG" << sigabbrev_np(c.sig); }

class QuickServeProcessTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(QuickServeProcessTest, ServesUntilTheSignal) {
  const SignalCase& c = GetParam();
  // The child is forked before this process starts any thread.
  int port = testsupport::FreePort();
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    ChildMain(to_child[0], from_child[1], port);
  }
  ChildGuard child{pid};
  ::close(to_child[0]);
  ::close(from_child[1]);

  standins::Nacos nacos(bootstraptest::SteadyNacos());
  ASSERT_TRUE(nacos.Start());
  standins::PayPlatform platform;
  platform.options().nacos_addr = nacos.Address();
  ASSERT_TRUE(platform.Start());
  ReplyOrder created;
  created.set_msg("created");
  platform.SetReply(created);
  std::string nacos_port = std::to_string(nacos.Port()) + "\n";
  ASSERT_EQ(::write(to_child[1], nacos_port.data(), nacos_port.size()),
            static_cast<ssize_t>(nacos_port.size()));
  ::close(to_child[1]);
  // Registered is not yet reachable: the platform may dial only once the child listens.
  ASSERT_TRUE(AwaitLine(from_child[0], "listening"));
  ASSERT_TRUE(nacos.WaitUntil(
      [port](const standins::Nacos& n) { return Registered(n, "game-pay", port); }, Wait()));

  // The platform finds the child in Nacos; the child's receiver orders through the shared client.
  VerifyOrder paid;
  paid.set_orderno("2612210001");
  base::Result<ReplyCommon> reply = platform.Callback("game-pay", paid);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->msg(), "created");
  std::vector<standins::PayOrderRequest> orders = platform.Orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].order.tradeno(), "2612210001");
  EXPECT_EQ(orders[0].meta, (pelmar::MetaData{{"app", "game-pay"}, {"appkey", "s3cret"}}));

  ASSERT_EQ(kill(pid, c.sig), 0);
  // The framework's own log lines go to the same output; only the child's reports count.
  std::vector<std::string> lines;
  for (const std::string& l : ReadLines(from_child[0])) {
    for (const char* start : {"service stop:", "order after return:", "quickserve:"}) {
      if (l.starts_with(start)) lines.push_back(l);
    }
  }
  ::close(from_child[0]);
  EXPECT_EQ(lines, c.lines);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  child.reaped = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(Registered(nacos, "game-pay", port), c.still_registered);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, QuickServeProcessTest,
    ::testing::Values(
        // Closed and deregistered, then the shared client closed, then the callback; no error.
        SignalCase{SIGTERM,
                   {"service stop: <nil>", "order after return: connection is shut down",
                    "quickserve: <nil>"},
                   false},
        // No error at once; nothing closed, no callback, the client still calls.
        SignalCase{SIGHUP, {"order after return: <nil>", "quickserve: <nil>"}, true}),
    [](const ::testing::TestParamInfo<SignalCase>& info) {
      return std::string(sigabbrev_np(info.param.sig));
    });

}  // namespace
}  // namespace ziruvar
