/*
 * A remote call runs here as two nested handler chains around an encode, send and decode core.
 * Invoke takes one snapshot of the chain, RunInvoke steps through the invoke handlers down to
 * DoInvoke, and DoInvoke passes the filtered request to RunAfterFilter, which steps down to the
 * transport. The handler lists, the time-out and the addresses are shared state behind mu_. A
 * published chain is replaced, not edited, so the lock is not held while a call runs.
 */
#include "platform/hprose/client.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "platform/hprose/envelope.h"

namespace platform::hprose {
namespace {

// The calling task's stack, one frame per line, for failure texts.
std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // Starts at 1 to leave out this function's own frame. backtrace_symbols can return null, and
  // then each frame shows as "?".
  for (int i = 1; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  // The names lie inside the one malloc'd block, so they must not be freed one by one.
  std::free(names);
  return out;
}

}  // namespace

const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::Sentinel("timeout");
  return e;
}
const base::Error& ErrServerIsAlreadyStarted() {
  static const base::Error e = base::Error::Sentinel("The server is already started");
  return e;
}
const base::Error& ErrServerIsNotStarted() {
  static const base::Error e = base::Error::Sentinel("The server is not started");
  return e;
}
const base::Error& ErrClientIsAlreadyClosed() {
  static const base::Error e = base::Error::Sentinel("The Client is already closed");
  return e;
}
const base::Error& ErrURIListEmpty() {
  static const base::Error e = base::Error::Sentinel("uriList must contain at least one uri");
  return e;
}
const base::Error& ErrNotSupportMultipleProtocol() {
  static const base::Error e = base::Error::Sentinel("Not support multiple protocol");
  return e;
}

ClientContext::ClientContext(const Client& client, InvokeSettings settings)
    : client_(client), settings_(settings) {}

std::chrono::nanoseconds ClientContext::Timeout() const {
  return settings_.timeout > std::chrono::nanoseconds::zero() ? settings_.timeout
                                                              : client_.Timeout();
}

void ClientContext::Set(std::string key, std::any value) {
  values_.insert_or_assign(std::move(key), std::move(value));
}

const std::any* ClientContext::Get(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? nullptr : &it->second;
}

void ClientContext::SetString(std::string key, std::string value) {
  Set(std::move(key), std::any(std::move(value)));
}

std::string ClientContext::GetString(std::string_view key) const {
  const std::any* a = Get(key);
  if (a == nullptr) return "";
  // The pointer form of any_cast gives null instead of throwing. The type must match exactly: a
  // const char* stored through Set reads back as "".
  const std::string* s = std::any_cast<std::string>(a);
  return s ? *s : "";
}

base::Result<List> Client::Invoke(std::string_view name, List args,
                                  const InvokeSettings& settings) {
  ClientContext ctx(*this, settings);
  // Holding this pointer keeps the chain alive for the whole call, which the references captured
  // in the next handlers rely on. Handlers added meanwhile take effect from the next call.
  std::shared_ptr<const Chain> chain = Snapshot();
  try {
    return RunInvoke(*chain, 0, name, args, ctx);
  } catch (const std::exception& e) {
    // The stack is already unwound to this point, so the trace shows the path into Invoke.
    // Failures returned as a Result pass through without a trace.
    return base::Fail(std::string(e.what()) + "\r\n" + StackTrace());
  } catch (...) {
    return base::Fail("unknown failure\r\n" + StackTrace());
  }
}

// Handler i gets a next that starts again at i + 1. With two handlers the indexes run 0, 1, 2, and
// 2 equals the size, so DoInvoke runs. A handler that does not call next ends the call with its
// own result.
base::Result<List> Client::RunInvoke(const Chain& chain, size_t i, std::string_view name,
                                     List& args, ClientContext& ctx) {
  if (i == chain.invoke.size()) return DoInvoke(chain, name, args, ctx);
  // Captures the chain by reference, so a handler must not keep a copy of next beyond the call.
  // Calling it twice encodes and sends the request twice.
  NextInvokeHandler next = [this, &chain, i](std::string_view n, List& a, ClientContext& c) {
    return RunInvoke(chain, i + 1, n, a, c);
  };
  return chain.invoke[i](name, args, ctx, next);
}

base::Result<std::string> Client::RunAfterFilter(const Chain& chain, size_t i,
                                                 std::string_view request, ClientContext& ctx) {
  // Repeating next at this level sends the bytes again without encoding them anew. The answer is
  // still in its filtered form here.
  if (i == chain.after_filter.size()) return sendAndReceive(request, ctx);
  NextFilterHandler next = [this, &chain, i](std::string_view r, ClientContext& c) {
    return RunAfterFilter(chain, i + 1, r, c);
  };
  return chain.after_filter[i](request, ctx, next);
}

base::Result<List> Client::DoInvoke(const Chain& chain, std::string_view name, List& args,
                                    ClientContext& ctx) {
  const InvokeSettings& settings = ctx.settings();
  std::string request = EncodeCall(name, args, settings.by_ref);
  for (const auto& f : chain.filters) request = f->OutputFilter(std::move(request), ctx);
  auto response = RunAfterFilter(chain, 0, request, ctx);
  if (!response) return base::Fail(response.error());
  std::string data = std::move(*response);
  // Undoes the output filters from the outside in: with filters A and B the request became
  // B(A(x)), so B must see the answer before A.
  for (auto it = chain.filters.rbegin(); it != chain.filters.rend(); ++it) {
    data = (*it)->InputFilter(std::move(data), ctx);
  }
  auto replies = DecodeReply(data);
  if (!replies) return base::Fail(replies.error());
  // One call was encoded, so exactly one answer must come back. A reply of just the end tag
  // decodes to zero answers and fails here.
  if (replies->size() != 1) {
    return base::Fail("hprose: wrong response: " + std::to_string(replies->size()) +
                      " answers to one call");
  }
  Reply& reply = replies->front();
  if (reply.error) return base::Fail(base::Error(std::move(*reply.error)));
  if (settings.by_ref && reply.args) args = std::move(*reply.args);
  // With 0 the value is dropped, though an error reply has already been reported above. With 1 a
  // list stays a single result. With 2, a list of three values fails with "want 2 results, got 3".
  switch (settings.result_count) {
    case 0:
      return List{};
    case 1:
      return List{std::move(reply.result)};
    default: {
      const List* l = reply.result.AsList();
      if (l == nullptr || l->size() != settings.result_count) {
        return base::Fail("hprose: wrong response: want " + std::to_string(settings.result_count) +
                          " results, got " +
                          (l ? std::to_string(l->size()) : "a " + reply.result.KindName()));
      }
      return *l;
    }
  }
}

std::shared_ptr<const Client::Chain> Client::Snapshot() const {
  std::lock_guard lock(mu_);
  return chain_;
}

// Changes a private copy and then swaps the pointer, so running calls keep their old chain. The
// lock spans copy and swap, or two concurrent updates could lose one change. The change function
// must not call a Client method that locks mu_, which is not recursive.
void Client::Update(const std::function<void(Chain&)>& change) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Chain>(*chain_);
  change(*next);
  chain_ = std::move(next);
}

void Client::AddInvokeHandler(InvokeHandler handler) {
  Update([&](Chain& c) { c.invoke.push_back(std::move(handler)); });
}

void Client::AddAfterFilterHandler(FilterHandler handler) {
  Update([&](Chain& c) { c.after_filter.push_back(std::move(handler)); });
}

void Client::AddFilter(std::shared_ptr<Filter> filter) {
  Update([&](Chain& c) { c.filters.push_back(std::move(filter)); });
}

void Client::SetFilter(std::vector<std::shared_ptr<Filter>> filters) {
  Update([&](Chain& c) { c.filters = std::move(filters); });
}

std::chrono::nanoseconds Client::Timeout() const {
  std::lock_guard lock(mu_);
  return timeout_;
}

void Client::SetTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  timeout_ = timeout;
}

void Client::SetURIList(std::vector<std::string> uris) {
  std::lock_guard lock(mu_);
  uri_index_ = 0;
  if (uris.empty()) {
    uris_.clear();
    return;
  }
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::shuffle(uris.begin(), uris.end(), rng);
  uris_ = std::move(uris);
  // The current address is a copy of its own, which is why clearing uris_ above leaves URI()
  // unchanged.
  uri_ = uris_.front();
}

std::vector<std::string> Client::URIList() const {
  std::lock_guard lock(mu_);
  return uris_;
}

std::string Client::URI() const {
  std::lock_guard lock(mu_);
  return uri_;
}

}  // namespace platform::hprose
