#include "standins/prop/prop_server.h"

#include <algorithm>

#include "ziruvar/prop/codec.h"
#include "ziruvar/prop/request.h"
#include "ziruvar/protocol/reader.h"

namespace standins {
namespace {

namespace net = platform::net;
namespace prop = ziruvar::prop;

constexpr size_t kMaxRecorded = 100000;

class ConnReader : public prop::StreamReader {
 public:
  explicit ConnReader(net::Conn& conn) : conn_(conn) {}
  base::Status ReadFull(char* dst, size_t n) override { return conn_.ReadFull(dst, n); }

 private:
  net::Conn& conn_;
};

template <class T>
void PutLE(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  // Going through the unsigned type keeps the sign out of the shifts: an int32_t of -2 becomes FE
  // FF FF FF, lowest byte first.
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// A fixed-width text field up to its first zero byte.
std::string FieldText(std::string_view field) {
  return std::string(field.substr(0, field.find('\0')));
}

// The reads follow the layout of the body, so their order matters and a field that is not kept
// must still be read past. The entry count comes early, the entries themselves last.
PropRequest ParseRequest(const prop::Message& msg) {
  const std::string& body = msg.GetBody();
  PropRequest r;
  r.MessageID = msg.GetMessageID();
  r.Body = body;
  ziruvar::protocol::Reader rd(body);
  r.UserID = rd.ReadUint32();
  const uint32_t n = rd.ReadUint32();
  for (int i = 0; i < 3; ++i) r.Ext.push_back(FieldText(rd.ReadBytes(prop::kTextFieldSize)));
  r.OpType = FieldText(rd.ReadBytes(prop::kTextFieldSize));
  rd.ReadBytes(prop::kTextFieldSize);
  r.RequestID =
      std::string(rd.ReadBytes(prop::kRequestIDFieldSize).substr(0, prop::kRequestIDSize));
  r.Options = rd.ReadUint8();
  if (r.MessageID == prop::kActionWithSessionMsgID) {
    r.HallID = rd.ReadUint32();
    r.Session = std::string(rd.ReadBytes(16));
  }
  // The count is the peer's: only entries the body holds are read.
  for (uint32_t i = 0; i < n && rd.Remaining() >= prop::kRequestEntrySize; ++i) {
    // 12 bytes per entry. A count of 5 in a body with room for 2 gives 2 entries.
    const int32_t id = rd.ReadInt32();
    const int64_t amount = rd.ReadInt64();
    r.Entries.emplace_back(id, amount);
  }
  return r;
}

// The body is 45 bytes plus 20 per entry: 4 for the user, 4 for the count, 36 for the id field and
// 1 for the code, so two entries make 85.
std::string ResultBody(const PropRequest& r, int8_t code,
                       const std::vector<std::pair<int32_t, std::pair<int64_t, int64_t>>>& out) {
  std::string body;
  PutLE(body, r.UserID);
  PutLE(body, static_cast<uint32_t>(out.size()));
  std::string id = r.RequestID;
  id.resize(prop::kRequestIDFieldSize, '\0');
  body += id;
  PutLE(body, code);
  for (const auto& [item, v] : out) {
    PutLE(body, item);
    PutLE(body, v.first);
    PutLE(body, v.second);
  }
  return body;
}

// The report line of an item operation: "user 10001 <op> 15+60000=60000" (amount added, amount
// now) for a change, "user 10001 getdata 15=60000" for a read, then the result code when it is
// not 0 and the ext texts the request carried.
std::string ReportLine(const PropRequest& r, int8_t code, bool given,
                       const std::vector<std::pair<int32_t, std::pair<int64_t, int64_t>>>& out) {
  auto signedText = [](int64_t n) { return (n < 0 ? "" : "+") + std::to_string(n); };
  std::string line = "user " + std::to_string(r.UserID) + " " + r.OpType;
  if (r.OpType == "getdata") {
    for (const auto& [id, amounts] : out) {
      line += " " + std::to_string(id) + "=" + std::to_string(amounts.second);
    }
  } else if (given) {
    for (const auto& [id, amounts] : out) {
      line += " " + std::to_string(id) + signedText(amounts.first) + "=" +
              std::to_string(amounts.second);
    }
  } else {
    for (const auto& [id, amount] : r.Entries) {
      line += " " + std::to_string(id) + signedText(amount);
    }
    line += " (not given)";
  }
  if (code != 0) line += " code " + std::to_string(code);
  std::string ext;
  for (const std::string& e : r.Ext) {
    if (!e.empty()) ext += (ext.empty() ? "" : ",") + e;
  }
  if (!ext.empty()) line += " ext " + ext;
  return line;
}

}  // namespace

struct PropServer::Connection {
  explicit Connection(std::unique_ptr<net::Conn> c) : conn(std::move(c)) {}

  base::Status Write(prop::Message& msg) {
    std::string frame;
    prop::Encode(msg, frame);
    std::lock_guard l(write_mu);
    return conn->WriteAll(frame);
  }

  std::unique_ptr<net::Conn> conn;
  std::mutex write_mu;
  prop::subMsgBuffer reassembly;
};

PropServer::PropServer()
    : server_(
          "prop", [this](const std::shared_ptr<Connection>& c, int) { Serve(c); },
          [this] {
            // Under the lock, so that a waiter between its check and its wait sees the count.
            { std::lock_guard lock(mu_); }
            changed_.notify_all();
          }) {}

PropServer::~PropServer() { Stop(); }

base::Status PropServer::Start(int port) { return server_.Start(port); }

void PropServer::Stop() {
  if (!server_.Started()) return;
  // Delayed heartbeat echoes give up at once.
  stopped_.Set();
  changed_.notify_all();
  server_.Stop();
  // Comes after server_.Stop because a running serve loop can still add a task; the tasks use this
  // object, so it must not be destroyed before they end.
  heartbeat_tasks_.Wait();
}

std::string PropServer::Address() const { return server_.Address(); }

base::Status PropServer::SetListening(bool listening) { return server_.SetListening(listening); }

void PropServer::Serve(const std::shared_ptr<Connection>& c) {
  // Results go out as soon as they are written: a client with several operations in flight on
  // the connection would otherwise wait for its acknowledgement of one result before the next
  // one leaves (Nagle's algorithm against delayed acknowledgements).
  (void)c->conn->Apply(net::SocketOptions{.no_delay = true});
  ConnReader reader(*c->conn);
  for (;;) {
    base::Result<std::optional<prop::Message>> got = prop::Decode(reader, c->reassembly);
    if (!got) break;
    if (!got->has_value()) continue;
    prop::Message& msg = **got;
    switch (msg.GetMessageID()) {
      case prop::kActionMsgID:
      case prop::kActionWithSessionMsgID:
        HandleAction(*c, msg);
        break;
      case prop::kHeartbeatMessageID:
        HandleHeartbeat(c, msg);
        break;
      default:
        break;
    }
  }
}

void PropServer::HandleAction(Connection& c, const prop::Message& msg) {
  PropRequest r = ParseRequest(msg);
  std::vector<std::pair<int32_t, std::pair<int64_t, int64_t>>> out;
  int8_t code = 0;
  bool answer = false;
  {
    std::lock_guard lock(mu_);
    code = code_;
    if (r.OpType != "getdata" && !next_codes_.empty()) {
      code = next_codes_.front();
      next_codes_.pop_front();
    }
    answer = answering_;
    std::map<int32_t, int64_t>& have = items_[r.UserID];
    if (r.OpType == "getdata") {
      for (const auto& [id, amount] : r.Entries) {
        if (auto it = have.find(id); it != have.end()) out.push_back({id, {0, it->second}});
      }
    } else if (answer && (code == 0 || code == 7)) {
      for (const auto& [id, amount] : r.Entries) {
        have[id] += amount;
        out.push_back({id, {amount, have[id]}});
      }
    }
    if (code != 0 && code != 7) out.clear();
    if (requests_.size() < kMaxRecorded) requests_.push_back(r);
  }
  changed_.notify_all();
  // Told before the answer goes out, so the line is there once the client has its result.
  if (Reporting()) Report(ReportLine(r, code, answer && (code == 0 || code == 7), out));
  if (!answer) return;
  prop::Message result = prop::NewMessage(prop::kResultMsgID);
  result.SetBody(ResultBody(r, code, out));
  (void)c.Write(result);
}

void PropServer::HandleHeartbeat(const std::shared_ptr<Connection>& c, const prop::Message& msg) {
  ziruvar::protocol::Reader rd(msg.GetBody());
  // Braces evaluate in order, so Ts takes the first four bytes and Delay the next four.
  PropHeartbeat hb{.Ts = rd.ReadUint32(), .Delay = rd.ReadUint32()};
  bool echo = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    if (heartbeats_.size() < kMaxRecorded) heartbeats_.push_back(hb);
    echo = echo_;
    delay = hb_delay_;
    // Counted before the task exists, so Stop cannot finish waiting ahead of it.
    if (echo) heartbeat_tasks_.Add();
  }
  changed_.notify_all();
  if (!echo) return;
  // A task of its own, so a delay does not hold up the next message. It keeps the connection alive
  // through c and copies the body because msg does not outlive this turn of the loop.
  base::Go([this, c, body = msg.GetBody(), delay] {
    // WaitFor is true when Stop came first, and then nothing is sent.
    if (delay.count() == 0 || !stopped_.WaitFor(delay)) {
      prop::Message reply = prop::NewMessage(prop::kHeartbeatMessageID);
      reply.SetBody(body);
      (void)c->Write(reply);
    }
    heartbeat_tasks_.Done();
  });
}

void PropServer::SetItems(uint32_t user, std::map<int32_t, int64_t> items) {
  std::lock_guard lock(mu_);
  items_[user] = std::move(items);
}

std::map<int32_t, int64_t> PropServer::Items(uint32_t user) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(user);
  return it == items_.end() ? std::map<int32_t, int64_t>{} : it->second;
}

void PropServer::SetResultCode(int8_t code) {
  std::lock_guard lock(mu_);
  code_ = code;
}

void PropServer::SetNextResultCodes(std::vector<int8_t> codes) {
  std::lock_guard lock(mu_);
  // Replaces codes not used yet; an empty list cancels them.
  next_codes_.assign(codes.begin(), codes.end());
}

void PropServer::SetAnswering(bool answering) {
  std::lock_guard lock(mu_);
  answering_ = answering;
}

void PropServer::SetEchoHeartbeats(bool echo) {
  std::lock_guard lock(mu_);
  echo_ = echo;
}

void PropServer::SetHeartbeatReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  hb_delay_ = delay;
}

void PropServer::DropConnections() { server_.DropConnections(); }

int PropServer::SendToAll(prop::Message msg) {
  int sent = 0;
  for (auto& c : server_.Connections()) {
    prop::Message copy = msg;
    if (c->Write(copy)) ++sent;
  }
  return sent;
}

std::vector<PropRequest> PropServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<PropHeartbeat> PropServer::Heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

int PropServer::Accepted() const { return server_.Accepted(); }

int PropServer::OpenConnections() const { return server_.OpenConnections(); }

template <class Pred>
bool PropServer::WaitFor(std::chrono::milliseconds d, Pred pred) const {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must read the members directly; calling Requests() there would
  // lock mu_ twice.
  return changed_.wait_for(lock, d, pred);
}

bool PropServer::WaitRequests(size_t n, std::chrono::milliseconds d) const {
  return WaitFor(d, [&] { return requests_.size() >= n; });
}

bool PropServer::WaitHeartbeats(size_t n, std::chrono::milliseconds d) const {
  return WaitFor(d, [&] { return heartbeats_.size() >= n; });
}

bool PropServer::WaitAccepted(int n, std::chrono::milliseconds d) const {
  // The count belongs to server_ and is not guarded by mu_; the empty lock in the constructor's
  // callback is what keeps this wait from missing a change.
  return WaitFor(d, [&] { return server_.Accepted() >= n; });
}

}  // namespace standins
