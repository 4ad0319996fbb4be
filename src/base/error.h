// Errors as values: a text, an optional cause and an identity for sentinel errors.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// An error carries its message text. Sentinel errors (made with Sentinel) have an identity that
// survives copies and wrapping, so callers compare identity with Is, never the text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A new error with an identity of its own; copies of it are Is-equal to it.
  static Error Sentinel(std::string text);

  // "msg: cause", keeping the cause reachable through Cause and Is.
  static Error Wrap(std::string_view msg, const Error& cause);

  // An error with another text but this error's identity and cause: for a kind of error whose
  // members each carry their own text and are still told apart by Is.
  Error WithText(std::string text) const;

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or one of its causes has the identity of target.
  bool Is(const Error& target) const;

  bool operator==(const Error& other) const = delete;

 private:
  struct Identity {};
  std::string text_;
  std::shared_ptr<const Identity> id_;
  std::shared_ptr<const Error> cause_;
};

// A value or an error (Status: no value). A class type marked [[nodiscard]], so a call whose
// outcome is dropped is a warning: a caller handles it, logs it, or writes (void) with the reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // The results of and_then/transform/or_else and of other expected-returning code convert back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// Shorthand for returning an error from a function that gives Result<T> or Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const char* text) {
  return std::unexpected<Error>(Error(std::string(text)));
}

// The end of a stream (a read that found no more bytes).
const Error& ErrEOF();
// A read that ended before the bytes it needed ("unexpected EOF").
const Error& ErrUnexpectedEOF();

}  // namespace base
