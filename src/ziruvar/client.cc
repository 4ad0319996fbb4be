/*
 * Keeps one forwarding client for the whole process, so callers can hold a reference to it while
 * the real client behind it is stored, replaced or removed. Each operation copies the stored
 * pointer under the mutex and calls through the copy after the unlock, so a slow call holds up
 * neither a swap nor other callers. Filters that come too early wait in a list, which the next
 * stored client receives.
 */
#include "ziruvar/client.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/no_destructor.h"

namespace ziruvar {
namespace {

// Forwards to the stored client; answers ErrClientNotReady while there is none.
class SharedClient final : public pelmar::Client {
 public:
  void Set(std::shared_ptr<pelmar::Client> c) {
    std::vector<std::shared_ptr<pelmar::ClientFilter>> pending;
    {
      std::lock_guard lock(mu_);
      inner_ = c;
      // Storing null leaves the list alone, so waiting filters stay queued for the next real
      // client.
      if (c) pending.swap(pending_);
    }
    // Runs after the unlock, in the order the filters were added; c was copied into inner_, not
    // moved, because it is still needed here.
    for (auto& f : pending) c->AddFilter(std::move(f));
  }

  void AddFilter(std::shared_ptr<pelmar::ClientFilter> f) override {
    std::shared_ptr<pelmar::Client> c;
    {
      std::lock_guard lock(mu_);
      c = inner_;
      if (!c) {
        pending_.push_back(std::move(f));
        return;
      }
    }
    c->AddFilter(std::move(f));
  }

  base::Status Call(const base::Context& ctx, const std::string& serviceMethod,
                    pelmar::ConstRecord args, pelmar::Record reply) override {
    std::shared_ptr<pelmar::Client> c = Get();
    if (!c) return base::Fail(ErrClientNotReady());
    return c->Call(ctx, serviceMethod, args, reply);
  }

  base::Status Close() override {
    std::shared_ptr<pelmar::Client> c = Get();
    return c ? c->Close() : base::Status{};
  }

  base::Result<std::shared_ptr<pelmar::Call>> Go(const base::Context& ctx,
                                                 const std::string& serviceMethod,
                                                 pelmar::ConstRecord args, pelmar::Record reply,
                                                 pelmar::CallQueue done) override {
    std::shared_ptr<pelmar::Client> c = Get();
    if (!c) return base::Fail(ErrClientNotReady());
    return c->Go(ctx, serviceMethod, args, reply, std::move(done));
  }

 private:
  std::shared_ptr<pelmar::Client> Get() const {
    std::lock_guard lock(mu_);
    return inner_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<pelmar::Client> inner_;
  std::vector<std::shared_ptr<pelmar::ClientFilter>> pending_;
};

SharedClient& Shared() {
  // Not destroyed at exit, so a thread still calling then finds a live object.
  static base::NoDestructor<SharedClient> c;
  return *c;
}

}  // namespace

const base::Error& ErrClientNotReady() {
  static const base::Error e = base::Error::Sentinel("rpc client is not ready");
  return e;
}

pelmar::Client& Client() { return Shared(); }

void SetClient(std::shared_ptr<pelmar::Client> c) { Shared().Set(std::move(c)); }

}  // namespace ziruvar
