#include "standins/vantu/vantu.h"

#include <cctype>
#include <utility>

#include "base/strings.h"
#include "base/task_pool.h"
#include "common/utils/utils.h"
#include "platform/hprose/envelope.h"
#include "vantuclient/transport/frame.h"

namespace standins {
namespace {

namespace hp = platform::hprose;

constexpr size_t kMaxRequests = 1000;
constexpr size_t kSignatureLength = 32;

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A compact text of a call's argument or result for the report lines: numbers and texts as they
// are, lists as [a,b], maps and objects as {key:value,...}.
std::string ValueText(const hp::Value& v, int depth = 0) {
  if (depth > 8) return "...";
  if (const hp::List* l = v.AsList()) {
    std::string out = "[";
    for (size_t i = 0; i < l->size(); ++i) out += (i ? "," : "") + ValueText((*l)[i], depth + 1);
    return out + "]";
  }
  if (const hp::Map* m = v.AsMap()) {
    std::string out = "{";
    for (size_t i = 0; i < m->size(); ++i) {
      out += (i ? "," : "") + ValueText((*m)[i].first, depth + 1) + ":" +
             ValueText((*m)[i].second, depth + 1);
    }
    return out + "}";
  }
  if (v.IsNull()) return "null";
  if (v.AsObject() != nullptr) return "{" + v.KindName() + "}";
  return v.ToText().value_or(v.KindName());
}

// "Op(arg,arg) -> result" or "-> error: text" for the report lines.
std::string CallText(const Vantu::Request& r, std::string_view reply, bool closed) {
  std::string line = (r.name.empty() ? std::string("?") : r.name) + "(";
  for (size_t i = 0; i < r.args.size(); ++i) line += (i ? "," : "") + ValueText(r.args[i]);
  line += ") -> ";
  if (closed) return line + "connection closed";
  auto answers = hp::DecodeReply(reply);
  if (!answers || answers->empty()) return line + "?";
  const hp::Reply& a = answers->front();
  if (a.error) return line + "error: " + *a.error;
  return line + ValueText(a.result);
}

std::string Error(std::string text) { return hp::EncodeReply({hp::Reply::Error(std::move(text))}); }
std::string Result(hp::Value v) { return hp::EncodeReply({hp::Reply::Result(std::move(v))}); }

}  // namespace

struct Vantu::Connection {
  std::unique_ptr<platform::net::Conn> conn;
  std::mutex write_mu;
};

// What a request gets: an encoded reply, or its connection closed.
struct Vantu::Answer {
  std::string reply;
  bool close = false;
};

Vantu::Vantu(VantuOptions options) : options_(std::move(options)) {}

Vantu::~Vantu() { Stop(); }

base::Status Vantu::Start(int port) {
  port_ = port;
  return Listen();
}

base::Status Vantu::Listen() {
  auto l = platform::net::Listen("tcp4", "127.0.0.1:" + std::to_string(port_));
  if (!l) return base::Fail(l.error());
  std::lock_guard lock(mu_);
  // A requested 0 becomes the real port here, so Up listens on the same one again.
  port_ = (*l)->Port();
  listener_ = std::move(*l);
  // The thread gets a plain pointer because Down moves listener_ away; Down keeps the object until
  // this thread is joined.
  accept_thread_ = std::thread([this, listener = listener_.get()] { AcceptLoop(listener); });
  return {};
}

void Vantu::Stop() {
  Down();
  // Down has joined the readers, so no new task can appear. A hook must not call Stop, since its
  // own request is among those waited for.
  request_tasks_.Wait();
}

// The order matters: with the accept thread joined first, no connection can slip in after the list
// is taken. Joins happen without mu_, because the accept loop takes it. Requests already running
// are not waited for here.
void Vantu::Down() {
  std::unique_ptr<platform::net::Listener> listener;
  std::thread accept;
  {
    std::lock_guard lock(mu_);
    listener = std::move(listener_);
    accept = std::move(accept_thread_);
  }
  if (listener) listener->Close();
  if (accept.joinable()) accept.join();
  // No connection is accepted any more: close them all and wait for their readers.
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mu_);
    conns = std::exchange(conns_, {});
    readers = std::exchange(read_threads_, {});
  }
  for (auto& c : conns) c->conn->Close();
  for (auto& t : readers) t.join();
}

base::Status Vantu::Up() {
  {
    std::lock_guard lock(mu_);
    if (listener_) return {};
  }
  return Listen();
}

std::string Vantu::Address() const {
  std::lock_guard lock(mu_);
  return "127.0.0.1:" + std::to_string(port_);
}

void Vantu::AcceptLoop(platform::net::Listener* listener) {
  while (true) {
    auto c = listener->Accept();
    if (!c) return;
    auto conn = std::make_shared<Connection>();
    conn->conn = std::move(*c);
    // Answers go out as soon as they are written, not held back for the next one.
    (void)conn->conn->Apply(platform::net::SocketOptions{.no_delay = true});
    std::lock_guard lock(mu_);
    ++accepted_;
    conns_.push_back(conn);
    read_threads_.emplace_back([this, conn] { ReadLoop(conn); });
  }
}

void Vantu::ReadLoop(std::shared_ptr<Connection> conn) {
  while (true) {
    auto frame = vantuclient::transport::ReadFrame(*conn->conn);
    if (!frame) break;
    // Each request is answered on a task of its own, so that one held by a blocking hook does
    // not hold the others; the tasks run on reused threads.
    request_tasks_.Add();
    base::GoReused([this, conn, id = frame->id, payload = std::move(frame->payload)]() mutable {
      struct Done {
        base::WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{request_tasks_};
      Serve(conn, id, std::move(payload));
    });
  }
  conn->conn->Close();
}

void Vantu::Serve(std::shared_ptr<Connection> conn, uint32_t id, std::string payload) {
  Request r = Parse(id, std::move(payload));
  std::function<void(const Request&)> hook;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    if (requests_.size() > kMaxRequests) requests_.erase(requests_.begin());
    hook = hook_;
  }
  if (hook) hook(r);
  Answer a = Dispatch(r);
  // Told before the answer goes out, so the line is there once the client has its reply.
  if (Reporting()) Report(CallText(r, a.reply, a.close));
  if (a.close) {
    conn->conn->Close();
    return;
  }
  std::lock_guard lock(conn->write_mu);
  (void)conn->conn->WriteAll(vantuclient::transport::EncodeFrame(id, a.reply));
}

// Does not report failure itself: what cannot be read is left as it was, and Dispatch turns an
// empty name or a bad signature into an error reply.
Vantu::Request Vantu::Parse(uint32_t id, std::string payload) const {
  Request r;
  r.id = id;
  r.payload = std::move(payload);
  const std::string& p = r.payload;
  size_t zero = p.find('\0');
  if (zero == std::string::npos) return r;
  std::string_view prefix(p.data(), zero);

  VantuOptions key;
  {
    std::lock_guard lock(mu_);
    key = options_;
  }
  // appid "|" seconds "|" signature, then the client info (empty or starting with "|").
  size_t bar = prefix.find('|');
  // For "7|99|" followed by 32 signature characters and "|ios", appid is 7, seconds is 99 and
  // client_info is "|ios", with its bar.
  if (bar != std::string_view::npos) {
    r.appid = std::string(prefix.substr(0, bar));
    size_t bar2 = prefix.find('|', bar + 1);
    if (bar2 != std::string_view::npos) {
      r.seconds = std::string(prefix.substr(bar + 1, bar2 - bar - 1));
      r.signature = std::string(prefix.substr(bar2 + 1, kSignatureLength));
      if (prefix.size() > bar2 + 1 + kSignatureLength) {
        r.client_info = std::string(prefix.substr(bar2 + 1 + kSignatureLength));
      }
    }
  }
  // The digest covers appid, seconds and key joined by &, as in "7&99&k" for a key of k; the
  // client info is not part of it.
  r.signature_ok =
      r.appid == key.appid && AllDigits(r.seconds) && r.signature.size() == kSignatureLength &&
      (r.client_info.empty() || r.client_info.front() == '|') &&
      r.signature == common::utils::Md5Sum(r.appid + "&" + r.seconds + "&" + key.authkey);

  auto calls = hp::DecodeCalls(std::string_view(p).substr(zero + 1));
  if (calls && calls->size() == 1) {
    r.name = calls->front().name;
    r.args = std::move(calls->front().args);
  }
  return r;
}

// The order of the checks sets which script wins. After CloseOnNext(1) and StopServiceFor(1), the
// first request is closed, the second gets "service stopped" and the third a real answer. Closing
// counts requests with a bad signature too; stopping does not.
Vantu::Answer Vantu::Dispatch(const Request& r) {
  std::lock_guard lock(mu_);
  if (close_next_ > 0) {
    --close_next_;
    return Answer{.reply = "", .close = true};
  }
  if (!r.signature_ok) return Answer{Error("invalid signature")};
  if (r.name.empty()) return Answer{Error("bad request")};
  if (stopped_for_ > 0) {
    --stopped_for_;
    return Answer{Error("service stopped")};
  }
  if (auto it = error_replies_.find(r.name); it != error_replies_.end()) {
    return Answer{Error(it->second)};
  }
  // Scripted replies come before the built-in operations and also serve names that have none. The
  // setters keep a name in one of the two tables, so the latest call decides.
  if (auto it = replies_.find(r.name); it != replies_.end()) return Answer{Result(it->second)};

  const hp::List& args = r.args;
  auto arg = [&](size_t i) -> const hp::Value& {
    static const hp::Value kNull;
    return i < args.size() ? args[i] : kNull;
  };
  if (r.name == "UserInfo" || r.name == "UserInfoNoLoginData") {
    auto id = PlayerID(arg(0));
    auto it = id ? players_.find(*id) : players_.end();
    if (it == players_.end()) return Answer{Result(R"({"result":-1,"msg":"user not exist"})")};
    // A copy, so leaving out LoginData does not change the stored player.
    nlohmann::json record = it->second;
    if (r.name == "UserInfoNoLoginData") {
      for (auto e = record.begin(); e != record.end();) {
        e = base::EqualFold(e.key(), "LoginData") ? record.erase(e) : std::next(e);
      }
    }
    return Answer{Result(record.dump())};
  }
  if (r.name == "CmdMsg") {
    auto id = PlayerID(arg(0));
    bool known = id && players_.contains(*id);
    return Answer{Result(known ? "ok" : "user not exist")};
  }
  if (r.name == "UpdatePromotionData") {
    auto id = arg(0).ToUint64();
    if (!id || !players_.contains(*id)) return Answer{Result("user not exist")};
    const hp::Map* m = arg(1).AsMap();
    auto& totals = promotion_[*id];
    for (const auto& [k, v] : m ? *m : hp::Map{}) {
      std::string key = k.ToText().value_or("");
      int64_t n = v.ToInt64().value_or(0);
      // A key starting with "@+" adds, a plain one overwrites: gold 5, then @+gold 3, then gold 2
      // gives totals of 5, 8 and 2. A value that does not convert counts as 0.
      if (key.starts_with("@+")) {
        totals[key.substr(2)] += n;
      } else {
        totals[key] = n;
      }
    }
    return Answer{Result("ok")};
  }
  if (r.name == "InsertSLS") return Answer{Result("ok")};
  return Answer{Error("Can't find this function " + r.name + "()")};
}

std::optional<uint64_t> Vantu::PlayerID(const hp::Value& player) const {
  // A string is looked up as a token and not read as a number, so the text "42" is not player 42
  // unless set as a token for it. The caller holds mu_.
  if (const std::string* token = player.AsString()) {
    auto it = tokens_.find(*token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  auto id = player.ToUint64();
  if (!id) return std::nullopt;
  return *id;
}

void Vantu::SetKey(std::string appid, std::string authkey) {
  std::lock_guard lock(mu_);
  options_.appid = std::move(appid);
  options_.authkey = std::move(authkey);
}

bool Vantu::SetPlayer(uint64_t id, std::string_view json) {
  nlohmann::json record = nlohmann::json::parse(json, nullptr, false);
  // Parsing does not throw here; bad JSON gives a discarded value, which is no object, so the old
  // record stays.
  if (!record.is_object()) return false;
  std::lock_guard lock(mu_);
  players_[id] = std::move(record);
  return true;
}

void Vantu::SetToken(std::string token, uint64_t id) {
  std::lock_guard lock(mu_);
  tokens_[std::move(token)] = id;
}

std::map<std::string, int64_t> Vantu::Promotion(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = promotion_.find(id);
  return it == promotion_.end() ? std::map<std::string, int64_t>{} : it->second;
}

void Vantu::SetReply(const std::string& op, hp::Value result) {
  std::lock_guard lock(mu_);
  error_replies_.erase(op);
  replies_.insert_or_assign(op, std::move(result));
}

void Vantu::SetErrorReply(const std::string& op, std::string text) {
  std::lock_guard lock(mu_);
  replies_.erase(op);
  error_replies_.insert_or_assign(op, std::move(text));
}

void Vantu::StopServiceFor(int n) {
  std::lock_guard lock(mu_);
  stopped_for_ = n;
}

void Vantu::CloseOnNext(int n) {
  std::lock_guard lock(mu_);
  close_next_ = n;
}

void Vantu::OnRequest(std::function<void(const Request&)> hook) {
  std::lock_guard lock(mu_);
  // Requests that copied the old hook before this still call it.
  hook_ = std::move(hook);
}

std::vector<Vantu::Request> Vantu::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Vantu::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

int Vantu::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

}  // namespace standins
