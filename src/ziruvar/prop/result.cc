/*
 * Maps result codes to errors and makes the results that do not come from the server. The errors
 * and the closed result are function-local statics, built once on first use even when several
 * threads ask together, and handed out as shared references.
 */
#include "ziruvar/prop/result.h"

#include <array>

#include "base/no_destructor.h"

namespace ziruvar::prop {
namespace {

// Indexed by the codes 1 to 8; code 7 counts as success and has none.
using CodeTable = std::array<std::optional<base::Error>, 9>;

// The position of a slot is its code, so the order must stay: index 4 is "data overflow".
const CodeTable& codeErrors() {
  static base::NoDestructor<CodeTable> table(CodeTable{
      std::nullopt,
      base::Error::Sentinel("need try again"),
      base::Error::Sentinel("user not logined"),
      base::Error::Sentinel("invalid session"),
      base::Error::Sentinel("data overflow"),
      base::Error::Sentinel("user locked in room"),
      base::Error::Sentinel("invalid param"),
      std::nullopt,
      base::Error::Sentinel("operated timeout"),
  });
  return *table;
}

}  // namespace

std::optional<base::Error> CodeErr(int8_t code) {
  // Code 9, for example, has no error here, yet its result is still not OK, because IsOK tests the
  // code as well.
  if (code < 0 || static_cast<size_t>(code) >= codeErrors().size()) return std::nullopt;
  return codeErrors()[static_cast<size_t>(code)];
}

const base::Error& ErrClientClosed() {
  static base::NoDestructor<base::Error> e(base::Error::Sentinel("client has closed"));
  return *e;
}

const base::Error& ErrTimeout() {
  static base::NoDestructor<base::Error> e(base::Error::Sentinel("request timeout"));
  return *e;
}

const Result& ClosedResult() {
  static base::NoDestructor<Result> r(Result{.Code = -1, .Err = ErrClientClosed(), .Data = {}});
  return *r;
}

Result LocalFailure(base::Error err) {
  return Result{.Code = -1, .Err = std::move(err), .Data = {}};
}

}  // namespace ziruvar::prop
