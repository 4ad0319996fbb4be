/*
 * Builds a chain of immutable nodes behind each context. A node points to its parent, so a value
 * lookup walks upward, while the deadline and the cancellation state are copied down and read in
 * one step. WithCancel and WithDeadline give a node its own state and subscribe it to the parent's
 * event, so an ending spreads from parent to child and not back. Whichever of parent, timer or
 * cancel function comes first fixes the error.
 */
#include "base/context.h"

#include <mutex>

#include "base/timer.h"

namespace base {

struct Context::CancelState : std::enable_shared_from_this<Context::CancelState> {
  Event done;
  std::mutex mu;
  std::optional<Error> err;
  std::shared_ptr<CancelState> parent;
  uint64_t parent_sub = 0;
  Timer timer;

  // The first call wins; later ones leave the error alone. Links and timer are taken out under mu
  // but used after it is released, because done.Set runs the children's callbacks, which call Err
  // on this state and would block on mu.
  void Cancel(const Error& why) {
    std::shared_ptr<CancelState> p;
    uint64_t sub;
    Timer t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      p = std::move(parent);
      sub = parent_sub;
      t = timer;
      timer = Timer();
    }
    done.Set();
    if (p && sub) p->done.Unsubscribe(sub);
    t.Stop();
  }

  std::optional<Error> Err() {
    std::lock_guard lock(mu);
    return err;
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::string key;
  std::any value;
  bool has_value = false;
  std::shared_ptr<CancelState> state;  // the nearest cancellable ancestor's (or own) state
  std::optional<TimePoint> deadline;
};

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

std::shared_ptr<Event> Context::Done() const {
  if (!node_ || !node_->state) return nullptr;
  // The pointer shares ownership of the whole state but points at its event, so the event stays
  // valid after the context is gone.
  return std::shared_ptr<Event>(node_->state, &node_->state->done);
}

std::optional<Error> Context::Err() const {
  if (!node_ || !node_->state) return std::nullopt;
  return node_->state->Err();
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

const std::any* Context::Find(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  n->key = std::move(key);
  n->value = std::move(value);
  n->has_value = true;
  if (parent.node_) {
    n->state = parent.node_->state;
    n->deadline = parent.node_->deadline;
  }
  return Context(std::move(n));
}

namespace {

// A child state that ends when the parent's does.
std::shared_ptr<Context::CancelState> NewChildState(
    const std::shared_ptr<Context::CancelState>& parent) {
  auto st = std::make_shared<Context::CancelState>();
  if (parent) {
    std::weak_ptr<Context::CancelState> weak = st;
    std::weak_ptr<Context::CancelState> weak_parent = parent;
    {
      std::lock_guard lock(st->mu);
      st->parent = parent;
    }
    // Called without st->mu held: if the parent has already ended, the callback runs at once and
    // Cancel locks that mutex. Both captures are weak, so a parent's callback list does not keep
    // its children alive.
    uint64_t sub = parent->done.OnSet([weak, weak_parent] {
      auto child = weak.lock();
      auto par = weak_parent.lock();
      if (child) child->Cancel(par && par->Err() ? *par->Err() : ErrCanceled());
    });
    std::lock_guard lock(st->mu);
    st->parent_sub = sub;
  }
  return st;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  if (parent.node_) n->deadline = parent.node_->deadline;
  n->state = NewChildState(parent.node_ ? parent.node_->state : nullptr);
  std::shared_ptr<Context::CancelState> st = n->state;
  return {Context(std::move(n)), [st] { st->Cancel(ErrCanceled()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  auto parent_deadline = parent.Deadline();
  // A child cannot outlast its parent: with a parent due in 2 s and 5 s asked for, the parent's
  // deadline stays and no second timer is made.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  n->deadline = deadline;
  n->state = NewChildState(parent.node_ ? parent.node_->state : nullptr);
  std::shared_ptr<Context::CancelState> st = n->state;
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Context::TimePoint::duration::zero()) {
    st->Cancel(ErrDeadlineExceeded());
  } else {
    std::weak_ptr<Context::CancelState> weak = st;
    Timer t = AfterFunc(
        left,
        [weak] {
          if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
        },
        true);
    std::lock_guard lock(st->mu);
    // The state may have ended since NewChildState, through the parent or the timer itself. Cancel
    // then found no timer to stop, so it is stopped here instead of being stored.
    if (st->err) {
      t.Stop();
    } else {
      st->timer = t;
    }
  }
  return {Context(std::move(n)), [st] { st->Cancel(ErrCanceled()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<Context::TimePoint::duration>(d));
}

}  // namespace base
