// The framework core: status word, default plug-ins, errors, context metadata, messages, pools
// and slots.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "pelmar/balancer.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/errors.h"
#include "pelmar/fresh_slots.h"
#include "pelmar/logger.h"
#include "pelmar/metadata.h"
#include "pelmar/registry.h"
#include "pelmar/slots.h"
#include "pelmar/status.h"
#include "pelmar/util/bufferpool/bufferpool.h"
#include "pelmar/util/local_ipv4.h"
#include "pelmar/util/object_pool.h"

namespace pelmar {
namespace {

// Checks the small shared parts in isolation: the state word, error identity, default plug-ins,
// context metadata, reuse through pools and the process-wide slots. Clock and slots are global, so
// tests that set the clock put it back before their local one dies, and the slot test resets what
// it registered. That test also expects empty transporter slots on entry, so no test that runs
// before it in the process may leave one filled. Reuse is shown by comparing addresses before and
// after a pool round trip.
TEST(StatusWord, MovesForwardThroughClosingToClosed) {
  status s;
  EXPECT_TRUE(s.IsActive());
  EXPECT_FALSE(s.IsClosing());
  s.ToClosing();
  EXPECT_FALSE(s.IsActive());
  EXPECT_TRUE(s.IsClosing());
  EXPECT_FALSE(s.IsClosed());
  s.ToClosed();
  // IsClosing means closing or beyond, so it stays true in the closed state.
  EXPECT_TRUE(s.IsClosing());
  EXPECT_TRUE(s.IsClosed());
  s.ToClosing();  // stores its value whatever the word held
  EXPECT_FALSE(s.IsClosed());
}

TEST(Errors, KeepTheirTextsAndIdentities) {
  EXPECT_EQ(ErrShutdown().Text(), "connection is shut down");
  EXPECT_EQ(ErrClientRequestTimeout().Text(), "client request timeout");
  EXPECT_EQ(ErrServiceListEmpty().Text(), "service list is empty");
  // Is compares identity and not text: a new error with the same words does not match.
  EXPECT_FALSE(base::Error("connection is shut down").Is(ErrShutdown()));

  base::Error reply = ServiceError("can not find method: Pay");
  EXPECT_EQ(reply.Text(), "can not find method: Pay");
  EXPECT_TRUE(IsServiceError(reply));
  // Being a service error is a mark on the error, so a plain one with equal text does not count.
  EXPECT_FALSE(IsServiceError(base::Error("can not find method: Pay")));
  EXPECT_FALSE(IsServiceError(ErrShutdown()));
}

ServiceInfo Instance(std::string name, std::string addr) {
  ServiceInfo info;
  info.Name = std::move(name);
  info.Addr = std::move(addr);
  info.Key = info.Name + "@" + info.Addr;
  return info;
}

// A clock that counts how often it is read.
class CountingClock : public base::FakeClock {
 public:
  using FakeClock::FakeClock;
  base::SysTime Now() const override {
    ++reads;
    return FakeClock::Now();
  }
  // Now is const, so the counter has to be mutable.
  mutable std::atomic<int> reads{0};
};

TEST(DefaultBalancer, ChoosesByTheClock) {
  CountingClock clock;
  base::SetClock(&clock);
  defaultBalancer b;
  base::Result<ServiceInfo> none = b.Next({}, base::Context(), "a.b", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrServiceListEmpty()));

  std::vector<ServiceInfo> one = {Instance("s", "1")};
  EXPECT_EQ(b.Next(one, base::Context(), "s.M", {})->Addr, "1");
  // The count runs from the start of the test, so it covers the empty list as well.
  EXPECT_EQ(clock.reads.load(), 0) << "a single instance never reads the clock";

  std::vector<ServiceInfo> three = {Instance("s", "a"), Instance("s", "b"), Instance("s", "c")};
  // The index is the clock's nanoseconds modulo the list size. With three instances, 0, 1 and 2
  // give a, b and c, 3 wraps round to a, and the large value leaves remainder 1 and gives b.
  for (int64_t nanos :
       {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{1700000000123456788}}) {
    clock.Set(base::SysTime(std::chrono::nanoseconds(nanos)));
    EXPECT_EQ(b.Next(three, base::Context(), "s.M", {})->Addr,
              three[static_cast<size_t>(nanos % 3)].Addr);
  }
  // The slot holds a plain pointer to the local clock, so it must be cleared before that clock
  // goes out of scope.
  base::SetClock(nullptr);
}

TEST(DefaultRegistry, KnowsNoInstances) {
  defaultRegistry r;
  ServiceInfo info = Instance("payservice", "10.0.0.1:9000");
  EXPECT_TRUE(r.Register(info).has_value());
  EXPECT_TRUE(r.Deregister(info).has_value());
  // The list is empty but not null, so callers can walk it without a null check.
  ASSERT_NE(r.GetServices("payservice"), nullptr);
  EXPECT_TRUE(r.GetServices("payservice")->empty());
  EXPECT_EQ(r.GetServices("anything"), r.GetServices("payservice")) << "one shared list";
  r.Stop();
}

TEST(DefaultLogger, WritesDatedLinesWithTheLevel) {
  // The time is built from local fields, so the expected lines are the same in each time zone.
  base::FakeClock clock(
      base::FromLocal({.year = 2024, .month = 3, .day = 5, .hour = 7, .minute = 8, .second = 9}));
  base::SetClock(&clock);
  std::vector<std::string> lines;
  defaultLogger log([&](std::string_view line) { lines.emplace_back(line); });
  log.Infof("connection %s is closed", {"10.0.0.2:41000"});
  log.Errorf("method %q has %d input parameters; needs exactly four", {"Pay", 3});
  // This message brings its own newline and must not get a second one; the two before it have none
  // and are given one.
  log.Debugf("done\n", {});
  base::SetClock(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "2024/03/05 07:08:09 [INFO] connection 10.0.0.2:41000 is closed\n",
                       "2024/03/05 07:08:09 [ERROR] method \"Pay\" has 3 input parameters; "
                       "needs exactly four\n",
                       "2024/03/05 07:08:09 [DEBUG] done\n"}));
}

TEST(ContextMetadata, SetMetaSharesOneMap) {
  base::Context bare;
  // With no map to write into, SetMeta makes one and returns a new context; the bare context stays
  // without metadata.
  base::Context with_app = SetMeta(bare, "app", "pay");
  EXPECT_EQ(GetMetaData(bare), nullptr);
  MetaDataPtr md = GetMetaData(with_app);
  ASSERT_NE(md, nullptr);

  base::Context again = SetMeta(with_app, "appkey", "secret");
  EXPECT_EQ(again.Find(kMetaDataKey), with_app.Find(kMetaDataKey))
      << "a context that holds a map is returned itself";
  // md was fetched before the second SetMeta and still shows "appkey", because that call wrote
  // into the same map.
  EXPECT_EQ(*md, (MetaData{{"app", "pay"}, {"appkey", "secret"}}));

  base::Context child = base::WithValue(with_app, "other", 1);
  // The returned context can be dropped here: the write has already landed in the map that child
  // inherits.
  SetMeta(child, "trace", "t1");
  EXPECT_EQ(md->at("trace"), "t1") << "a derived context writes into its parent's map";

  auto mine = std::make_shared<MetaData>();
  base::Context set = SetMetaData(bare, mine);
  // The context holds the given map itself, so later changes through mine are visible in it.
  EXPECT_EQ(GetMetaData(set), mine);
  EXPECT_EQ(kMetaDataKey, "pelmar_meta_data");
  // This text is also the name of the metadata entry sent with a call that wants no reply, so
  // changing it changes what the server receives.
  EXPECT_EQ(kIgnoreReplyKey, "pelmar_ignore_reply");
}

class MessageTest : public testing::Test {
 protected:
  // The codec slot is filled before a test takes its first message.
  void SetUp() override { codec::proto::Init(); }
};

TEST_F(MessageTest, CloneSharesTheMetadataAndLeavesTheBodyEmpty) {
  std::unique_ptr<Message> request = GetMessage();
  request->SetService("svc");
  request->SetMethod("Callback");
  request->SetSeq(7);
  request->SetStatus(StatusError);
  request->SetError("e");
  request->SetMeta("app", "pay");
  request->Data = "body";
  std::unique_ptr<Message> reply = CloneMessage(*request);
  EXPECT_EQ(reply->GetService(), "svc");
  EXPECT_EQ(reply->GetMethod(), "Callback");
  EXPECT_EQ(reply->GetSeq(), 7u);
  EXPECT_EQ(reply->GetStatus(), StatusError);
  EXPECT_EQ(reply->GetError(), "e");
  EXPECT_EQ(reply->Data, "");
  // Both messages point to one map, so the entry set on the reply below shows up in the request,
  // while the type set on the reply does not.
  EXPECT_EQ(reply->GetMetaData(), request->GetMetaData());
  reply->SetMeta("x", "y");
  reply->SetType(MessageTypeResponse);
  EXPECT_EQ(request->GetMeta("x"), "y");
  EXPECT_EQ(request->GetType(), MessageTypeUnknown);
}

TEST_F(MessageTest, PoolResetsAndReusesMessages) {
  std::unique_ptr<Message> m = GetMessage();
  m->SetService("svc");
  // A second owner keeps the map alive past the reset, so the test can see whether its entries
  // survived.
  auto shared = std::make_shared<MetaData>(MetaData{{"k", "v"}});
  m->SetMetaData(shared);
  // A hundred bytes are too many for the string's inner buffer, so the body lies on the heap and
  // its address can be compared later.
  m->Data.assign(100, 'd');
  // Both addresses are noted before PutMessage takes ownership of the message.
  const Message* address = m.get();
  const char* storage = m->Data.data();
  PutMessage(std::move(m));
  std::unique_ptr<Message> again = GetMessage();
  EXPECT_EQ(again.get(), address);
  EXPECT_EQ(again->GetService(), "");
  EXPECT_EQ(again->GetMetaData(), nullptr);
  EXPECT_EQ(shared->size(), 1u) << "a reset forgets the map, it does not empty it";
  EXPECT_EQ(again->Data, "");
  EXPECT_EQ(again->Data.data(), storage) << "the body keeps its storage";
}

TEST(BufferPool, GivesBackEmptiedBuffers) {
  std::string b = util::bufferpool::Get();
  EXPECT_TRUE(b.empty());
  b.assign(1000, 'f');
  const char* storage = b.data();
  util::bufferpool::Put(std::move(b));
  // The pool hands the same storage back with its content cleared; 1000 bytes force a heap block,
  // whose address survives the moves.
  std::string again = util::bufferpool::Get();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);

  // One byte above the limit is enough for the pool to refuse the buffer. Get may then return a
  // fresh string, so only the capacity is checked.
  util::bufferpool::Put(std::string(util::bufferpool::kMaxPooledCapacity + 1, 'x'));
  EXPECT_LE(util::bufferpool::Get().capacity(), util::bufferpool::kMaxPooledCapacity)
      << "an oversized buffer is released, not kept";
}

TEST(ObjectPool, KeepsNoMoreThanItsBoundAndGivesAThreadBackItsOwn) {
  util::ObjectPool<int> pool(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads give 100 objects each, 800 against a bound of 64. How many are kept may depend
    // on how the threads interleave, so only the range from 1 to 64 is checked.
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 100; ++i) pool.Give(t * 1000 + i);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(pool.Idle(), 64u);
  EXPECT_GT(pool.Idle(), 0u);

  util::ObjectPool<int> small(4);
  // With a bound of 4, the pool keeps 1 to 4 and drops 5 and 6. It takes from the newest end, so 4
  // comes out first.
  for (int i = 1; i <= 6; ++i) small.Give(i);
  EXPECT_EQ(small.Idle(), 4u) << "the objects beyond the bound are dropped";
  int got = 0;
  ASSERT_TRUE(small.TryTake(got));
  EXPECT_EQ(got, 4) << "the one given last comes back first";
}

// Does just enough to be created: reads report the end of the stream at once, and writes claim to
// have taken all bytes.
class NullTransporter : public Transporter {
 public:
  base::Result<size_t> Read(std::span<char>) override { return base::Fail(base::ErrEOF()); }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Status Close() override { return {}; }
  base::Status Dial(const std::string&, const std::string&) override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
};

// Passes both functions through unchanged; the slot test only needs something to count.
class NullFilter : public ClientFilter {
 public:
  CallFunc FilterCall(CallFunc c) override { return c; }
  GoFunc FilterGo(GoFunc g) override { return g; }
};

TEST(Slots, HoldWhatStartUpRegisters) {
  // Transporter slots have no default and give null, whereas registry, balancer and logger fall
  // back to built-in ones.
  EXPECT_EQ(GetTransporter(), nullptr);
  EXPECT_EQ(GetServerTransporter(), nullptr);
  EXPECT_NE(dynamic_cast<defaultRegistry*>(GetRegistry().get()), nullptr);
  EXPECT_NE(dynamic_cast<defaultBalancer*>(GetBalancer().get()), nullptr);
  EXPECT_NE(dynamic_cast<defaultLogger*>(GetLogger().get()), nullptr);
  EXPECT_TRUE(GlobalClientFilters().empty());
  EXPECT_TRUE(GlobalServerFilters().empty());

  RegisterTransporter([] { return std::make_shared<NullTransporter>(); }, nullptr);
  std::shared_ptr<Transporter> a = GetTransporter();
  ASSERT_NE(a, nullptr);
  // The first transport is still held here, so a new one cannot happen to reuse its address.
  EXPECT_NE(GetTransporter(), a) << "every call makes a fresh transport";

  auto registry = std::make_shared<defaultRegistry>();
  RegisterRegistry(registry);
  EXPECT_EQ(GetRegistry(), registry);
  RegisterRegistry(nullptr);
  EXPECT_NE(GetRegistry(), registry);

  auto f = std::make_shared<NullFilter>();
  // Adding one filter twice yields two entries; duplicates are kept.
  AddClientFilter(f);
  AddClientFilter(f);
  EXPECT_EQ(GlobalClientFilters().size(), 2u);

  codec::proto::Init();
  ASSERT_NE(GetCodec(), nullptr);
  EXPECT_NE(GetCodec()->NewMessage()->Header, nullptr);

  // Brings back the state seen at the top of the test, so tests that follow in this process start
  // clean.
  ResetSlots();
  EXPECT_EQ(GetCodec(), nullptr);
  EXPECT_EQ(GetTransporter(), nullptr);
  EXPECT_NE(dynamic_cast<defaultRegistry*>(GetRegistry().get()), nullptr);
  EXPECT_TRUE(GlobalClientFilters().empty());
}

TEST(CallRecord, DoneDeliversTheCallToItsQueue) {
  auto call = std::make_shared<Call>();
  call->ServiceMethod = "payservice.Order";
  // One thread both sends and receives, so the queue needs room for the call before anyone takes
  // it.
  call->Done = std::make_shared<base::Chan<std::shared_ptr<Call>>>(1);
  call->done();
  std::shared_ptr<Call> got;
  // Until this receive, the call owns the queue and the queue owns the call; taking it out breaks
  // that cycle.
  ASSERT_EQ(call->Done->TryRecv(got), base::ChanOp::kOk);
  EXPECT_EQ(got, call);
}

// One entry of an interface-address list, as the operating system lists them.
struct FakeAddr {
  std::string name;
  int family;  // AF_INET, AF_INET6 or 0 for an entry without address
  std::string ip;
};

std::string PickFrom(const std::vector<FakeAddr>& entries) {
  // All three vectors get their full size at once, because the list entries point into the others
  // and into their own neighbours; growing one later would leave those pointers dangling.
  std::vector<ifaddrs> list(entries.size());
  std::vector<sockaddr_storage> addrs(entries.size());
  std::vector<std::string> names(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    names[i] = entries[i].name;
    list[i] = {};
    list[i].ifa_name = names[i].data();
    list[i].ifa_next = i + 1 < entries.size() ? &list[i + 1] : nullptr;
    // sockaddr_storage is large enough and suitably aligned for both address families, so one
    // array serves IPv4 and IPv6 entries.
    if (entries[i].family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addrs[i]);
      in->sin_family = AF_INET;
      inet_pton(AF_INET, entries[i].ip.c_str(), &in->sin_addr);
    } else if (entries[i].family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addrs[i]);
      in6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, entries[i].ip.c_str(), &in6->sin6_addr);
    }
    // An entry of family 0 gets a null address, as getifaddrs gives for an interface without one;
    // the search must check for it before reading the family.
    list[i].ifa_addr = entries[i].family ? reinterpret_cast<sockaddr*>(&addrs[i]) : nullptr;
  }
  // data() of an empty vector need not be null, so the empty list is passed as null explicitly.
  return util::FirstLocalIPv4(list.empty() ? nullptr : list.data());
}

TEST(LocalIPv4, FirstNonLoopbackIPv4InListedOrder) {
  EXPECT_EQ(PickFrom({}), "");
  EXPECT_EQ(PickFrom({{"lo", AF_INET, "127.0.0.1"}, {"lo", AF_INET6, "::1"}}), "");
  EXPECT_EQ(PickFrom({{"eth0", AF_INET6, "fe80::1"}, {"eth0", AF_INET6, "2001:db8::1"}}), "");
  EXPECT_EQ(PickFrom({{"lo", AF_INET, "127.0.0.1"},
                      {"tun0", 0, ""},
                      {"lo2", AF_INET, "127.5.5.5"},
                      {"eth0", AF_INET6, "2001:db8::1"},
                      {"eth0", AF_INET, "10.1.2.3"},
                      {"eth1", AF_INET, "192.168.0.2"}}),
            "10.1.2.3");
  std::string host = util::GetLocalIPv4();
  in_addr parsed;
  // The machine running the test may have no suitable interface, so an empty result is accepted.
  // Otherwise the text has to parse as IPv4 and lie outside loopback.
  if (!host.empty()) {
    EXPECT_EQ(inet_pton(AF_INET, host.c_str(), &parsed), 1) << host;
    EXPECT_NE(host.rfind("127.", 0), 0u) << host;
  }
}

}  // namespace
}  // namespace pelmar
