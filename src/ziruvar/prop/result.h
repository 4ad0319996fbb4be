// The prop server's answer to an item operation: its code, the error the code stands for, and
// the item amounts it carried; plus the results the client makes itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "base/error.h"

namespace ziruvar::prop {

// Item id to amount.
using ItemMap = std::map<int32_t, int64_t>;

struct Result {
  int8_t Code = 0;
  std::optional<base::Error> Err;
  ItemMap Data;

  // The operation was accepted: code 0 or 7, and no error.
  bool IsOK() const { return (Code == 0 || Code == 7) && !Err.has_value(); }
};

// The error a server code stands for: 1 "need try again", 2 "user not logined", 3 "invalid
// session", 4 "data overflow", 5 "user locked in room", 6 "invalid param", 8 "operated timeout";
// none for 0, 7 and every other code. Each is a sentinel, so callers can test it with Is.
std::optional<base::Error> CodeErr(int8_t code);

// "client has closed": the client has lost its connection (or none exists).
const base::Error& ErrClientClosed();
// "request timeout": no result came within the request time-out.
const base::Error& ErrTimeout();

// The shared result of code -1 and ErrClientClosed, given while the client is closed and to the
// calls that are waiting when the connection drops.
const Result& ClosedResult();

// A result of code -1 made by the client (a frame that could not be queued, a time-out).
Result LocalFailure(base::Error err);

}  // namespace ziruvar::prop
