#include "standins/prop/prop_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "ziruvar/prop/codec.h"

namespace standins {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace net = platform::net;
namespace prop = ziruvar::prop;

// Lets the prop decoder read from a connection. It keeps just a reference, so the connection must
// outlive it.
class ConnReader : public prop::StreamReader {
 public:
  explicit ConnReader(net::Conn& c) : c_(c) {}
  base::Status ReadFull(char* dst, size_t n) override { return c_.ReadFull(dst, n); }

 private:
  net::Conn& c_;
};

// Gives the low n bytes of v, lowest first: LE(4001, 2) is A1 0F. A negative amount is converted
// to its two's complement, so LE(-20, 8) is EC followed by seven FF bytes.
std::string LE(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// An unpacked frame written by hand: Len, id, mask 0, flags 0, route count 0, offset 8.
std::string Frame(uint16_t id, const std::string& body) {
  // Len counts the whole frame, its own two bytes included: an 8-byte heartbeat body gives 16. The
  // s suffix keeps the zero bytes, at which a plain literal would end.
  return LE(8 + body.size(), 2) + LE(id, 2) + "\0\0\0\x08"s + body;
}

const std::string kID = "ffeeddccbbaa99887766554433221100";

// An item operation body: user, N, ext fields, op type, zeros, id, options, entries.
std::string Operation(uint32_t user, const std::string& op,
                      const std::vector<std::pair<int32_t, int64_t>>& entries) {
  // The part before the entries takes 365 bytes and each entry 12, so two entries make 389. The op
  // text must fit its 64 bytes, as the padding is computed by subtraction.
  std::string b = LE(user, 4) + LE(entries.size(), 4) + std::string(192, '\0');
  b += op + std::string(64 - op.size(), '\0') + std::string(64, '\0');
  b += kID + std::string(4, '\0') + "\0"s;
  for (const auto& [id, amount] : entries) b += LE(id, 4) + LE(amount, 8);
  return b;
}

// "127.0.0.1:port" of an IPv4 socket address.
std::string AddrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// The descriptor of this process's TCP socket from local to peer, or -1: the stand-in runs in the
// test's process, so its end of a connection is one of ours.
int SocketBetween(const std::string& local, const std::string& peer) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in l{}, p{};
    socklen_t ll = sizeof l, pl = sizeof p;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll) != 0 || l.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&p), &pl) != 0) {
      continue;
    }
    if (AddrText(l) == local && AddrText(p) == peer) return fd;
  }
  return -1;
}

class PropServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetReporter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      reported_.emplace_back(line);
    });
    ASSERT_TRUE(server_.Start().has_value());
    auto c = net::Dial("tcp4", server_.Address(), 2s);
    ASSERT_TRUE(c.has_value());
    conn_ = std::move(*c);
    conn_->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  }
  prop::Message Exchange(const std::string& frame) {
    EXPECT_TRUE(conn_->WriteAll(frame).has_value());
    ConnReader r(*conn_);
    auto got = Decode(r, state_);
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? std::move(**got) : prop::Message();
  }

  std::vector<std::string> Reported() {
    std::lock_guard lock(mu_);
    return reported_;
  }

  std::mutex mu_;
  std::vector<std::string> reported_;
  PropServer server_;
  std::unique_ptr<net::Conn> conn_;
  prop::subMsgBuffer state_;
};

TEST_F(PropServerTest, ResultsAndHeartbeatEchoesHaveTheWireLayout) {
  server_.SetItems(9, {{19, 500}});
  prop::Message got = Exchange(Frame(4001, Operation(9, "recharge", {{19, -20}, {15, 3}})));
  EXPECT_EQ(got.GetMessageID(), 4002);
  // Each result entry holds id, change and new amount: 500 - 20 leaves 480, and item 15, not held
  // before, goes from 0 to 3.
  EXPECT_EQ(got.GetBody(), LE(9, 4) + LE(2, 4) + kID + std::string(4, '\0') + "\0"s + LE(19, 4) +
                               LE(-20, 8) + LE(480, 8) + LE(15, 4) + LE(3, 8) + LE(3, 8));

  // getdata answers the amounts held, leaving out items never held, and changes nothing.
  got = Exchange(Frame(4001, Operation(9, "getdata", {{19, 0}, {288, 0}})));
  EXPECT_EQ(got.GetBody(), LE(9, 4) + LE(1, 4) + kID + std::string(4, '\0') + "\0"s + LE(19, 4) +
                               LE(0, 8) + LE(480, 8));

  server_.SetResultCode(3);
  got = Exchange(Frame(4001, Operation(9, "recharge", {{19, 1}})));
  // A refused operation answers with no entries and the code in the last byte, and the amounts
  // stay as they were.
  EXPECT_EQ(got.GetBody(), LE(9, 4) + LE(0, 4) + kID + std::string(4, '\0') + "\x03"s);
  EXPECT_EQ(server_.Items(9), (std::map<int32_t, int64_t>{{19, 480}, {15, 3}}));

  got = Exchange(Frame(65535, LE(1234, 4) + LE(56, 4)));
  EXPECT_EQ(got.GetMessageID(), 65535);
  EXPECT_EQ(got.GetBody(), LE(1234, 4) + LE(56, 4));
  ASSERT_EQ(server_.Heartbeats().size(), 1u);
  EXPECT_EQ(server_.Heartbeats()[0].Ts, 1234u);
  EXPECT_EQ(server_.Heartbeats()[0].Delay, 56u);

  // The two recharges and the getdata count, the refused one included; the heartbeat is kept in
  // its own list.
  ASSERT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(server_.Requests()[0].RequestID, kID);
  EXPECT_EQ(server_.Requests()[0].Entries,
            (std::vector<std::pair<int32_t, int64_t>>{{19, -20}, {15, 3}}));
}

// Results leave at once: the stand-in's end of a connection sends without Nagle's delay, so a
// client with several operations in flight never waits for one result behind another.
TEST_F(PropServerTest, AcceptedConnectionsSendWithoutDelay) {
  Exchange(Frame(4001, Operation(9, "recharge", {{19, 1}})));  // served, so set up
  const int fd = SocketBetween(server_.Address(), conn_->LocalAddr());
  ASSERT_GE(fd, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_EQ(on, 1);
}

TEST_F(PropServerTest, AnOperationCountLargerThanItsBodyReadsOnlyTheEntriesPresent) {
  std::string body = Operation(1, "recharge", {{15, 1}});
  // Overwrites the count N behind the user id. Frame still takes Len from the real body size, so
  // the count is the one field that disagrees with the data.
  body.replace(4, 4, LE(0xFFFFFFFF, 4));
  prop::Message got = Exchange(Frame(4001, body));
  EXPECT_EQ(got.GetMessageID(), 4002);
  EXPECT_EQ(server_.Items(1), (std::map<int32_t, int64_t>{{15, 1}}));
}

// Every item operation is told in one line, there before its result: what was given and what the
// player holds now, what was read, what was refused, and the ext texts it carried.
TEST_F(PropServerTest, ReportsEveryItemOperationBeforeItsResult) {
  server_.SetItems(9, {{19, 500}});
  std::string withExt = Operation(9, "recharge", {{19, -20}, {15, 3}});
  withExt.replace(8, 4, "mall");
  withExt.replace(8 + 64, 7, "goods18");
  Exchange(Frame(4001, withExt));
  Exchange(Frame(4001, Operation(9, "getdata", {{19, 0}, {288, 0}})));
  server_.SetResultCode(3);
  Exchange(Frame(4001, Operation(9, "recharge", {{19, 1}})));
  Exchange(Frame(65535, LE(1234, 4) + LE(56, 4)));
  EXPECT_EQ(Reported(), (std::vector<std::string>{
                            "user 9 recharge 19-20=480 15+3=3 ext mall,goods18",
                            "user 9 getdata 19=480",
                            "user 9 recharge 19+1 (not given) code 3",
                        }));
}

}  // namespace
}  // namespace standins
