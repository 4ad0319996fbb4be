// The graceful-stop filter: stop signals from an injected source against a server double, and
// one real signal sent to a child process that serves over loopback.
#include "pelmar/filter/graceful/graceful.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "base/signals.h"
#include "base/task.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/server.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "server_fixtures.h"
#include "support/env.h"

namespace pelmar::filter::graceful {
namespace {

using servertest::kTestTimeout;

// Counts closes and answers them with close_error when it is set.
class FakeServer final : public Server {
 public:
  std::string close_error;
  std::atomic<int> closes{0};

  void AddFilter(std::shared_ptr<ServerFilter>) override {}
  base::Status Close() override {
    ++closes;
    if (!close_error.empty()) return base::Fail(close_error);
    return {};
  }
  base::Status Register(std::any, const MetaData&) override { return {}; }
  base::Status Serve(const std::string&, const std::string&) override { return {}; }
};

class GracefulTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filter_.Server = &server_;
    filter_.OnClose = [this] { ++on_close_; };
    filter_.OnSignal = [this](int sig) { signalled_ = sig; };
    filter_.Drain = [this]() -> base::Status {
      ++drains_;
      if (!drain_error_.empty()) return base::Fail(drain_error_);
      return {};
    };
    filter_.Notify = [this](const std::shared_ptr<base::Chan<int>>& ch) { signals_->Send(ch); };
  }
  void TearDown() override { release_serve_->Set(); }

  // A serve function that runs until the test ends.
  ServeFunc ServeUntilTheEnd() {
    return [release = release_serve_](const std::string&, const std::string&) -> base::Status {
      release->WaitFor(kTestTimeout);
      return base::Fail(std::string("connection is shut down"));
    };
  }

  // Delivers sig to the queue the filter subscribed.
  void Deliver(int sig) {
    std::shared_ptr<base::Chan<int>> ch;
    ASSERT_EQ(signals_->RecvFor(ch, kTestTimeout), base::ChanOp::kOk);
    EXPECT_EQ(ch->Cap(), 1u);
    ch->Send(sig);
  }

  FakeServer server_;
  Graceful filter_;
  std::atomic<int> on_close_{0};
  std::atomic<int> signalled_{0};
  std::atomic<int> drains_{0};
  std::string drain_error_;
  std::shared_ptr<base::Chan<std::shared_ptr<base::Chan<int>>>> signals_ =
      std::make_shared<base::Chan<std::shared_ptr<base::Chan<int>>>>(1);
  std::shared_ptr<base::Event> release_serve_ = std::make_shared<base::Event>();
};

TEST_F(GracefulTest, StopSignals) {
  struct Case {
    int sig;
    std::string close_error;  // of Close, or of Drain for SIGHUP
    std::string result;       // "" for no error
    int closes;
    int on_close;
    int drains;
  };
  const Case cases[] = {
      {SIGTERM, "", "", 1, 1, 0},
      {SIGQUIT, "", "", 1, 1, 0},
      {SIGINT, "", "", 1, 1, 0},
      {SIGINT, "close: listener busy", "close: listener busy", 1, 0, 0},
      {SIGHUP, "", "", 0, 0, 1},  // stops accepting and lets requests finish, no clean-up
      {SIGHUP, "drain: listener busy", "drain: listener busy", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    server_.closes = 0;
    on_close_ = 0;
    drains_ = 0;
    signalled_ = 0;
    server_.close_error = c.sig == SIGHUP ? "" : c.close_error;
    drain_error_ = c.sig == SIGHUP ? c.close_error : "";
    ServeFunc serve = filter_.FilterServe(ServeUntilTheEnd());
    auto result = std::make_shared<base::Chan<base::Status>>(1);
    base::Go([serve, result] { result->Send(serve("tcp", "127.0.0.1:1")); });
    Deliver(c.sig);
    base::Status st = base::Fail("serve did not return");
    ASSERT_EQ(result->RecvFor(st, kTestTimeout), base::ChanOp::kOk);
    EXPECT_EQ(st.has_value() ? "" : st.error().Text(), c.result);
    EXPECT_EQ(server_.closes.load(), c.closes);
    EXPECT_EQ(on_close_.load(), c.on_close);
    EXPECT_EQ(drains_.load(), c.drains);
    EXPECT_EQ(signalled_.load(), c.sig);  // told first, whatever the signal
  }
}

TEST_F(GracefulTest, ServeResultComesBackWithoutASignal) {
  ServeFunc serve = filter_.FilterServe([](const std::string&, const std::string& addr) {
    return base::Fail("listen tcp " + addr + ": bind: address already in use");
  });
  base::Status st = serve("tcp", "127.0.0.1:1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "listen tcp 127.0.0.1:1: bind: address already in use");
  EXPECT_EQ(server_.closes.load(), 0);
  EXPECT_EQ(on_close_.load(), 0);
}

// What the child process reports through its pipe: 'L' once it listens, 'D' when it
// deregisters, 'C' when the close hook runs, then '0' or 'E' for the serve result.
void Report(int fd, char c) {
  ssize_t n = ::write(fd, &c, 1);
  (void)n;
}

class PipeRegistry final : public Registry {
 public:
  explicit PipeRegistry(int fd) : fd_(fd) {}
  base::Status Deregister(const ServiceInfo&) override {
    Report(fd_, 'D');
    return {};
  }
  ServiceList GetServices(std::string_view) override {
    return std::make_shared<const std::vector<ServiceInfo>>();
  }
  base::Status Register(const ServiceInfo&) override { return {}; }
  void Stop() override {}

 private:
  int fd_;
};

struct Ping {
  base::Status Echo(const base::Context&, const google::protobuf::StringValue* in,
                    google::protobuf::StringValue* out) const {
    *out = *in;
    return {};
  }
};

// The child: blocks the stop signals before any thread starts, then serves with the filter and
// the process's own signal task.
[[noreturn]] void ServeInChild(int report, int port) {
  alarm(static_cast<unsigned>(kTestTimeout.count()));  // a child that hangs is killed
  base::BlockServiceSignals();
  codec::proto::Init();
  protocol::tcp::Init();
  transport::socket::Init();
  auto listening = std::make_shared<base::Event>();
  listening->OnSet([report] { Report(report, 'L'); });
  RegisterTransporter(nullptr, [listening] {
    return std::make_shared<servertest::ListenNotifier>(
        std::make_shared<transport::socket::ServerSocket>(), listening);
  });
  RegisterRegistry(std::make_shared<PipeRegistry>(report));
  RegisterLogger(std::make_shared<servertest::RecordingLogger>());

  base::Result<std::shared_ptr<Server>> s = NewServer("svc");
  if (!s || !(*s)->Register(NewReceiver(Ping{}, Method("Echo", &Ping::Echo)), {})) _exit(2);
  auto g = std::make_shared<Graceful>();
  g->Server = s->get();
  g->OnClose = [report] { Report(report, 'C'); };
  (*s)->AddFilter(g);
  base::Status st = (*s)->Serve("tcp", "127.0.0.1:" + std::to_string(port));
  Report(report, st ? '0' : 'E');
  _exit(0);
}

// Reads what the child reports until it closes the pipe, each read bounded by kTestTimeout.
std::string ReadReports(int fd, size_t max) {
  std::string got;
  while (got.size() < max) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kTestTimeout.count() * 1000)) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    got.push_back(c);
  }
  return got;
}

TEST(GracefulChildProcess, RealSignals) {
  struct Case {
    int sig;
    std::string reports;  // after 'L'
  } cases[] = {
      {SIGTERM, "DC0"},  // closed and deregistered, then the hook, then no error
      {SIGHUP, "0"},     // no error at once, nothing closed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    int port = testsupport::FreePort();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ServeInChild(fds[1], port);
    }
    ::close(fds[1]);
    EXPECT_EQ(ReadReports(fds[0], 1), "L");

    {
      // Serving: a heartbeat is echoed.
      codec::proto::Init();
      servertest::FrameClient client(port);
      ASSERT_TRUE(client.connected());
      std::unique_ptr<Message> hb = GetMessage();
      hb->SetType(MessageTypeHeartbeat);
      hb->SetSeq(3);
      ASSERT_TRUE(client.Send(*hb));
      base::Result<std::unique_ptr<Message>> echo = client.Recv();
      ASSERT_TRUE(echo.has_value());
      EXPECT_EQ((*echo)->GetSeq(), 3u);

      ASSERT_EQ(kill(pid, c.sig), 0);
      EXPECT_EQ(ReadReports(fds[0], 8), c.reports);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace pelmar::filter::graceful
