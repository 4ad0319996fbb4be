#include "options/vantu_calls.h"

#include "base/panic.h"
#include "common/logs/logs.h"
#include "options/confirm_deps.h"

namespace options {

bool SendCmdMsg(uint64_t userID, const vantuclient::TextMap& msg) {
  try {
    return ProcessDeps().vantu().CmdMsg(userID, msg);
  } catch (const base::Panic& p) {
    common::logs::Error("CmdMsg failed:", userID, " ", common::logs::Outside(p.what()));
    return false;
  }
}

std::string SendSLS(std::string_view table, const vantuclient::TextMap& record) {
  try {
    return ProcessDeps().vantu().InsertSLS(table, record);
  } catch (const base::Panic& p) {
    common::logs::Error("InsertSLS failed:", table, " ", common::logs::Outside(p.what()));
    return "";
  }
}

}  // namespace options
