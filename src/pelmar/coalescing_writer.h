// The RPC server's connection writer: replies that are ready together leave in one system call.
// Used by pelmar/server.cc only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pelmar/server.h"
#include "pelmar/transport.h"

namespace pelmar::detail {

// The connection as the request handlers see it: a reply written while another task is writing
// on the connection is queued, and that task writes the queued replies after its own, so that
// replies ready together leave in one system call. While the reader holds the replies (it is
// about to answer more requests it has read already), they are queued too and leave together
// when it releases them. Every reply stays whole. A queued Write succeeds at once; a failure of
// the write that carries it is the result of the Write or Release that writes it.
class coalescingTransporter final : public Transporter {
 public:
  explicit coalescingTransporter(std::shared_ptr<Transporter> inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Result<size_t> Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      if (writing_ || holding_) {
        queued_.append(data);
        return data.size();
      }
      writing_ = true;
    }
    base::Result<size_t> result = inner_->Write(data);
    if (base::Status st = writeQueued(); !st && result) result = base::Fail(st.error());
    return result ? base::Result<size_t>(data.size()) : result;
  }
  base::Status Close() override { return inner_->Close(); }
  base::Status Dial(const std::string& network, const std::string& address) override {
    return inner_->Dial(network, address);
  }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  // Replies written from now on wait for Release.
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Writes the replies held, unless another task is writing (it takes them along).
  base::Status Release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      if (writing_ || queued_.empty()) return {};
      writing_ = true;
    }
    return writeQueued();
  }

 private:
  // The storage a burst of replies leaves behind is kept up to this size.
  static constexpr size_t kMaxKeptBytes = 64 * 1024;

  // Called with writing_ set by this task: writes what is queued until nothing is.
  base::Status writeQueued() {
    base::Status result;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        flushing_.clear();
        if (queued_.empty()) {
          // flushing_ belongs to the next writer as soon as writing_ is clear.
          if (flushing_.capacity() > kMaxKeptBytes) std::string().swap(flushing_);
          writing_ = false;
          return result;
        }
        flushing_.swap(queued_);
      }
      base::Result<size_t> n = inner_->Write(flushing_);
      if (!n && result) result = base::Fail(n.error());
    }
  }

  const std::shared_ptr<Transporter> inner_;
  std::mutex mu_;
  bool writing_ = false;  // a task is in the write loop
  bool holding_ = false;  // the reader holds the replies back
  std::string queued_;    // replies waiting
  std::string flushing_;  // what the writing task writes now; its own
};

}  // namespace pelmar::detail
