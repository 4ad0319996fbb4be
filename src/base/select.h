// Waiting for the first of several channel operations or events.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "base/chan.h"
#include "base/event.h"

namespace base {

// A receive case: on success out holds the value, or nullopt when the queue was closed.
template <class T>
struct RecvCase {
  Chan<T>* ch;
  std::optional<T>* out;
  bool TryFire() {
    if (ch == nullptr) return false;
    out->reset();
    ChanOp op = ch->TryRecvOpt(*out);
    return op != ChanOp::kWouldBlock;
  }
  void Attach(const std::shared_ptr<detail::Waiter>& w) {
    if (ch) ch->Attach(w);
  }
  void Detach(const std::shared_ptr<detail::Waiter>& w) {
    if (ch) ch->Detach(w);
  }
};

// A send case; a capacity-0 queue takes the value only from a receiver blocked in Recv. *closed
// (when given) is set when the queue turned out closed.
template <class T>
struct SendCase {
  Chan<T>* ch;
  T value;
  bool* closed;
  bool TryFire() {
    if (ch == nullptr) return false;
    ChanOp op = ch->TrySendRef(value);
    if (op == ChanOp::kClosed && closed) *closed = true;
    return op != ChanOp::kWouldBlock;
  }
  void Attach(const std::shared_ptr<detail::Waiter>& w) {
    if (ch) ch->Attach(w);
  }
  void Detach(const std::shared_ptr<detail::Waiter>& w) {
    if (ch) ch->Detach(w);
  }
};

// Fires once the event is set; a null event never fires.
struct EventCase {
  Event* ev;
  bool TryFire() { return ev != nullptr && ev->IsSet(); }
  void Attach(const std::shared_ptr<detail::Waiter>& w) {
    if (ev) ev->Attach(w);
  }
  void Detach(const std::shared_ptr<detail::Waiter>& w) {
    if (ev) ev->Detach(w);
  }
};

template <class T>
RecvCase<T> Recv(Chan<T>& ch, std::optional<T>& out) {
  return {&ch, &out};
}
template <class T>
RecvCase<T> Recv(const std::shared_ptr<Chan<T>>& ch, std::optional<T>& out) {
  return {ch.get(), &out};
}
template <class T, class V>
SendCase<T> Send(Chan<T>& ch, V&& value, bool* closed = nullptr) {
  return {&ch, T(std::forward<V>(value)), closed};
}
template <class T, class V>
SendCase<T> Send(const std::shared_ptr<Chan<T>>& ch, V&& value, bool* closed = nullptr) {
  return {ch.get(), T(std::forward<V>(value)), closed};
}
inline EventCase On(Event& ev) { return {&ev}; }
inline EventCase On(const std::shared_ptr<Event>& ev) { return {ev.get()}; }

namespace detail {

template <class Tuple, size_t... I>
int FireFirst(Tuple& cases, std::index_sequence<I...>) {
  int fired = -1;
  ((fired < 0 && std::get<I>(cases).TryFire() ? (fired = static_cast<int>(I)) : 0), ...);
  return fired;
}

template <class... Cases>
int SelectImpl(std::optional<std::chrono::steady_clock::time_point> until, Cases&&... cs) {
  auto cases = std::forward_as_tuple(cs...);
  auto seq = std::index_sequence_for<Cases...>{};
  for (;;) {
    int fired = FireFirst(cases, seq);
    if (fired >= 0) return fired;
    if (until && std::chrono::steady_clock::now() >= *until) return -1;
    auto w = std::make_shared<Waiter>();
    std::apply([&](auto&... c) { (c.Attach(w), ...); }, cases);
    fired = FireFirst(cases, seq);
    if (fired < 0) {
      std::unique_lock lock(w->mu);
      if (until) {
        w->cv.wait_until(lock, *until, [&] { return w->signalled; });
      } else {
        w->cv.wait(lock, [&] { return w->signalled; });
      }
    }
    std::apply([&](auto&... c) { (c.Detach(w), ...); }, cases);
    if (fired >= 0) return fired;
  }
}

}  // namespace detail

// Blocks until one case fires and gives its index (cases are tried in order).
template <class... Cases>
int Select(Cases&&... cases) {
  return detail::SelectImpl(std::nullopt, std::forward<Cases>(cases)...);
}

// As Select, but gives -1 when nothing fired within d.
template <class... Cases>
int SelectFor(std::chrono::nanoseconds d, Cases&&... cases) {
  return detail::SelectImpl(std::chrono::steady_clock::now() + d, std::forward<Cases>(cases)...);
}

template <class... Cases>
int SelectUntil(std::chrono::steady_clock::time_point t, Cases&&... cases) {
  return detail::SelectImpl(t, std::forward<Cases>(cases)...);
}

}  // namespace base
