// Runs a chosen set of stand-ins for local runs until SIGINT or SIGTERM; `standins --help` lists
// them and their options (the table kStandIns below). Each started stand-in prints one line
// "NAME 127.0.0.1:PORT" per address it serves, followed by what it serves there when it serves
// several (the pay platform: one line per service name). With --report each stand-in then prints
// "NAME LINE" for every operation it serves. A new stand-in adds one row to kStandIns.
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/file.h"
#include "base/panic.h"
#include "base/signals.h"
#include "base/strings.h"
#include "standins/apollo.h"
#include "standins/kafka/kafka.h"
#include "standins/mongo/mongo.h"
#include "standins/nacos/nacos.h"
#include "standins/payplatform/payplatform.h"
#include "standins/prop/prop_server.h"
#include "standins/vantu/vantu.h"

namespace {

// One option of a stand-in: "--NAME-OPTION VALUE".
using Configure = std::function<bool(standins::StandIn&, const std::string& option,
                                     const std::string& value, std::string& error)>;

// One option as --help shows it: "--NAME-OPTION VALUE", what it does.
struct OptionHelp {
  const char* option;  // without the "--NAME-" prefix
  const char* value;
  const char* about;
};

struct Entry {
  // The name serves three ends: main compares it with the command line, builds the option prefix
  // from it and prints it before each address. A name that extends another by "-" and more text
  // would share its options: "a-b-x" also begins with "a-".
  const char* name;
  const char* about;
  std::function<std::unique_ptr<standins::StandIn>()> make;
  // Returns false and fills error when the option or its value is wrong; main then ends through
  // Misuse before anything has started.
  Configure configure;
  std::vector<OptionHelp> options;
};

bool ConfigureApollo(standins::StandIn& s, const std::string& option, const std::string& value,
                     std::string& error) {
  auto& apollo = static_cast<standins::Apollo&>(s);
  if (option != "publish") {
    error = "unknown option --apollo-" + option;
    return false;
  }
  // APP/CLUSTER/NAMESPACE=FILE: the file's text becomes the namespace's "content".
  size_t eq = value.find('=');
  size_t a = value.find('/');
  size_t b = a == std::string::npos ? a : value.find('/', a + 1);
  if (eq == std::string::npos || b == std::string::npos || b > eq) {
    error = "--apollo-publish wants APP/CLUSTER/NAMESPACE=FILE, got " + value;
    return false;
  }
  base::Result<std::string> text = base::ReadFile(value.substr(eq + 1));
  if (!text) {
    error = "cannot read " + value.substr(eq + 1);
    return false;
  }
  apollo.PublishContent(value.substr(0, a), value.substr(a + 1, b - a - 1),
                        value.substr(b + 1, eq - b - 1), *text);
  return true;
}

// A whole decimal number of the text; false when it is not one.
bool ParseInt(const std::string& text, int64_t& out) {
  std::optional<int64_t> v = base::ParseInt64(text);
  if (v) out = *v;
  return v.has_value();
}

// Handles "code" first and returns; the rest of the function is the parser of "items".
bool ConfigureProp(standins::StandIn& s, const std::string& option, const std::string& value,
                   std::string& error) {
  auto& prop = static_cast<standins::PropServer&>(s);
  if (option == "code") {
    int64_t code = 0;
    // The range is checked on the 64-bit number, before the cast: 300 cast to int8_t would quietly
    // become 44.
    if (!ParseInt(value, code) || code < -128 || code > 127) {
      error = "--prop-code wants a number from -128 to 127, got " + value;
      return false;
    }
    prop.SetResultCode(static_cast<int8_t>(code));
    return true;
  }
  if (option != "items") {
    error = "unknown option --prop-" + option;
    return false;
  }
  // USER:ID=AMOUNT,ID=AMOUNT...: the player's online items.
  const std::string usage = "--prop-items wants USER:ID=AMOUNT[,ID=AMOUNT...], got " + value;
  size_t colon = value.find(':');
  int64_t user = 0;
  // The upper bound is the largest uint32_t. Without it 4294967296 would be cast to player 0.
  if (colon == std::string::npos || !ParseInt(value.substr(0, colon), user) || user < 0 ||
      user > 0xFFFFFFFFLL) {
    error = usage;
    return false;
  }
  std::map<int32_t, int64_t> items;
  std::stringstream list(value.substr(colon + 1));
  std::string item;
  // "7:" has nothing after the colon, so the loop does not run and player 7 gets an empty map. A
  // trailing comma is accepted, but an empty entry between two commas has no "=" and is refused.
  while (std::getline(list, item, ',')) {
    size_t eq = item.find('=');
    int64_t id = 0, amount = 0;
    if (eq == std::string::npos || !ParseInt(item.substr(0, eq), id) ||
        !ParseInt(item.substr(eq + 1), amount) || id < INT32_MIN || id > INT32_MAX) {
      error = usage;
      return false;
    }
    // An id given twice in one value keeps its last amount: "7:1=5,1=9" ends with 9 for item 1.
    items[static_cast<int32_t>(id)] = amount;
  }
  // Reached after the whole list has parsed, so a bad entry leaves the player's items untouched.
  prop.SetItems(static_cast<uint32_t>(user), std::move(items));
  return true;
}

// Takes the service up to the first "=" and the port after the last colon: "svc=host:80" has them
// at 3 and 8, giving "svc", "host" and 80.
bool ConfigureNacos(standins::StandIn& s, const std::string& option, const std::string& value,
                    std::string& error) {
  auto& nacos = static_cast<standins::Nacos&>(s);
  if (option != "instance") {
    error = "unknown option --nacos-" + option;
    return false;
  }
  // SERVICE=IP:PORT: a persistent instance of the service in the default group, which does not
  // expire without heartbeats.
  size_t eq = value.find('=');
  // Searching from the end lets the service name hold a colon of its own. The test of colon
  // against eq below then refuses a value whose last colon lies in the name, such as "a:1=host".
  size_t colon = value.rfind(':');
  int64_t port = 0;
  if (eq == std::string::npos || eq == 0 || colon == std::string::npos || colon < eq ||
      !ParseInt(value.substr(colon + 1), port) || port <= 0 || port > 65535) {
    error = "--nacos-instance wants SERVICE=IP:PORT, got " + value;
    return false;
  }
  standins::NacosInstance instance;
  instance.service = "DEFAULT_GROUP@@" + value.substr(0, eq);
  instance.ip = value.substr(eq + 1, colon - eq - 1);
  instance.port = static_cast<uint64_t>(port);
  instance.ephemeral = false;
  nacos.Put(std::move(instance));
  return true;
}

bool ReadFile(const std::string& path, std::string& text) {
  base::Result<std::string> bytes = base::ReadFile(path);
  if (!bytes) return false;
  text = std::move(*bytes);
  return true;
}

// The options share one split at the first "=", so the right side, an auth key or a path, may
// contain "=" and the left side may not. The split comes before the option is looked at, so an
// unknown option without "=" is told about NAME=VALUE first.
bool ConfigureVantu(standins::StandIn& s, const std::string& option, const std::string& value,
                    std::string& error) {
  auto& vantu = static_cast<standins::Vantu&>(s);
  size_t eq = value.find('=');
  if (eq == std::string::npos) {
    error = "--vantu-" + option + " wants NAME=VALUE, got " + value;
    return false;
  }
  std::string name = value.substr(0, eq);
  std::string rest = value.substr(eq + 1);
  int64_t id = 0;
  if (option == "key") {
    vantu.SetKey(name, rest);
    return true;
  }
  if (option == "player") {
    // ID=FILE: the file holds the player's record as a JSON object.
    std::string json;
    // The file is read before the id is checked, so with both wrong the user sees the file's
    // error.
    if (!ReadFile(rest, json)) {
      error = "cannot read " + rest;
      return false;
    }
    if (!ParseInt(name, id) || id < 0) {
      error = "--vantu-player wants a user id, got " + name;
      return false;
    }
    if (!vantu.SetPlayer(static_cast<uint64_t>(id), json)) {
      error = rest + " holds no JSON object";
      return false;
    }
    return true;
  }
  if (option == "token") {
    // Here the number is on the right: TOKEN=ID, the reverse of the player option.
    if (!ParseInt(rest, id) || id < 0) {
      error = "--vantu-token wants a user id, got " + rest;
      return false;
    }
    vantu.SetToken(name, static_cast<uint64_t>(id));
    return true;
  }
  error = "unknown option --vantu-" + option;
  return false;
}

// Takes the current reply, changes one part and puts it back at the end. Repeated options
// therefore add up: a status set by one call is still there when the next one sets the message.
bool ConfigurePayPlatform(standins::StandIn& s, const std::string& option, const std::string& value,
                          std::string& error) {
  auto& pay = static_cast<standins::PayPlatform&>(s);
  paysdk::protocol::ReplyOrder reply = pay.Reply();
  if (option == "nacos") {
    // main applies options before it calls Start, so the naming server's address is in place when
    // the platform starts.
    pay.options().nacos_addr = value;
  } else if (option == "namespace") {
    pay.options().nacos_namespace = value;
  } else if (option == "error") {
    pay.SetError(value);
  } else if (option == "msg") {
    reply.set_msg(value);
  } else if (option == "status") {
    int64_t status = 0;
    if (!ParseInt(value, status) || status < INT32_MIN || status > INT32_MAX) {
      error = "--payplatform-status wants a 32-bit number, got " + value;
      return false;
    }
    reply.set_status(static_cast<int32_t>(status));
  } else if (option == "ext" || option == "ext2") {
    size_t eq = value.find('=');
    if (eq == std::string::npos) {
      error = "--payplatform-" + option + " wants KEY=VALUE, got " + value;
      return false;
    }
    // ext refers to a map inside reply, so the assignment below changes the reply itself. A key
    // given twice keeps its last value.
    auto& ext = option == "ext" ? *reply.mutable_ext() : *reply.mutable_ext2();
    ext[value.substr(0, eq)] = value.substr(eq + 1);
  } else {
    error = "unknown option --payplatform-" + option;
    return false;
  }
  // Options that do not touch the reply come here too and write it back as it was.
  pay.SetReply(std::move(reply));
  return true;
}

bool ConfigureMongo(standins::StandIn& s, const std::string& option, const std::string& value,
                    std::string& error) {
  auto& mongo = static_cast<standins::Mongo&>(s);
  if (option == "user") {
    // USER:PASSWORD@DATABASE: the password may hold any character but the last "@".
    size_t colon = value.find(':');
    // The last "@" ends the password: "u:p@ss@db" has the colon at 1 and this "@" at 6, giving
    // user "u", password "p@ss" and database "db".
    size_t at = value.rfind('@');
    if (colon == std::string::npos || at == std::string::npos || at < colon || colon == 0 ||
        at + 1 == value.size()) {
      // Unlike the neighbouring messages this one does not repeat the value, which would print a
      // password.
      error = "--mongo-user wants USER:PASSWORD@DATABASE";
      return false;
    }
    mongo.AddUser(value.substr(at + 1), value.substr(0, colon),
                  value.substr(colon + 1, at - colon - 1));
    return true;
  }
  if (option == "seed") {
    // DATABASE.COLLECTION=FILE: one extended-JSON document per line.
    size_t eq = value.find('=');
    // The first dot ends the database name, so a collection may contain dots: "db.a.b=f" is
    // collection "a.b" of "db".
    size_t dot = value.find('.');
    if (eq == std::string::npos || dot == std::string::npos || dot > eq) {
      error = "--mongo-seed wants DATABASE.COLLECTION=FILE, got " + value;
      return false;
    }
    std::string text;
    if (!ReadFile(value.substr(eq + 1), text)) {
      error = "cannot read " + value.substr(eq + 1);
      return false;
    }
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // Blank lines are skipped, and so is a line that holds just the "\r" of a Windows line end.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // Seeding stops at the first line that fails; the error names the file and carries the
      // reason Seed gave.
      if (auto st = mongo.Seed(value.substr(0, dot), value.substr(dot + 1, eq - dot - 1), line);
          !st) {
        error = value.substr(eq + 1) + ": " + st.error().Text();
        return false;
      }
    }
    return true;
  }
  error = "unknown option --mongo-" + option;
  return false;
}

bool ConfigureKafka(standins::StandIn& s, const std::string& option, const std::string& value,
                    std::string& error) {
  auto& kafka = static_cast<standins::KafkaMock&>(s);
  if (option != "topic") {
    error = "unknown option --kafka-" + option;
    return false;
  }
  // NAME[:PARTITIONS]
  size_t colon = value.find(':');
  int64_t partitions = 1;
  // Without a colon the default of 1 partition stands and ParseInt is not called. "orders:" is
  // refused, because the empty text after the colon is no number, and ":3" because it has no name.
  if (value.empty() || colon == 0 ||
      (colon != std::string::npos &&
       (!ParseInt(value.substr(colon + 1), partitions) || partitions < 1 || partitions > 1000))) {
    error = "--kafka-topic wants NAME[:PARTITIONS], got " + value;
    return false;
  }
  (void)kafka.CreateTopic(value.substr(0, colon), static_cast<int>(partitions));
  return true;
}

// The table is built on the first call and lives as long as the process. main keeps pointers into
// it, so the vector must stay unchanged after that.
const std::vector<Entry>& StandIns() {
  static const std::vector<Entry> entries = {
      {"apollo",
       "the configuration service",
       [] { return std::make_unique<standins::Apollo>(); },
       ConfigureApollo,
       {{"publish", "APP/CLUSTER/NAMESPACE=FILE",
         "publish the file's text as the namespace's content (repeatable)"}}},
      {"prop",
       "the prop server",
       [] { return std::make_unique<standins::PropServer>(); },
       ConfigureProp,
       {{"items", "USER:ID=AMOUNT[,ID=AMOUNT...]", "the items the player holds (repeatable)"},
        {"code", "CODE", "the result code of every item operation, -128 to 127 (default 0)"}}},
      {"nacos",
       "the naming server",
       [] { return std::make_unique<standins::Nacos>(); },
       ConfigureNacos,
       {{"instance", "SERVICE=IP:PORT", "a persistent instance of the service (repeatable)"}}},
      {"vantu",
       "the Vantu game-SDK service",
       [] { return std::make_unique<standins::Vantu>(); },
       ConfigureVantu,
       {{"key", "APPID=AUTHKEY", "an application and its signing key (repeatable)"},
        {"player", "ID=FILE", "a player's record, a JSON object in the file (repeatable)"},
        {"token", "TOKEN=ID", "a login token of the player (repeatable)"}}},
      {"payplatform",
       "the pay platform, one server per service name (payservice, pay-service)",
       [] { return std::make_unique<standins::PayPlatform>(); },
       ConfigurePayPlatform,
       {{"nacos", "HOST:PORT", "the naming server to register every name in"},
        {"namespace", "NS", "the naming server's namespace"},
        {"status", "N", "the status of every order reply (default 0)"},
        {"msg", "TEXT", "the message of every order reply"},
        {"ext", "KEY=VALUE", "an Ext entry of every order reply (repeatable)"},
        {"ext2", "KEY=VALUE", "an Ext2 entry of every order reply (repeatable)"},
        {"error", "TEXT", "answer every order with this error instead"}}},
      {"mongo",
       "the MongoDB server",
       [] { return std::make_unique<standins::Mongo>(); },
       ConfigureMongo,
       {{"user", "USER:PASSWORD@DATABASE", "a user of the database (repeatable)"},
        {"seed", "DATABASE.COLLECTION=FILE",
         "documents to hold, one extended-JSON document a line (repeatable)"}}},
      {"kafka",
       "the Kafka mock cluster (no port: it prints its bootstrap list)",
       [] { return std::make_unique<standins::KafkaMock>(); },
       ConfigureKafka,
       {{"topic", "NAME[:PARTITIONS]", "a topic to create (repeatable)"}}},
  };
  return entries;
}

void Help(std::FILE* out) {
  std::fprintf(
      out,
      "usage: standins NAME[:PORT]... [--NAME-OPTION VALUE]... [--report]\n"
      "       standins confirm SERVICE ORDER_NO PRICE [--nacos HOST:PORT] [--transaction ID]\n"
      "                [--openid ID] [--app NAME=KEY]\n"
      "       standins --help\n\n"
      "Runs the named stand-ins on 127.0.0.1 (no port or port 0: a free one), prints\n"
      "\"NAME 127.0.0.1:PORT\" for every address served and runs until SIGINT or SIGTERM.\n"
      "Options go to every started stand-in of the NAME they begin with. --report prints\n"
      "\"NAME LINE\" for every operation served: the prop server's item operations, the\n"
      "Vantu service's calls, the pay platform's orders.\n"
      "confirm calls SERVICE.Callback on the service's first instance in the naming server\n"
      "(default 127.0.0.1:8848) as the pay platform confirms a payment of PRICE fen, with\n"
      "the platform's identity (default payservice=local-payplatform-key, the caller\n"
      "dev/local/pay.yaml lists in deploy.callback_callers) as \"app\" and \"appkey\", and\n"
      "prints \"status=N msg=TEXT\" or \"error: TEXT\" (exit status 1).\n\n"
      "stand-ins:\n");
  for (const Entry& e : StandIns()) {
    std::fprintf(out, "  %s[:PORT]  %s\n", e.name, e.about);
    for (const OptionHelp& o : e.options) {
      std::fprintf(out, "      --%s-%s %s\n          %s\n", e.name, o.option, o.value, o.about);
    }
  }
}

// Reports a wrong command line and points at --help; the exit status of a misuse.
int Misuse(const std::string& error) {
  std::fprintf(stderr, "standins: %s\n(standins --help lists the stand-ins and their options)\n",
               error.c_str());
  // 2 marks a wrong command line, as against 1 for a start or a call that failed.
  return 2;
}

// "standins confirm SERVICE ORDER_NO PRICE [--nacos HOST:PORT] [--transaction ID] [--openid ID]
// [--app NAME=KEY]": confirms one payment as the pay platform does, calling SERVICE.Callback on the
// service's first instance in the naming server, and prints the reply ("status=0 msg=ok") or the
// error.
int Confirm(int argc, char** argv) {
  std::vector<std::string> positional;
  standins::PayPlatformOptions options;
  options.names = {};  // looks services up, serves none
  options.nacos_addr = "127.0.0.1:8848";
  paysdk::protocol::VerifyOrder verify;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--")) {
      positional.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) return Misuse(arg + " wants a value");
    std::string value = argv[++i];
    if (arg == "--nacos") {
      options.nacos_addr = value;
    } else if (arg == "--transaction") {
      verify.set_transactionid(value);
    } else if (arg == "--openid") {
      verify.set_openid(value);
    } else if (arg == "--app") {
      size_t eq = value.find('=');
      if (eq == std::string::npos) return Misuse("--app wants NAME=KEY, got " + value);
      options.app = value.substr(0, eq);
      options.app_key = value.substr(eq + 1);
    } else {
      return Misuse("unknown option " + arg + " of confirm");
    }
  }
  int64_t price = 0;
  if (positional.size() != 3 || !ParseInt(positional[2], price) || price < 0 ||
      price > UINT32_MAX) {
    return Misuse("confirm wants SERVICE ORDER_NO PRICE (fen)");
  }
  verify.set_orderno(positional[1]);
  verify.set_price(static_cast<uint32_t>(price));
  if (verify.transactionid().empty()) verify.set_transactionid("standins-" + positional[1]);
  standins::PayPlatform platform(options);
  if (base::Status st = platform.Start(); !st) {
    std::fprintf(stderr, "standins: confirm: %s\n", st.error().Text().c_str());
    return 1;
  }
  base::Result<paysdk::protocol::ReplyCommon> reply = platform.Callback(positional[0], verify);
  platform.Stop();
  if (!reply) {
    std::printf("error: %s\n", reply.error().Text().c_str());
    return 1;
  }
  std::printf("status=%d msg=%s\n", reply->status(), reply->msg().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::BlockSignals({SIGINT, SIGTERM});
  if (argc > 1 && std::string(argv[1]) == "confirm") return Confirm(argc, argv);
  struct Running {
    const Entry* entry;
    int port;
    std::unique_ptr<standins::StandIn> standin;
  };
  std::vector<Running> running;
  std::vector<std::pair<std::string, std::string>> options;
  bool report = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Help(stdout);
      return 0;
    }
    if (arg == "--report") {
      report = true;
      continue;
    }
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) return Misuse(arg + " wants a value");
      options.emplace_back(arg.substr(2), argv[++i]);
      continue;
    }
    size_t colon = arg.find(':');
    std::string name = arg.substr(0, colon);
    int64_t port = 0;
    if (colon != std::string::npos &&
        (!ParseInt(arg.substr(colon + 1), port) || port < 0 || port > 65535 ||
         !std::isdigit(static_cast<unsigned char>(arg[colon + 1])))) {
      return Misuse(arg + ": the port must be a number from 0 to 65535");
    }
    const Entry* entry = nullptr;
    for (const auto& e : StandIns()) {
      if (name == e.name) entry = &e;
    }
    if (entry == nullptr) return Misuse("no stand-in is named " + name);
    running.push_back({entry, static_cast<int>(port), entry->make()});
  }
  if (running.empty()) return Misuse("name at least one stand-in");

  for (const auto& [key, value] : options) {
    bool done = false;
    for (auto& r : running) {
      std::string prefix = std::string(r.entry->name) + "-";
      if (!key.starts_with(prefix)) continue;
      std::string error;
      if (!r.entry->configure(*r.standin, key.substr(prefix.size()), value, error)) {
        return Misuse(error);
      }
      done = true;
    }
    if (!done) return Misuse("--" + key + " names no started stand-in");
  }
  // One whole line at a time, written out at once: a reader of the output sees an operation's
  // line before the stand-in answers it.
  static std::mutex report_mu;
  for (auto& r : running) {
    if (!report) break;
    r.standin->SetReporter([name = std::string(r.entry->name)](std::string_view line) {
      std::lock_guard lock(report_mu);
      std::fprintf(stdout, "%s %.*s\n", name.c_str(), static_cast<int>(line.size()), line.data());
      std::fflush(stdout);
    });
  }
  for (auto& r : running) {
    if (auto st = r.standin->Start(r.port); !st) {
      std::fprintf(stderr, "standins: %s: %s\n", r.entry->name, st.error().Text().c_str());
      for (auto& started : running) started.standin->Stop();
      base::Exit(1);
    }
    for (const standins::StandIn::ServedAddress& s : r.standin->AddressesServed()) {
      if (s.what.empty()) {
        std::printf("%s %s\n", r.entry->name, s.address.c_str());
      } else {
        std::printf("%s %s %s\n", r.entry->name, s.address.c_str(), s.what.c_str());
      }
    }
  }
  std::fflush(stdout);

  auto signals = std::make_shared<base::Chan<int>>(1);
  base::NotifySignals(signals, {SIGINT, SIGTERM});
  signals->Recv();
  for (auto& r : running) r.standin->Stop();
  // Like the service, the process ends without destroying its process-wide objects: tasks of
  // the stand-ins (a server's serve task) may still be finishing and use them.
  base::Exit(0);
}
