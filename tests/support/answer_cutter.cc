#include "support/answer_cutter.h"

#include <atomic>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace testsupport {

AnswerCutter::AnswerCutter(HostPort target)
    : target_(std::move(target)),
      server_("answer cutter", [this](const std::shared_ptr<Link>& link, int) { Relay(*link); }) {
  if (base::Status st = server_.Start(0); !st) {
    throw std::runtime_error("answer cutter: " + st.error().Text());
  }
}

void AnswerCutter::Arm(std::string marker, Cut cut) {
  std::lock_guard lock(mu_);
  marker_ = std::move(marker);
  what_ = cut;
  cut_ = false;
}

bool AnswerCutter::WaitCut(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return cut_; });
}

bool AnswerCutter::Matches(std::string& seen, Cut* what) {
  std::lock_guard lock(mu_);
  // With nothing armed the bytes are forgotten, so text sent before Arm can't count towards a
  // later match.
  if (marker_.empty()) {
    seen.clear();
    return false;
  }
  // Clearing the marker under the lock lets just one connection win. Without a match, a 10-byte
  // marker leaves the last 9 bytes in seen, enough to complete it with the next read.
  if (seen.find(marker_) != std::string::npos) {
    marker_.clear();
    *what = what_;
    return true;
  }
  // A marker split between two reads is still found.
  if (seen.size() >= marker_.size()) seen.erase(0, seen.size() - marker_.size() + 1);
  return false;
}

void AnswerCutter::MarkCut() {
  std::lock_guard lock(mu_);
  cut_ = true;
  cv_.notify_all();
}

void AnswerCutter::Relay(Link& link) {
  platform::net::Conn& client = *link.conn;
  base::Result<std::unique_ptr<platform::net::Conn>> dialed =
      platform::net::Dial("tcp", target_.Text());
  if (!dialed) return;
  platform::net::Conn& server = **dialed;
  // Set before the marked request goes on, so its answer finds it set.
  std::atomic<bool> cutting{false};
  std::thread answers([&] {
    char buf[16384];
    for (;;) {
      base::Result<size_t> n = server.Read(buf, sizeof buf);
      if (!n) break;
      if (cutting.load()) {
        MarkCut();
        break;
      }
      if (!client.WriteAll(std::string_view(buf, *n))) break;
    }
    client.Close();
    server.Close();
  });
  std::string seen;
  char buf[16384];
  for (;;) {
    base::Result<size_t> n = client.Read(buf, sizeof buf);
    if (!n) break;
    seen.append(buf, *n);
    if (Cut what; !cutting.load() && Matches(seen, &what)) {
      if (what == Cut::kRequest) {
        MarkCut();
        break;
      }
      cutting.store(true);
      if (what == Cut::kAfterSend) {
        const bool sent = server.WriteAll(std::string_view(buf, *n)).has_value();
        client.Close();
        MarkCut();
        if (!sent) server.Close();
        answers.join();  // ends once the server answered (or closed)
        return;
      }
    }
    if (!server.WriteAll(std::string_view(buf, *n))) break;
  }
  client.Close();
  server.Close();
  answers.join();
}

}  // namespace testsupport
