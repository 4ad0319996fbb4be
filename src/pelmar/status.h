// The three-state word (active, closing, closed) of servers and base clients.
#pragma once

#include <atomic>
#include <cstdint>

namespace pelmar {

inline constexpr int32_t StatusActive = 0;
inline constexpr int32_t StatusClosing = 1;
inline constexpr int32_t StatusClosed = 2;

class Status {
 public:
  virtual ~Status() = default;
  virtual bool IsActive() const = 0;
  virtual bool IsClosed() const = 0;
  // True once closing has begun, so also when closed.
  virtual bool IsClosing() const = 0;
  virtual void ToClosed() = 0;
  virtual void ToClosing() = 0;
};

// One atomic word; stores and loads are of the whole word, so every task sees one of the three
// values. The To* calls store their value whatever the word held.
class status final : public Status {
 public:
  bool IsActive() const override { return v_.load() == StatusActive; }
  bool IsClosed() const override { return v_.load() == StatusClosed; }
  bool IsClosing() const override { return v_.load() >= StatusClosing; }
  void ToClosed() override { v_.store(StatusClosed); }
  void ToClosing() override { v_.store(StatusClosing); }

 private:
  std::atomic<int32_t> v_{StatusActive};
};

}  // namespace pelmar
