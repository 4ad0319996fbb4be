/*
 * Routes each command to a cluster node and follows the redirections that come back. Do hashes the
 * key to a slot, looks up the slot's last known owner, sends through that node's Client and reads
 * the reply; a MOVED answer updates the slot table, so later commands go straight to the new
 * owner. The node map, slot table and closed flag share one mutex, which is held for lookups and
 * changes but not during network traffic.
 */
#include "platform/redis/cluster.h"

#include <charconv>
#include <optional>

#include "platform/redis/conn.h"

namespace platform::redis {
namespace {

constexpr int kSlots = 16384;

// Works from the highest bit down with a zero start value; the result must equal the servers' own,
// or keys map to the wrong slots. A single byte 0x01 starts as 0x0100, shifts to 0x8000 in seven
// steps, and the eighth yields 0x1021.
uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char b : data) {
    crc ^= static_cast<uint16_t>(b) << 8;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

struct Redirect {
  bool ask = false;
  uint16_t slot = 0;
  std::string addr;
};

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381"; an address without host (":6381")
// means the host of the node that answered.
std::optional<Redirect> ParseRedirect(std::string_view text, std::string_view from) {
  Redirect r;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    r.ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + blank, slot);
  if (ec != std::errc() || end != text.data() + blank || slot >= kSlots) return std::nullopt;
  r.slot = static_cast<uint16_t>(slot);
  r.addr = std::string(text.substr(blank + 1));
  if (r.addr.starts_with(":")) {
    auto ep = detail::ParseAddr(from);
    if (ep) r.addr = ep->host + r.addr;
  }
  return r;
}

}  // namespace

uint16_t KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    // Only the first opening brace counts. "{u}:1" and "{u}:2" both hash "u" and share a slot,
    // while "a{}b{c}" has an empty first pair and is hashed whole.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % kSlots;
}

ClusterClient::ClusterClient(ClusterOptions options)
    : options_(std::move(options)), slots_(kSlots) {
  if (options_.max_redirects <= 0) options_.max_redirects = 8;
}

ClusterClient::~ClusterClient() { Close(); }

std::shared_ptr<Client> ClusterClient::Node(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto& node = nodes_[addr];
  if (!node) {
    Options o;
    o.addr = addr;
    o.password = options_.password;
    o.pool_size = options_.pool_size;
    o.pool_timeout = options_.pool_timeout;
    o.dial_timeout = options_.dial_timeout;
    o.read_timeout = options_.read_timeout;
    // Creating it under the lock costs no network wait, as a Client dials only when its first
    // command runs.
    node = std::make_shared<Client>(o);
  }
  return node;
}

std::string ClusterClient::SlotOwner(uint16_t slot) {
  std::lock_guard lock(mu_);
  return slots_[slot];
}

void ClusterClient::SetSlotOwner(uint16_t slot, const std::string& addr) {
  std::lock_guard lock(mu_);
  slots_[slot] = addr;
}

base::Result<Reply> ClusterClient::Do(const std::vector<std::string>& args) {
  if (options_.addrs.empty()) return base::Fail("redis: cluster without addresses");
  std::optional<uint16_t> slot;
  if (args.size() > 1) slot = KeySlot(args[1]);
  std::string target = slot ? SlotOwner(*slot) : "";
  bool asking = false;
  std::string last_redirect;

  for (int hop = 0; hop <= options_.max_redirects; ++hop) {
    std::vector<std::vector<std::string>> cmds;
    // ASKING covers only the next command on the same connection, so both go in one batch.
    if (asking) cmds.push_back({"ASKING"});
    cmds.push_back(args);

    base::Result<std::vector<Reply>> replies = base::Fail("redis: no node reached");
    std::string from;
    if (target.empty()) {
      // The first address that takes a connection; a command that may have been sent is never
      // sent again to another node.
      for (const auto& addr : options_.addrs) {
        auto node = Node(addr);
        if (!node) return base::Fail(ErrClosed());
        bool sent = false;
        replies = node->RoundTrip(cmds, &sent);
        from = addr;
        if (replies || sent) break;
      }
    } else {
      auto node = Node(target);
      if (!node) return base::Fail(ErrClosed());
      bool sent = false;
      replies = node->RoundTrip(cmds, &sent);
      from = target;
      // Nothing was sent, so trying elsewhere cannot run the command twice. The retry uses up one
      // hop of the loop.
      if (!replies && !sent && !asking && slot) {
        // The node the slot pointed at is gone: ask the listed addresses again.
        SetSlotOwner(*slot, "");
        target.clear();
        continue;
      }
    }
    if (!replies) return base::Fail(replies.error());

    // The last reply is the command's own; when ASKING was put in front, the first reply answers
    // that.
    Reply& r = replies->back();
    if (r.type != Reply::Type::kError) return std::move(r);
    auto redirect = ParseRedirect(r.str, from);
    if (!redirect) return base::Fail(r.str);
    last_redirect = r.str;
    target = redirect->addr;
    asking = redirect->ask;
    // ASK holds for this command alone, so the slot table keeps its owner.
    if (!asking) SetSlotOwner(redirect->slot, redirect->addr);
  }
  return base::Fail("redis: too many cluster redirections, last: " + last_redirect);
}

void ClusterClient::Close() {
  std::map<std::string, std::shared_ptr<Client>> nodes;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taken out under the lock and closed outside it; a command in progress holds its own
    // shared_ptr to its node.
    nodes.swap(nodes_);
  }
  for (auto& [addr, node] : nodes) node->Close();
}

}  // namespace platform::redis
