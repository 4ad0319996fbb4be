/*
 * Runs the configuration client against a local Apollo service and checks what reaches its
 * consumers, the log, the decoded records and the cache file. Tests publish releases through
 * apollo_, start a client on them and then publish again to cause changes. Change events travel
 * from the client's callback into the events_ queue, where NextEvent takes them out as one line of
 * text. Log lines go through a pipe into logged_, which LogLines searches. Clients are also kept
 * in clients_, so that TearDown can stop them before the service they poll.
 */
#include "common/configclient/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/no_destructor.h"
#include "base/record.h"
#include "common/configclient/configclient.h"
#include "common/logs/logs.h"
#include "fixture.h"
#include "standins/apollo.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace common::configclient {
namespace {

using fixture::FastOptions;
using std::chrono::seconds;

// Limits how long a test waits for an event, a log line or a held poll. Waits end early on
// success, so the full time is spent when something is missing.
constexpr auto kEventWait = seconds(10);

struct Redis {
  std::string Addr;
  int64_t DB = 0;
  // The table is built on the first call and shared afterwards. It ties each member to the key
  // that stands for it in YAML, so a member without an entry here would not be known to the
  // decoder.
  static const base::FieldTable<Redis>& Fields() {
    static const base::FieldTable<Redis> t{
        "Redis", {{&Redis::Addr, "Addr", {.yaml = "addr"}}, {&Redis::DB, "DB", {.yaml = "db"}}}};
    return t;
  }
};

struct Settings {
  int64_t ListenPort = 0;
  std::string Domain;
  // A nested record: the keys below "redis" go through the table of Redis, so "redis: addr:
  // r:6379" ends up in Store.Addr.
  Redis Store;
  static const base::FieldTable<Settings>& Fields() {
    static const base::FieldTable<Settings> t{
        "Settings",
        {
            {&Settings::ListenPort, "ListenPort", {.yaml = "listen_port"}},
            {&Settings::Domain, "Domain", {.yaml = "app_domain"}},
            {&Settings::Store, "Store", {.yaml = "redis"}},
        }};
    return t;
  }
};

// Puts a whole event into one text, such as "application: b=MODIFY(2->20) d=ADD(->4)", so that a
// single comparison also catches a change too many or too few. An added key has an empty old value
// and a deleted one an empty new value.
std::string Describe(const ChangeEvent& e) {
  std::string out = e.Namespace + ":";
  for (const auto& [key, c] : e.Changes) {
    out += " " + key + "=" + String(c.ChangeType) + "(" + c.OldValue + "->" + c.NewValue + ")";
  }
  return out;
}

// A logger whose lines go into a pipe. It lives as long as the program: a stopped client's task
// may still be finishing a poll, and log, when its test has ended.
struct PipeLog {
  PipeLog() {
    // The write end stays open, so a blocking read would never see the end of the data and would
    // hang once the pipe is empty. O_NONBLOCK makes that read fail instead, which ends the loop in
    // Drain. If no pipe can be made, both descriptors are -1, and SetUp checks for that.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    logger = std::make_unique<common::logs::Logger>(
        common::logs::Logger::Options{.stdout_fd = fds[1]});
  }
  // Everything written since the last call.
  std::string Drain() {
    // Flushing comes first so that lines already logged are in the pipe when it is read; otherwise
    // they could turn up in a later call.
    logger->Flush();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fds[2] = {-1, -1};
  std::unique_ptr<common::logs::Logger> logger;
};

PipeLog& Log() {
  static base::NoDestructor<PipeLog> log;
  return *log;
}

class ClientTest : public fixture::ConfigClientTest {
 protected:
  void SetUp() override {
    ConfigClientTest::SetUp();
    ASSERT_TRUE(apollo_.Start().has_value());
    ASSERT_GE(Log().fds[0], 0);
    Log().Drain();  // earlier tests' lines
    // Set after the drain, so what is read from the pipe later starts with this test's part of the
    // log.
    common::logs::SetDefault(Log().logger.get());
  }
  void TearDown() override {
    // Stop always succeeds.
    for (auto& c : clients_) (void)c->Stop();
    // The clients above are stopped first. If the service went away while they were still running,
    // their polls would fail and add warnings to the log.
    apollo_.Stop();
    common::logs::SetDefault(nullptr);
    ConfigClientTest::TearDown();
  }

  // The lines logged during this test so far that hold the text.
  std::vector<std::string> LogLines(const std::string& text) {
    // A line can be read from the pipe just once, so it is added to logged_ before the search. A
    // later call that looks for a different text can then still find it.
    logged_ += Log().Drain();
    std::vector<std::string> out;
    std::istringstream in(logged_);
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Waits until a line holding the text is logged.
  bool WaitLogged(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    // Each round searches everything logged in this test, so a line written before the call counts
    // too and ends the wait at once.
    while (LogLines(text).empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The namespace fetches the stand-in served from request number `from` on.
  std::vector<std::string> Fetches(size_t from, const std::string& ns = "application") {
    // Callers take the number of requests before they cause a change and pass it as from, which
    // leaves out the fetches made at the start.
    std::vector<std::string> out;
    auto requests = apollo_.Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      // The question mark ends the name, so "application" does not also match requests for
      // "application.yaml". Long polls have a different path and are not counted.
      if (requests[i].starts_with("GET /configs/pay/default/" + ns + "?")) {
        out.push_back(requests[i]);
      }
    }
    return out;
  }

  // An empty ip means the service of this fixture. Tests pass their own address when they need a
  // port where nothing listens yet.
  Conf ConfFor(std::vector<std::string> namespaces, std::string ip = "") {
    return Conf{.AppID = "pay",
                .Cluster = "default",
                .NameSpaceNames = std::move(namespaces),
                .IP = ip.empty() ? apollo_.Address() : ip,
                .TagName = "yaml"};
  }
  // The client is stored before it is returned, so it is stopped by TearDown even when a failed
  // ASSERT leaves the test early.
  std::shared_ptr<Client> Make(const Conf& conf) {
    clients_.push_back(NewClient(conf, FastOptions()));
    return clients_.back();
  }
  // Registers a consumer that passes every event on to events_.
  void Consume(Client& c) {
    // The callback uses events_ of this fixture, so the client must be stopped before the fixture
    // goes. The queue holds 16 events, more than a test here leaves unread, so the send does not
    // block the client.
    c.OnConfigChange([this](const ChangeEvent& e) { events_.Send(e); });
  }
  std::string NextEvent() {
    ChangeEvent e;
    // A timeout becomes a text as well, so a missing event shows up as a failed comparison with
    // "no event" next to the expected line.
    if (events_.RecvFor(e, kEventWait) != base::ChanOp::kOk) return "no event";
    return Describe(e);
  }

  standins::Apollo apollo_{standins::ApolloOptions{.hold_time = std::chrono::milliseconds(500)}};
  std::vector<std::shared_ptr<Client>> clients_;
  base::Chan<ChangeEvent> events_{16};
  std::string logged_;
};

TEST(ConfigChangeType, Texts) {
  EXPECT_EQ(String(ChangeType::kAdd), "ADD");
  EXPECT_EQ(String(ChangeType::kModify), "MODIFY");
  EXPECT_EQ(String(ChangeType::kDelete), "DELETE");
  // A value outside the three named ones must still give a fixed text, since the cast can produce
  // any number.
  EXPECT_EQ(String(static_cast<ChangeType>(3)), "UNKNOW");
}

TEST_F(ClientTest, PublishedChangeReachesTheConsumerAsOneEvent) {
  apollo_.Publish("pay", "default", "application", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  auto c = Make(ConfFor({"application"}));
  ASSERT_TRUE(c->Start().has_value());
  EXPECT_EQ(c->GetStringValue("b", "none"), "2");
  EXPECT_EQ(c->GetStringValue("missing", "none"), "none");
  // Registered after Start, so the values loaded at the start are not reported, and the first
  // event is the difference between the two releases.
  Consume(*c);

  apollo_.Publish("pay", "default", "application", {{"a", "1"}, {"b", "20"}, {"d", "4"}});
  // The event holds differences only: a is equal in both releases and is left out, c is missing
  // from the new one and counts as deleted, d is new.
  EXPECT_EQ(NextEvent(), "application: b=MODIFY(2->20) c=DELETE(3->) d=ADD(->4)");
  EXPECT_EQ(c->GetStringValue("c", "none"), "none");
  auto keys = c->GetAllKeys("application");
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "d"}));

  // A release equal to the cache gives no event; the next real change is the next event.
  apollo_.Publish("pay", "default", "application", {{"a", "1"}, {"b", "20"}, {"d", "4"}});
  apollo_.Publish("pay", "default", "application", {{"a", "1"}, {"b", "20"}, {"d", ""}});
  // An empty value is a modification and not a deletion, because the key is still in the release.
  // Had the equal release before it caused an event, that one would have been read here instead.
  EXPECT_EQ(NextEvent(), "application: d=MODIFY(4->)");
  EXPECT_EQ(c->GetStringValue("d", "empty counts as absent"), "empty counts as absent");
}

TEST_F(ClientTest, FailedFetchIsRetriedByTheNextPollAndLoggedOncePerBurst) {
  apollo_.Publish("pay", "default", "application", {{"a", "1"}});
  auto c = Make(ConfFor({"application"}));
  ASSERT_TRUE(c->Start().has_value());
  Consume(*c);
  // A config service restarting (500), a proxy in front of it (502), an answer that is no JSON:
  // none of them counts as delivered, so the change is fetched again until it arrives.
  struct Fault {
    // The last row answers with status 200 and still counts as a failure, because the body cannot
    // be parsed.
    int status;
    const char* logged;
  } faults[] = {{500, "answered 500"}, {502, "answered 502"}, {200, "json"}};
  // Carries the published value from one fault to the next: the rows change a from 1 to 2, 2 to 3
  // and 3 to 4, so each expected event starts from what the previous row left.
  int value = 1;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.status);
    const size_t before = apollo_.Requests().size();
    const size_t warned = LogLines("configuration poll failed").size();
    // The faults are set up before the release is published. In the other order the client could
    // fetch the new release before the first fault was in place.
    apollo_.FailNextFetches(3, f.status);
    const std::string next = std::to_string(value + 1);
    apollo_.Publish("pay", "default", "application", {{"a", next}});
    EXPECT_EQ(NextEvent(), "application: a=MODIFY(" + std::to_string(value) + "->" + next + ")");
    value += 1;
    EXPECT_EQ(Fetches(before).size(), 4u) << "three failed fetches and the one that succeeded";
    auto lines = LogLines("configuration poll failed");
    // Counted against the number from before the row, since the lines of earlier rows are still in
    // logged_. A second line would mean that a repeated failure is logged again within the same
    // run.
    ASSERT_EQ(lines.size(), warned + 1) << "one line for the whole run of failures";
    EXPECT_NE(lines.back().find("[WRN]"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(f.logged), std::string::npos) << lines.back();
  }
}

TEST_F(ClientTest, StartFailsOnDeniedAccessFaultsAndNoNamespace) {
  apollo_.Publish("pay", "default", "application", {{"a", "1"}});
  apollo_.Publish("locked", "default", "application", {{"a", "1"}});
  apollo_.ProtectApp("locked");
  // A readable local cache file does not hide a denial.
  Conf writer = ConfFor({"application"});
  writer.EnableLocalCache = true;
  // This start writes .pay_default, a cache file with valid content. Its copy under the other
  // app's name gives the denied client a file it could fall back on, so the first row shows that
  // it does not.
  ASSERT_TRUE(Make(writer)->Start().has_value());
  testsupport::WriteFile(dir_.File(".locked_default"),
                         testsupport::ReadFile(dir_.File(".pay_default")));
  const std::string base = "apollo: http://" + apollo_.Address();
  // A client that has loaded nothing has no release key yet, so the parameter is sent empty.
  const std::string fetch = "/configs/pay/default/application?releaseKey=&ip=" + getLocalIP();
  struct Case {
    const char* name;
    std::string app;
    std::vector<std::string> namespaces;
    // The status for the next fetch. The first row needs none, because its app is protected and is
    // already refused at the notification poll.
    int fetch_fault;  // 0: none
    bool local_cache;
    std::string want;
  } cases[] = {
      {"poll denied",
       "locked",
       {"application"},
       0,
       true,
       base +
           "/notifications/v2?appId=locked&cluster=default&notifications=%5B%7B%22namespaceName"
           "%22%3A%22application%22%2C%22notificationId%22%3A-1%7D%5D answered 401: the app needs "
           "an access key this client does not send"},
      {"fetch denied",
       "pay",
       {"application"},
       403,
       false,
       base + fetch + " answered 403: the app needs an access key this client does not send"},
      {"fetch fault", "pay", {"application"}, 503, false, base + fetch + " answered 503"},
      {"apollo_namespaces unset",
       "pay",
       {""},
       0,
       false,
       "apollo: no namespace to watch: apollo_namespaces (namespaceNames in apollo.json) is "
       "empty"},
      {"no namespace in the file",
       "pay",
       {},
       0,
       false,
       "apollo: no namespace to watch: apollo_namespaces (namespaceNames in apollo.json) is "
       "empty"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Rows without a namespace must fail before any request is sent, which is checked by finding
    // this number unchanged.
    const size_t before = apollo_.Requests().size();
    Conf conf = ConfFor(k.namespaces);
    conf.AppID = k.app;
    conf.EnableLocalCache = k.local_cache;
    // One fault is enough, as Start gives up at the first failed fetch, unlike a running client,
    // which tries again. It is also used up by this start, so it does not reach the next row.
    if (k.fetch_fault != 0) apollo_.FailNextFetches(1, k.fetch_fault);
    auto st = Make(conf)->Start();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), k.want);
    if (k.namespaces.empty() || k.namespaces[0].empty()) {
      EXPECT_EQ(apollo_.Requests().size(), before) << "nothing is asked";
    }
  }

  // While running, a denial is a warning line.
  auto c = Make(ConfFor({"application"}));
  ASSERT_TRUE(c->Start().has_value());
  // The app is locked after a successful start, so the denial meets a client that is already
  // polling. It has no caller to return an error to, which leaves the log.
  apollo_.ProtectApp("pay");
  ASSERT_TRUE(WaitLogged("the app needs an access key this client does not send"));
  auto lines = LogLines("the app needs an access key this client does not send");
  EXPECT_NE(lines[0].find("[WRN]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("answered 401"), std::string::npos) << lines[0];
}

TEST_F(ClientTest, IncrementalAnswerIsNoDeletionTheWholeNamespaceIsFetched) {
  apollo_.SetIncrementalSync(true);
  apollo_.Publish("pay", "default", "application", {{"a", "1"}, {"b", "2"}});
  auto c = Make(ConfFor({"application"}));
  ASSERT_TRUE(c->Start().has_value());
  Consume(*c);
  // Saved before the next release is published, since that one gets a key of its own and this one
  // could no longer be asked for.
  const std::string first = *apollo_.ReleaseKey("pay", "default", "application");

  const size_t before = apollo_.Requests().size();
  apollo_.Publish("pay", "default", "application", {{"a", "1"}, {"b", "3"}});
  EXPECT_EQ(NextEvent(), "application: b=MODIFY(2->3)");
  EXPECT_EQ(c->GetStringValue("a", "none"), "1");
  auto fetches = Fetches(before);
  // The first fetch sends the known release key and gets an answer with the changes alone. Taken
  // as the whole namespace, it would make the unchanged a look deleted. So the client asks again
  // with an empty key and compares that full answer with its cache.
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_NE(fetches[0].find("releaseKey=" + first + "&"), std::string::npos) << fetches[0];
  EXPECT_NE(fetches[1].find("releaseKey=&"), std::string::npos) << fetches[1];

  // Later changes keep arriving.
  apollo_.Publish("pay", "default", "application", {{"a", "1"}, {"c", "4"}});
  EXPECT_EQ(NextEvent(), "application: b=DELETE(3->) c=ADD(->4)");
}

TEST_F(ClientTest, PropertiesNamespaceIsWatchedUnderTheServiceName) {
  apollo_.Publish("pay", "default", "application", {{"a", "1"}});
  auto c = Make(ConfFor({"application.properties"}));
  ASSERT_TRUE(c->Start().has_value());
  EXPECT_EQ(c->GetStringValue("a", "none"), "1");
  Consume(*c);
  // The service knows the client is current: the next poll is held, not answered at once.
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  // Waits until a poll is being held by the service. An answer at once, again and again, would
  // mean that the service does not recognise the namespace name or the state the client sends.
  while (apollo_.HeldPolls() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(apollo_.HeldPolls(), 1);
  EXPECT_EQ(Fetches(0).size(), 1u) << "one fetch at the start, none since";

  apollo_.Publish("pay", "default", "application", {{"a", "2"}});
  // The event carries the name without ".properties", the same one under which the release was
  // published.
  EXPECT_EQ(NextEvent(), "application: a=MODIFY(1->2)");
}

TEST_F(ClientTest, DecodeModes) {
  struct Inner {
    std::string A;
    int64_t B = 0;
    bool operator==(const Inner&) const = default;
    static const base::FieldTable<Inner>& Fields() {
      static const base::FieldTable<Inner> t{
          "Inner", {{&Inner::A, "A", {.yaml = "a"}}, {&Inner::B, "B", {.yaml = "b"}}}};
      return t;
    }
  };
  // A and B exist both here and in Inner, so the content "a: x, b: 2" fits the record itself as
  // well as its App member. Where the values end up shows which mode was applied.
  struct Record {
    std::string A{};
    int64_t B = 0;
    Inner App{};
    Inner Other{};
    std::map<std::string, std::string> Application{};
    bool operator==(const Record&) const = default;
    static const base::FieldTable<Record>& Fields() {
      static const base::FieldTable<Record> t{
          "Record",
          {
              {&Record::A, "A", {.yaml = "a"}},
              {&Record::B, "B", {.yaml = "b"}},
              {&Record::App, "App", {.yaml = "app.yaml"}},
              {&Record::Other, "Other", {.yaml = "other.json"}},
              {&Record::Application, "Application", {.yaml = "application"}},
          }};
      return t;
    }
  };
  struct Case {
    const char* name;
    std::map<std::string, std::map<std::string, std::string>> namespaces;
    // When set, a single contributing namespace fills the record directly. With two contributions
    // there is no single one to choose, and each goes to the member named after its namespace, as
    // it does when the mode is off. A YAML namespace with empty content is not counted, so
    // "app.yaml" next to "empty.yaml" is still a single one.
    bool one_namespace;
    Record want;
    // Content that cannot be parsed is skipped and leaves the record empty without an error.
    // Content that parses but has the wrong type for a member is an error, such as the quoted "12"
    // for the integer B.
    bool fails = false;
  } cases[] = {
      {"one YAML namespace fills the record",
       {{"app.yaml", {{"content", "a: x\nb: 2\n"}}}},
       true,
       Record{.A = "x", .B = 2}},
      {"two contributions go by namespace name",
       {{"app.yaml", {{"content", "a: x\nb: 2\n"}}}, {"application", {{"k", "v"}}}},
       true,
       Record{.App = {"x", 2}, .Application = {{"k", "v"}}}},
      {"a YAML namespace without content contributes nothing",
       {{"app.yaml", {{"content", "a: x\n"}}}, {"empty.yaml", {{"content", ""}}}},
       true,
       Record{.A = "x"}},
      {"mode off: by namespace name",
       {{"app.yaml", {{"content", "a: x\n"}}}},
       false,
       Record{.App = {"x", 0}}},
      {"a name holding .yaml is read as YAML",
       {{"conf.yaml.json", {{"content", "a: why\n"}}}},
       true,
       Record{.A = "why"}},
      {"JSON content",
       {{"other.json", {{"content", R"({"a":"j","b":3})"}}}},
       false,
       Record{.Other = {"j", 3}}},
      {"unreadable content is no error", {{"app.yaml", {{"content", "a: [\n"}}}}, true, Record{}},
      {"a text is no number", {{"app.yaml", {{"content", "b: \"12\"\n"}}}}, true, Record{}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    Conf conf = ConfFor({});
    // Each row gets its own app, decode0, decode1 and so on, which keeps its releases apart from
    // those of the other rows.
    conf.AppID = "decode" + std::to_string(i);
    for (const auto& [ns, kv] : k.namespaces) {
      apollo_.Publish(conf.AppID, "default", ns, kv);
      conf.NameSpaceNames.push_back(ns);
    }
    auto c = Make(conf);
    ASSERT_TRUE(c->Start().has_value()) << k.name;
    Record got;
    auto st = c->decode(&got, k.one_namespace, "yaml");
    EXPECT_EQ(st.has_value(), !k.fails) << k.name << (st ? "" : ": " + st.error().Text());
    if (!k.fails) {
      // Compared for successful rows alone; what a failed decode leaves in the record is not part
      // of this test.
      EXPECT_TRUE(got == k.want) << k.name;
    }
    (void)c->Stop();  // always succeeds
  }
}

TEST_F(ClientTest, ChangeRedecodesTheRecordOrKeepsItOnFailure) {
  apollo_.PublishContent("pay", "default", "application.yaml",
                         "listen_port: 8080\napp_domain: pay.example\nredis:\n  addr: r:6379\n"
                         "  db: 2\n");
  Settings record;
  // StartAndUnmarshalOnChange reads its settings from the environment.
  setenv("apollo_appid", "pay", 1);
  setenv("apollo_ip", apollo_.Address().c_str(), 1);
  setenv("apollo_namespaces", "application.yaml", 1);
  setenv("apollo_tagname", "yaml", 1);
  setenv("apollo_onenamespacemode", "yes", 1);
  struct Seen {
    std::string event;
    std::string err;
    Settings record;
  };
  // The callback puts a copy of the record into the queue. The test then checks the state as it
  // was during that event, and does not read record while a later change may be rewriting it.
  base::Chan<Seen> seen(4);
  auto st = StartAndUnmarshalOnChange(
      &record,
      [&](const ChangeEvent& e, const base::Status& err) {
        seen.Send(Seen{Describe(e), err ? "" : err.error().Text(), record});
      },
      FastOptions());
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // This client was created inside StartAndUnmarshalOnChange and not by Make, so it is added by
  // hand. It writes to record, a local of this test, whenever a change arrives.
  clients_.push_back(defaultClient());
  EXPECT_EQ(record.ListenPort, 8080);
  EXPECT_EQ(record.Domain, "pay.example");
  EXPECT_EQ(record.Store.Addr, "r:6379");
  EXPECT_EQ(record.Store.DB, 2);

  apollo_.PublishContent("pay", "default", "application.yaml",
                         "listen_port: \"abc\"\napp_domain: other\n");
  Seen s;
  ASSERT_EQ(seen.RecvFor(s, kEventWait), base::ChanOp::kOk);
  // "abc" is no number, so the decode fails. The same content also has a valid app_domain, and the
  // checks below make sure that not even this part reaches the record.
  EXPECT_NE(s.err, "");
  EXPECT_EQ(s.event.rfind("application.yaml: content=MODIFY(", 0), 0u) << s.event;
  EXPECT_EQ(s.record.ListenPort, 8080) << "a failed decode keeps the record";
  EXPECT_EQ(s.record.Domain, "pay.example");

  apollo_.PublishContent("pay", "default", "application.yaml", "listen_port: 9090\n");
  ASSERT_EQ(seen.RecvFor(s, kEventWait), base::ChanOp::kOk);
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.record.ListenPort, 9090);
  // The new content has listen_port alone. Keys that are missing from it fall back to their
  // defaults and do not keep the values of the last good decode.
  EXPECT_EQ(s.record.Domain, "") << "the record is replaced whole";
  EXPECT_EQ(s.record.Store.Addr, "");

  // A start whose decode fails gives the error and registers nothing.
  Settings other;
  apollo_.PublishContent("pay", "default", "application.yaml", "listen_port: [1]\n");
  // The first client is still running and sees this release too. Its event is taken out here, so
  // the new content has been published and noticed before the second start reads it.
  ASSERT_EQ(seen.RecvFor(s, kEventWait), base::ChanOp::kOk);
  bool called = false;
  st = StartAndUnmarshalOnChange(
      &other, [&](const ChangeEvent&, const base::Status&) { called = true; }, FastOptions());
  clients_.push_back(defaultClient());
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(called);
}

TEST_F(ClientTest, LocalCacheFileIsTheFallbackWhenTheServiceIsDown) {
  // An older cache file, world-readable: the client's write replaces it with an owner-only one.
  testsupport::WriteFile(dir_.File(".pay_default"), "stale");
  ASSERT_EQ(chmod(dir_.File(".pay_default").c_str(), 0755), 0);
  apollo_.Publish("pay", "default", "application", {{"db_password", "secret"}, {"a", "1"}});
  Conf conf = ConfFor({"application"});
  conf.EnableLocalCache = true;
  auto writer = Make(conf);
  ASSERT_TRUE(writer->Start().has_value());
  // The name is made from the app and the cluster and has no directory, so the file lands in the
  // working directory, where the checks below find it through dir_.
  EXPECT_EQ(writer->localCacheFile(), ".pay_default");
  struct stat info {};
  ASSERT_EQ(stat(dir_.File(".pay_default").c_str(), &info), 0);
  // The mask drops the file type and leaves the permission bits. The file had 0755 before, so 0600
  // shows that the old mode was not carried over.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  (void)writer->Stop();  // always succeeds

  // Nothing listens on the port: without the local cache the start fails.
  const int port = testsupport::FreePort();
  Conf down = ConfFor({"application"}, "127.0.0.1:" + std::to_string(port));
  auto failed = Make(down);
  auto st = failed->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("connection refused"), std::string::npos) << st.error().Text();

  // With it, the start succeeds with the file's values ...
  down.EnableLocalCache = true;
  auto c = Make(down);
  st = c->Start();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // With nothing listening on the port, this value can have come from the file alone, which the
  // first client wrote before it was stopped.
  EXPECT_EQ(c->GetStringValue("db_password", ""), "secret");
  // Registered before the service is started, since the first successful poll may follow at once
  // and its event would otherwise be missed.
  Consume(*c);

  // ... and once the service answers, the first poll delivers its changes against them.
  standins::Apollo later;
  ASSERT_TRUE(later.Start(port).has_value());
  later.Publish("pay", "default", "application", {{"db_password", "secret"}, {"a", "2"}});
  // The fetched release is compared with the values from the file: db_password is equal in both
  // and is left out, while a went from 1 to 2.
  EXPECT_EQ(NextEvent(), "application: a=MODIFY(1->2)");
  (void)c->Stop();  // always succeeds
  later.Stop();

  // A file that cannot be read fails the start and leaves nothing loaded.
  testsupport::WriteFile(dir_.File(".pay_default"), "\xff\xff");
  // The service has been stopped again, so the damaged file is the only source left and the start
  // has nothing else to fall back on.
  auto broken = Make(down);
  EXPECT_FALSE(broken->Start().has_value());
  // Values can be asked for even after a failed start; the client then answers with the caller's
  // default.
  EXPECT_EQ(broken->GetStringValue("a", "none"), "none");
}

}  // namespace
}  // namespace common::configclient
