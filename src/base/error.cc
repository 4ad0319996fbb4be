/*
 * Builds error values that share their identity and cause through pointers, so copies stay
 * recognisable. Wrap stores a copy of the cause, and Is follows that chain.
 */
#include "base/error.h"

namespace base {

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  e.id_ = std::make_shared<const Identity>();
  return e;
}

Error Error::Wrap(std::string_view msg, const Error& cause) {
  Error e(std::string(msg) + ": " + cause.text_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WithText(std::string text) const {
  Error e = *this;
  e.text_ = std::move(text);
  return e;
}

bool Error::Is(const Error& target) const {
  // An error without an identity matches nothing; without this test two plain errors would compare
  // equal by their null ids.
  if (!target.id_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == target.id_) return true;
  }
  return false;
}

const Error& ErrEOF() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::Sentinel("unexpected EOF");
  return e;
}

}  // namespace base
