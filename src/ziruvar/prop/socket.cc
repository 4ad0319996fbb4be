#include "ziruvar/prop/socket.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/clock.h"
#include "base/panic.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "base/task_pool.h"
#include "pelmar/util/bufferpool/bufferpool.h"
#include "ziruvar/prop/codec.h"
#include "ziruvar/prop/logger.h"

namespace ziruvar::prop {
namespace {

namespace bufferpool = pelmar::util::bufferpool;

// ts values above this (about 46.3 days) restart the heartbeat clock.
inline constexpr uint32_t kMaxHeartbeatTs = 4000000000u;
inline constexpr size_t kReadBufferSize = 16 * 1024;

void PutUint32LE(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Needs at least four bytes, which the caller checks. The cast through uint8_t keeps bytes of 0x80
// and above from being sign-extended.
uint32_t Uint32LE(std::string_view b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

// Reads the connection through a buffer. At the start of every frame it sets the read deadline
// to one heartbeat interval from now and counts the bytes taken since, so that a read time-out
// can be told apart: before the first byte of a frame (also between the parts of a split
// message) the line was idle; within a frame the stream would lose its frame alignment.
class ConnReader : public StreamReader {
 public:
  ConnReader(platform::net::Conn& conn, const std::atomic<int64_t>& interval_ns)
      : conn_(conn), interval_ns_(interval_ns), buf_(kReadBufferSize, '\0') {}

  void FrameStart() override {
    taken_ = 0;
    // Loaded anew for each frame, so a changed interval takes effect at the next one. A value
    // below 1 leaves the deadline as it was.
    const int64_t interval = interval_ns_.load();
    if (interval >= 1) {
      conn_.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::nanoseconds(interval));
    }
  }

  base::Status ReadFull(char* dst, size_t n) override {
    size_t done = 0;
    while (done < n) {
      if (pos_ == end_) {
        base::Result<size_t> got = conn_.Read(buf_.data(), buf_.size());
        if (!got) {
          // The stream ending after part of the n bytes is a truncated read; ending before the
          // first of them is passed on as a plain end of stream.
          if (done > 0 && got.error().Is(base::ErrEOF())) {
            return base::Fail(base::ErrUnexpectedEOF());
          }
          return base::Fail(got.error());
        }
        pos_ = 0;
        end_ = *got;
      }
      size_t take = std::min(n - done, end_ - pos_);
      std::memcpy(dst + done, buf_.data() + pos_, take);
      pos_ += take;
      done += take;
      // Counts bytes handed to the decoder, not bytes received. The connection is read only when
      // the buffer is empty, so a time-out with taken_ at 0 means that nothing of the frame has
      // arrived.
      taken_ += take;
    }
    return {};
  }

  size_t TakenInFrame() const { return taken_; }

 private:
  platform::net::Conn& conn_;
  const std::atomic<int64_t>& interval_ns_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t taken_ = 0;
};

}  // namespace

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch())
      .count();
}

// The defaults are applied inside the initializer of sending_, before MaxConcurrentRequests is
// read, because the queue's capacity must come from the corrected value.
Socket::Socket(std::unique_ptr<platform::net::Conn> conn, Config& config)
    : conn_(std::move(conn)),
      sending_((ApplySocketDefaults(config), static_cast<size_t>(config.MaxConcurrentRequests))) {
  hb_.interval_ns.store(HeartbeatDuration(config).count());
  hb_.startTime.store(NowMillis());
  handlerMap_[kHeartbeatMessageID] = [](Socket& s, Message& msg) {
    return s.heartbeatReplyHandler(msg);
  };
}

Socket::~Socket() {
  // Buffers still queued go back to the pool.
  std::string b;
  while (sending_.TryRecv(b) == base::ChanOp::kOk) bufferpool::Put(std::move(b));
}

std::shared_ptr<Socket> NewSocket(std::unique_ptr<platform::net::Conn> conn, Config& config) {
  return std::make_shared<Socket>(std::move(conn), config);
}

void Socket::RegisterHandler(uint16_t msgID, Handler fn) { handlerMap_[msgID] = std::move(fn); }

void Socket::SetCloseHandle(CloseHandler h) { closeFunc_ = std::move(h); }

void Socket::SetHeartbeatInterval(std::chrono::nanoseconds d) { hb_.interval_ns.store(d.count()); }

void Socket::Run() {
  // Each task holds a reference, so the socket lives until both loops have ended even if its owner
  // lets go. This needs a socket owned by a shared_ptr, as NewSocket makes it.
  std::shared_ptr<Socket> self = shared_from_this();
  base::Go([self] { self->SendLoop(); });
  base::Go([self] { self->RecvLoop(); });
}

base::Status Socket::Send(Message& msg) {
  if (IsClosed() || sendDoneChan_.IsSet()) {
    return base::Fail(base::Error::Wrap("send", platform::net::ErrClosed()));
  }
  std::string buf = bufferpool::Get();
  Encode(msg, buf);
  auto queue = base::Send(sending_, std::move(buf));
  // Waits for room in the queue or for the end of the send task; without the event, a full queue
  // that nobody empties would block the caller. If the event wins, the buffer is still in
  // queue.value and is returned to the pool.
  int fired = base::Select(base::On(sendDoneChan_), queue);
  if (fired == 1) return {};
  bufferpool::Put(std::move(queue.value));
  return base::Fail(base::Error::Wrap("send", platform::net::ErrClosed()));
}

void Socket::SendLoop() {
  for (;;) {
    std::optional<std::string> buf;
    int fired = base::Select(base::On(recvDoneChan_), base::Recv(sending_, buf));
    if (fired == 0 || !buf) break;
    base::Status st = conn_->WriteAll(*buf);
    bufferpool::Put(std::move(*buf));
    if (!st) {
      LogErrorf("failed to send data: %s", st.error().Text());
      break;
    }
  }
  // Releases callers waiting in Send and makes later ones fail at once.
  sendDoneChan_.Set();
}

void Socket::RecvLoop() {
  ConnReader reader(*conn_, hb_.interval_ns);
  for (;;) {
    base::Result<std::optional<Message>> got = Decode(reader);
    if (got) {
      if (got->has_value()) {
        // Each message is handled on a task of its own, on a reused thread: a new thread per
        // result would cost a thread start on the way to every caller waiting for one.
        std::shared_ptr<Socket> self = shared_from_this();
        base::GoReused([self, msg = std::move(**got)]() mutable { self->doHandler(msg); });
      }
      continue;
    }
    if (sendDoneChan_.IsSet()) break;
    const base::Error* cause = got.error().Cause();
    if (cause != nullptr && cause->Is(platform::net::ErrTimeout()) && reader.TakenInFrame() == 0) {
      heartbeat();
      continue;
    }
    if (cause != nullptr && cause->Is(base::ErrEOF())) {
      LogWarnf("%s closed, remote addr %s", name_, conn_->RemoteAddr());
    } else {
      LogErrorf("%s", got.error().Text());
    }
    break;
  }
  recvDoneChan_.Set();
  Close();
}

void Socket::doHandler(Message& msg) {
  const uint16_t id = msg.GetMessageID();
  auto it = handlerMap_.find(id);
  if (it == handlerMap_.end()) return;
  // A handler that throws costs only its own message; the failure is logged and the connection
  // goes on.
  try {
    base::Status st = it->second(*this, msg);
    if (!st) LogErrorf("[%d] %s", id, st.error().Text());
  } catch (const std::exception& e) {
    LogErrorf("[%d] handler error: %v", id, std::string(e.what()));
  } catch (...) {
    LogErrorf("[%d] handler error: %v", id, "unknown failure");
  }
}

void Socket::heartbeat() {
  bool outstanding = false;
  // One heartbeat is outstanding at a time. Until sent is cleared, further idle time-outs send
  // nothing and leave the shared message alone.
  if (!hb_.sent.compare_exchange_strong(outstanding, true)) return;
  std::string& body = hb_.msg.MutableBody();
  body.clear();
  hb_.msg.UnFilled();

  int64_t now = NowMillis();
  uint32_t ts = static_cast<uint32_t>(now - hb_.startTime.load());
  // The limit lies below 4294967296, where a u32 wraps; past it, startTime moves to now and ts
  // becomes 0.
  if (ts > kMaxHeartbeatTs) {
    hb_.startTime.store(now);
    ts = static_cast<uint32_t>(now - hb_.startTime.load());
  }
  hb_.ts.store(ts);
  PutUint32LE(body, ts);
  PutUint32LE(body, hb_.delay.load());
  if (base::Status st = Send(hb_.msg); !st) {
    // No reply will come for a heartbeat that was not queued, so the flag is cleared here to let
    // the next idle time-out try again.
    hb_.sent.store(false);
    LogErrorf("send heartbeat error: %s", st.error().Text());
  }
}

base::Status Socket::heartbeatReplyHandler(Message& msg) {
  const std::string& body = msg.GetBody();
  if (body.size() < 4) {
    throw base::Panic(base::Sprintf("heartbeat reply of %d bytes has no ts", body.size()));
  }
  const uint32_t echo = Uint32LE(body);
  // With startTime 1000000 and an echoed ts of 30000, a reply handled at 1030045 gives a delay of
  // 45 ms, which the next heartbeat reports.
  hb_.delay.store(static_cast<uint32_t>(NowMillis() - hb_.startTime.load() - echo));
  hb_.sent.store(false);
  return {};
}

void Socket::Close(const base::List& args) {
  int32_t open = 0;
  if (!closed_.compare_exchange_strong(open, 1)) return;
  // The connection is still open while the handler runs, but a Send from it fails because closed_
  // is already set.
  if (closeFunc_) closeFunc_(*this, args);
  // Set before the connection closes, so a read that fails through the close finds the event
  // raised and RecvLoop ends quietly.
  sendDoneChan_.Set();
  recvDoneChan_.Set();
  conn_->Close();
}

}  // namespace ziruvar::prop
