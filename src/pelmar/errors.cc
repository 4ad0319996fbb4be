#include "pelmar/errors.h"

#include "pelmar/transport.h"

namespace pelmar {
namespace {

const base::Error& ServiceErrorKind() {
  static const base::Error e = base::Error::Sentinel("service error");
  return e;
}

}  // namespace

const base::Error& ErrShutdown() {
  static const base::Error e = base::Error::Sentinel("connection is shut down");
  return e;
}

const base::Error& ErrClientRequestTimeout() {
  static const base::Error e = base::Error::Sentinel("client request timeout");
  return e;
}

const base::Error& ErrServiceListEmpty() {
  static const base::Error e = base::Error::Sentinel("service list is empty");
  return e;
}

const base::Error& ErrFrameTooLarge() {
  static const base::Error e =
      base::Error::Sentinel("message length exceeds the maximum frame size");
  return e;
}

const base::Error& ErrTemporary() {
  static const base::Error e = base::Error::Sentinel("temporary failure");
  return e;
}

base::Error ServiceError(std::string text) { return ServiceErrorKind().WithText(std::move(text)); }

bool IsServiceError(const base::Error& err) { return err.Is(ServiceErrorKind()); }

}  // namespace pelmar
