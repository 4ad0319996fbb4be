// The Vantu calls the confirmation side makes for notices and log records. A failed call is
// logged and the step goes on: a delivered order is never held up because a notice or a log
// record could not be sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vantuclient/apis.h"

namespace options {

// CmdMsg of the process-wide Vantu client (ProcessDeps().vantu) to the user's game client: true
// when the service answered "ok". A call that raises is logged ("CmdMsg failed:", the user, the
// error) and gives false.
bool SendCmdMsg(uint64_t userID, const vantuclient::TextMap& msg);

// InsertSLS of one record under the table: the service's reply text. A call that raises is
// logged ("InsertSLS failed:", the table, the error) and gives "".
std::string SendSLS(std::string_view table, const vantuclient::TextMap& record);

}  // namespace options
