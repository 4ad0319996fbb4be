#include "options/vantu_calls.h"

#include "base/panic.h"
#include "common/logs/logs.h"
#include "vantuclient/instance.h"

namespace options {

bool SendCmdMsg(uint64_t userID, const vantuclient::TextMap& msg) {
  try {
    return vantuclient::Client().CmdMsg(userID, msg);
  } catch (const base::Panic& p) {
    common::logs::Error("CmdMsg failed:", userID, " ", common::logs::Outside(p.what()));
    return false;
  }
}

std::string SendSLS(std::string_view table, const vantuclient::TextMap& record) {
  try {
    return vantuclient::Client().InsertSLS(table, record);
  } catch (const base::Panic& p) {
    common::logs::Error("InsertSLS failed:", table, " ", common::logs::Outside(p.what()));
    return "";
  }
}

}  // namespace options
