#include "pelmar/client.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/event.h"
#include "pelmar/base_client.h"
#include "pelmar/errors.h"
#include "pelmar/slots.h"

namespace pelmar {
namespace {

// One cached connection: the base client and its calls wrapped by the filters.
struct filterClient {
  // Kept beside the wrapped functions so that the shutdown check and Close reach the connection
  // without passing through the filters.
  std::shared_ptr<BaseClient> bc;
  GoFunc goHandle;
  CallFunc callHandle;
};

// A cache entry: yields the instance's filterClient once its creation is done (at once for an
// entry made after it). A failed creation yields none.
class filterClientSlot {
 public:
  // Blocks until fill has set the event. fc_ is written once, before that, so it is read here
  // without a lock.
  std::shared_ptr<filterClient> get() const {
    ready_.Wait();
    return fc_;
  }
  // Whether the slot holds fc (without waiting for a creation under way).
  bool holds(const std::shared_ptr<filterClient>& fc) const { return ready_.IsSet() && fc_ == fc; }
  // Once, by the creating task.
  void fill(std::shared_ptr<filterClient> fc) {
    // Stored before the event is set: a waiter released earlier would read a null fc_ and take the
    // dial for a failed one.
    fc_ = std::move(fc);
    ready_.Set();
  }

 private:
  base::Event ready_;
  std::shared_ptr<filterClient> fc_;
};

class client final : public Client {
 public:
  explicit client(ClientOption o) : option(o), filters(GlobalClientFilters()) {}

  void AddFilter(std::shared_ptr<ClientFilter> f) override {
    std::lock_guard lock(filtersMu);
    filters.push_back(std::move(f));
  }
  base::Status Call(const base::Context& ctx, const std::string& serviceMethod, ConstRecord args,
                    Record reply) override;
  base::Status Close() override;
  base::Result<std::shared_ptr<::pelmar::Call>> Go(const base::Context& ctx,
                                                   const std::string& serviceMethod,
                                                   ConstRecord args, Record reply,
                                                   CallQueue done) override;

 private:
  // The key travels with the connection because drop needs it to find the cache entry again.
  struct selected {
    std::string key;
    std::shared_ptr<filterClient> fc;
  };

  base::Result<selected> selectClient(const base::Context& ctx, const std::string& serviceMethod,
                                      ConstRecord arg);
  base::Result<std::shared_ptr<filterClient>> getClient(const ServiceInfo& instance);
  std::shared_ptr<filterClient> wrap(std::shared_ptr<BaseClient> bc);
  // Removes the entry under key when it is slot.
  void eraseIf(const std::string& key, const std::shared_ptr<filterClientSlot>& slot);
  void drop(const std::string& key, const std::shared_ptr<filterClient>& fc);

  const ClientOption option;
  // Guards the map alone. It is never held across a dial or a wait on a slot.
  std::mutex clientsMu;
  std::unordered_map<std::string, std::shared_ptr<filterClientSlot>> clients;
  std::mutex filtersMu;
  std::vector<std::shared_ptr<ClientFilter>> filters;
  std::atomic<bool> closed{false};
};

base::Status client::Call(const base::Context& ctx, const std::string& serviceMethod,
                          ConstRecord args, Record reply) {
  if (closed.load()) return base::Fail(ErrShutdown());
  base::Result<selected> s = selectClient(ctx, serviceMethod, args);
  if (!s) return base::Fail(s.error());
  // Runs with no lock held. The shared pointer in s keeps the connection object alive even if
  // another task drops its cache entry meanwhile.
  base::Status st = s->fc->callHandle(ctx, serviceMethod, args, reply);
  // A service's own error leaves the connection as it was; any other may have spoilt it.
  if (!st && !IsServiceError(st.error())) drop(s->key, s->fc);
  return st;
}

base::Result<std::shared_ptr<::pelmar::Call>> client::Go(const base::Context& ctx,
                                                         const std::string& serviceMethod,
                                                         ConstRecord args, Record reply,
                                                         CallQueue done) {
  if (closed.load()) return base::Fail(ErrShutdown());
  base::Result<selected> s = selectClient(ctx, serviceMethod, args);
  if (!s) return base::Fail(s.error());
  return s->fc->goHandle(ctx, serviceMethod, args, reply, std::move(done));
}

base::Status client::Close() {
  closed.store(true);
  // The slots are copied out so that clientsMu is free while get waits. A failing dial takes
  // clientsMu in eraseIf before it fills its slot, so waiting under the lock would deadlock.
  std::vector<std::shared_ptr<filterClientSlot>> slots;
  {
    std::lock_guard lock(clientsMu);
    for (const auto& [key, slot] : clients) slots.push_back(slot);
  }
  for (const auto& slot : slots) {
    // Closing: a close that fails leaves nothing to do.
    if (std::shared_ptr<filterClient> fc = slot->get()) (void)fc->bc->Close();
  }
  GetRegistry()->Stop();
  return {};
}

base::Result<client::selected> client::selectClient(const base::Context& ctx,
                                                    const std::string& serviceMethod,
                                                    ConstRecord arg) {
  // "payservice.Order" has its last dot at index 10, so "payservice" is looked up; "a.b.Order"
  // looks up "a.b". The balancer still receives the full name.
  size_t dot = serviceMethod.rfind('.');
  if (dot == std::string::npos) {
    return base::Fail("pelmar.client.selectClient: service.method request ill-formed: " +
                      serviceMethod);
  }
  ServiceList services = GetRegistry()->GetServices(std::string_view(serviceMethod).substr(0, dot));
  base::Result<ServiceInfo> chosen = GetBalancer()->Next(*services, ctx, serviceMethod, arg);
  if (!chosen) return base::Fail(chosen.error());
  base::Result<std::shared_ptr<filterClient>> fc = getClient(*chosen);
  if (!fc) return base::Fail(fc.error());
  return selected{chosen->Key, std::move(*fc)};
}

// Works in two passes. The first reuses the cached connection or clears out a dead one; the second
// either installs a placeholder and dials, or waits for the task whose placeholder got in first.
base::Result<std::shared_ptr<filterClient>> client::getClient(const ServiceInfo& instance) {
  const std::string& key = instance.Key;
  std::shared_ptr<filterClientSlot> found;
  {
    std::lock_guard lock(clientsMu);
    if (auto it = clients.find(key); it != clients.end()) found = it->second;
  }
  if (found) {
    std::shared_ptr<filterClient> fc = found->get();
    // Null means the dial failed, and a shut-down connection died after it was cached. Either way
    // this caller goes on to the second pass instead of reporting the old failure.
    if (fc && !fc->bc->IsShutdown()) return fc;
    eraseIf(key, found);
    // Closing: a close that fails leaves nothing to do.
    if (fc) (void)fc->bc->Close();
  }

  // One dial per instance at a time: later callers wait on the placeholder for its result.
  auto placeholder = std::make_shared<filterClientSlot>();
  std::shared_ptr<filterClientSlot> first;
  {
    std::lock_guard lock(clientsMu);
    // The lock was released since the lookup above, so another task may have inserted its slot.
    // try_emplace then keeps that entry, and this task's placeholder is discarded unfilled.
    auto [it, inserted] = clients.try_emplace(key, placeholder);
    if (!inserted) first = it->second;
  }
  if (first != nullptr) {
    std::shared_ptr<filterClient> fc = first->get();
    if (fc == nullptr) return base::Fail("failed to create base client");
    return fc;
  }

  // From here on this task owns the placeholder in the map and has to fill it on success and on
  // failure alike, or the tasks waiting on it would block for good.
  base::Result<std::shared_ptr<BaseClient>> bc = NewBaseClient("tcp", instance.Addr, option);
  if (!bc) {
    // Erased before it is filled, so that by the time the waiters learn of the failure a new
    // caller no longer finds this slot and can start a fresh dial.
    eraseIf(key, placeholder);
    placeholder->fill(nullptr);
    return base::Fail(base::Error::Wrap("failed to create base client", bc.error()));
  }
  std::shared_ptr<filterClient> fc = wrap(std::move(*bc));
  placeholder->fill(fc);
  return fc;
}

std::shared_ptr<filterClient> client::wrap(std::shared_ptr<BaseClient> bc) {
  auto fc = std::make_shared<filterClient>();
  // The innermost functions capture bc and not fc. Capturing fc would make it own itself through
  // its own handles, and it would never be freed.
  fc->callHandle = [bc](const base::Context& ctx, const std::string& serviceMethod,
                        ConstRecord args,
                        Record reply) { return bc->Call(ctx, serviceMethod, args, reply); };
  fc->goHandle = [bc](const base::Context& ctx, const std::string& serviceMethod, ConstRecord args,
                      Record reply, CallQueue done) {
    return bc->Go(ctx, serviceMethod, args, reply, std::move(done));
  };
  // Copied so that the filters' own code runs without filtersMu; a filter that calls AddFilter
  // while wrapping would otherwise deadlock.
  std::vector<std::shared_ptr<ClientFilter>> fs;
  {
    std::lock_guard lock(filtersMu);
    fs = filters;
  }
  // The last filter wraps first, so filters[0] sees every call first.
  for (auto it = fs.rbegin(); it != fs.rend(); ++it) {
    // With filters A and B the first round gives B(base) and the second A(B(base)), so a call runs
    // through A, then B, then the connection.
    fc->callHandle = (*it)->FilterCall(std::move(fc->callHandle));
    fc->goHandle = (*it)->FilterGo(std::move(fc->goHandle));
  }
  fc->bc = std::move(bc);
  return fc;
}

// Compares slot pointers and so needs no wait. When another task has already replaced the entry,
// nothing is removed.
void client::eraseIf(const std::string& key, const std::shared_ptr<filterClientSlot>& slot) {
  std::lock_guard lock(clientsMu);
  if (auto it = clients.find(key); it != clients.end() && it->second == slot) clients.erase(it);
}

void client::drop(const std::string& key, const std::shared_ptr<filterClient>& fc) {
  {
    // The holds test does not wait, so a replacement still being dialled cannot stall the lock.
    // When several calls fail together, the first removes the entry and the others merely close
    // the connection again.
    std::lock_guard lock(clientsMu);
    // Only this connection's entry: a newer one made meanwhile stays.
    if (auto it = clients.find(key); it != clients.end() && it->second->holds(fc)) {
      clients.erase(it);
    }
  }
  // Closing: a close that fails leaves nothing to do.
  (void)fc->bc->Close();
}

}  // namespace

std::shared_ptr<Client> NewClient(ClientOption option) { return std::make_shared<client>(option); }

}  // namespace pelmar
