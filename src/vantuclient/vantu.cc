#include "vantuclient/vantu.h"

#include "base/json.h"
#include "base/sprintf.h"
#include "common/utils/utils.h"
#include "platform/http/url.h"

namespace vantuclient {
namespace {

// std::string has no implicit conversion from a string_view, so the copy is spelled out here. The
// copy also frees the call from the lifetime of the caller's buffer.
std::string S(std::string_view s) { return std::string(s); }

// An empty vector stands for "no optional arguments given", which is what the {} defaults in the
// header produce. The vector is taken by value so that callers can move theirs in without copying
// the elements.
template <class T>
Variadic<T> Rest(std::vector<T> items) {
  return Variadic<T>{std::move(items)};
}

}  // namespace

std::string EncodeNoticeForm(const TextMap& msg) {
  return platform::http::EncodeForm(msg);
}

// The table pointer stays, so the object can be used again at once. Clearing LastOpDataRet matters
// because a failed OpData does not clear it.
VANTU& VANTU::Reset() {
  client_info_.clear();
  Msg.clear();
  LastOpDataRet.clear();
  return *this;
}

// Replaces any earlier client info instead of adding to it; 7, 12 and 3 give "|7|12|3". The value
// is sent with each later OpDataX until it is set again or Reset is called.
VANTU& VANTU::SetClientInfo(int64_t app_id, int64_t channel_id, int64_t region) {
  client_info_ = base::Sprintf("|%d|%d|%d", app_id, channel_id, region);
  return *this;
}

// The comparison is exact and case-sensitive, so "OK" or an empty reply counts as failure. Msg is
// overwritten on success too and then reads "ok".
bool VANTU::StatusOk(std::string reply) {
  Msg = std::move(reply);
  return Msg == "ok";
}

// The text is returned whatever the code is: (3, "busy") gives {"busy", false} and leaves "busy"
// in Msg.
std::pair<std::string, bool> VANTU::CodeText(std::tuple<int64_t, std::string> reply) {
  auto& [code, text] = reply;
  // This copy must come before the move below, as both use the same string and a moved-from text
  // would leave Msg with unspecified content.
  Msg = text;
  return {std::move(text), code == 0};
}

std::string VANTU::Test(std::string_view text) { return api_->Test(S(text)); }

// Msg is not touched by the record look-ups, so a failed decode shows only in the zero fields of
// the returned User.
User VANTU::UserInfo(const Player& player) { return DecodeUser(api_->UserInfo(player)); }

User VANTU::UserInfoNoLoginData(const Player& player) {
  return DecodeUser(api_->UserInfoNoLoginData(player));
}

User VANTU::UserInfoWithoutCache(uint64_t user_id) {
  return DecodeUser(api_->UserInfoWithoutCache(user_id));
}

std::tuple<std::string, std::string> VANTU::UserToken(uint64_t user_id) {
  return api_->UserToken(user_id);
}

bool VANTU::SetUserInfo(const Player& player, const ValueMap& info) {
  // No status arrives on this path, so Msg keeps its earlier text and need not be "ok" although
  // the result is true.
  if (info.empty()) return true;
  return StatusOk(api_->SetUserInfo(player, info));
}

bool VANTU::SetUserApp(const Player& player, int64_t app_id, int64_t channel_id) {
  return StatusOk(api_->SetUserApp(player, app_id, channel_id));
}

bool VANTU::SetDevicecode(const Player& player, std::string_view device_code) {
  return StatusOk(api_->SetDevicecode(player, S(device_code)));
}

bool VANTU::SetUserTireTime(const Player& player, int64_t tire_time) {
  return StatusOk(api_->SetUserTireTime(player, tire_time));
}

// Both passwords have the same type, so swapping them would still compile; the old one goes first
// here and in the table call.
bool VANTU::PasswordByOld(const Player& player, std::string_view old_password,
                          std::string_view new_password) {
  return StatusOk(api_->PasswordByOld(player, S(old_password), S(new_password)));
}

bool VANTU::Password(const Player& player, std::string_view password) {
  return StatusOk(api_->Password(player, S(password)));
}

bool VANTU::SecondPasswordByOld(const Player& player, std::string_view old_password,
                                std::string_view new_password) {
  return StatusOk(api_->SecondPasswordByOld(player, S(old_password), S(new_password)));
}

bool VANTU::SecondPassword(const Player& player, std::string_view password) {
  return StatusOk(api_->SecondPassword(player, S(password)));
}

// The number is handed on uninterpreted and Msg is not set.
int64_t VANTU::IsRegistered(std::string_view user_name, int64_t user_from) {
  return api_->IsRegistered(S(user_name), user_from);
}

bool VANTU::Username(const Player& player, std::string_view user_name) {
  return StatusOk(api_->Username(player, S(user_name)));
}

RealauthResult VANTU::RealAuth(std::string_view idcard, std::string_view realname) {
  RealauthResult r;
  // Set before decoding, so that a reply without a status does not look like a status of 0.
  r.Status = -1;
  Msg = api_->RealAuth(S(idcard), S(realname));
  // Msg first holds the raw JSON and is replaced only when decoding fails. It is therefore never a
  // plain "ok" test here; callers judge the outcome by Status.
  if (base::Status st = base::DecodeJson(Msg, r); !st) Msg = st.error().Text();
  return r;
}

bool VANTU::Activate(const Player& player, const ValueMap& info) {
  return StatusOk(api_->Activate(player, info));
}

// As in the other deputy account methods that return a Status or Result, the error travels in the
// return value and Msg stays as it was.
base::Status VANTU::AddDeputyAccount(uint64_t user_id, std::string_view user_name,
                                     std::string_view password, std::vector<int64_t> user_from) {
  return api_->AddDeputyAccount(user_id, S(user_name), S(password), Rest(std::move(user_from)));
}

base::Status VANTU::DelDeputyAccount(uint64_t user_id, std::string_view user_name,
                                     std::vector<int64_t> user_from) {
  return api_->DelDeputyAccount(user_id, S(user_name), Rest(std::move(user_from)));
}

base::Status VANTU::ResetDeputyAccountPassword(std::string_view user_name,
                                               std::string_view password,
                                               std::vector<int64_t> user_from) {
  return api_->ResetDeputyAccountPassword(S(user_name), S(password), Rest(std::move(user_from)));
}

std::vector<std::string> VANTU::GetDeputyAccounts(uint64_t user_id,
                                                  std::vector<int64_t> user_from) {
  return api_->GetDeputyAccounts(user_id, Rest(std::move(user_from)));
}

base::Result<std::tuple<uint64_t, std::string, std::string, int64_t>>
VANTU::GetUsernameByDeputyAccount(std::string_view user_name, std::string_view password,
                                  std::vector<int64_t> user_from) {
  return api_->GetUsernameByDeputyAccount(S(user_name), S(password), Rest(std::move(user_from)));
}

base::Result<std::tuple<uint64_t, std::string, int64_t>> VANTU::GetUserIDByDeputyAccount(
    std::string_view user_name, std::vector<int64_t> user_from) {
  return api_->GetUserIDByDeputyAccount(S(user_name), Rest(std::move(user_from)));
}

base::Status VANTU::CleanPhone(uint64_t user_id, std::string_view phone,
                               std::vector<int64_t> user_from) {
  return api_->CleanPhone(user_id, S(phone), Rest(std::move(user_from)));
}

// Returns the code and text as they came. Unlike the methods that go through CodeText, it neither
// tests the code nor copies the text to Msg.
std::tuple<int64_t, std::string> VANTU::Register(const ValueMap& info) {
  return api_->Register(info);
}

std::tuple<int64_t, std::string> VANTU::RegisterGuest(const ValueMap& info) {
  return api_->RegisterGuest(info);
}

base::Status VANTU::AddUserRelation(uint64_t user_id, uint64_t friend_id,
                                    std::vector<std::string> events) {
  return api_->AddUserRelation(user_id, friend_id, Rest(std::move(events)));
}

std::tuple<ThridpardyLoginData, std::string> VANTU::ThirdpartyLogin(const TextMap& info) {
  return api_->ThirdpartyLogin(info);
}

std::optional<User> VANTU::GuestLogin(std::string_view user_name, std::string_view device_code,
                                      int64_t user_from) {
  // The JSON comes first and the status second in this reply; both are used as text, so take care
  // to keep the order.
  auto [json, status] = api_->GuestLogin(S(user_name), S(device_code), user_from);
  Msg = std::move(status);
  // The status is tested before the JSON is decoded, so a refused login never yields a record.
  if (Msg != "ok") return std::nullopt;
  User u = DecodeUser(json);
  // A record that does not decode has ID 0 and is caught here as well. In this case the result is
  // absent while Msg still reads "ok", which tells it apart from a refusal by status.
  if (u.ID == 0) return std::nullopt;
  return u;
}

std::map<int64_t, int64_t> VANTU::GetProp(const Player& player,
                                          const std::vector<int64_t>& data_ids) {
  return api_->GetProp(player, data_ids);
}

std::optional<std::map<int64_t, int64_t>> VANTU::GetEffortEx(const Player& player,
                                                             const std::vector<int64_t>& data_ids,
                                                             bool daily) {
  auto [status, data] = api_->GetEffortEx(player, data_ids, daily);
  // The explicit move is needed because data is a structured binding, which a return would
  // otherwise copy into the optional.
  if (status == "ok") return std::move(data);
  Msg = std::move(status);
  return std::nullopt;
}

// The positions in ext_arg have fixed meanings, and values after the third are ignored. For
// example, {1, 500} requires login, sets the action data id to 500 and leaves allow_deduction at
// 0.
bool VANTU::OpData(std::string_view op_type, const Player& player,
                   const std::map<int64_t, int64_t>& data, std::vector<int64_t> ext_arg) {
  bool must_login = true;
  int64_t action_data_id = 0;
  int64_t allow_deduction = 0;
  if (!ext_arg.empty()) {
    // Only 1 keeps the login requirement; a first value of 0, 2 or anything else turns it off. To
    // pass an action data id and still require login, the leading 1 must be given.
    must_login = ext_arg[0] == 1;
    if (ext_arg.size() > 1) action_data_id = ext_arg[1];
    if (ext_arg.size() > 2) allow_deduction = ext_arg[2];
  }
  auto [status, ret] =
      api_->OpData(S(op_type), player, data, must_login, action_data_id, allow_deduction);
  // Only one of the two members changes per call. Success leaves Msg as it was, and failure leaves
  // LastOpDataRet with the data of an earlier success, so read that map only after a true result.
  if (status == "ok") {
    LastOpDataRet = std::move(ret);
    return true;
  }
  Msg = std::move(status);
  return false;
}

// Differs from OpData in how ext_arg is read: the values are flags to combine, not positional
// settings. With none given, options is 0, whereas OpData then falls back to requiring login.
bool VANTU::OpDataX(std::string_view op_type, const Player& player,
                    const std::map<int64_t, int64_t>& data, const std::vector<std::string>& ext,
                    std::vector<int64_t> ext_arg) {
  int64_t options = 0;
  // {1, 4} gives 5, and {1, 2, 4, 8} gives 7 because the fourth value is not read. The order of
  // the first three makes no difference.
  for (size_t i = 0; i < ext_arg.size() && i < 3; ++i) options |= ext_arg[i];
  // client_info_ is empty unless SetClientInfo was called since construction or the last Reset.
  auto [status, ret] = api_->OpDataX(client_info_, S(op_type), player, data, options, ext);
  if (status == "ok") {
    LastOpDataRet = std::move(ret);
    return true;
  }
  Msg = std::move(status);
  return false;
}

std::string VANTU::InsertSLS(std::string_view table, const TextMap& data) {
  return api_->InsertSLS(S(table), data);
}

std::string VANTU::WriteKafka(std::string_view topic, std::string_view value,
                              std::vector<int64_t> timestamps) {
  return api_->WriteKafka(S(topic), S(value), Rest(std::move(timestamps)));
}

bool VANTU::SmsCaptcha(std::string_view phone, std::string_view code) {
  ValueMap reply = api_->SmsCaptcha(S(phone), S(code));
  // Msg is left unchanged on this path, so it does not explain the false result.
  if (reply.size() != 2) return false;
  if (auto it = reply.find("success"); it != reply.end()) {
    // The pointer is null when the value is not a boolean, so a text such as "true" does not count
    // as success.
    const bool* b = it->second.AsBool();
    if (b != nullptr && *b) return true;
  }
  if (auto it = reply.find("msg"); it != reply.end()) {
    // A "msg" of another type is skipped and Msg keeps its earlier text.
    if (const std::string* s = it->second.AsString()) Msg = *s;
  }
  return false;
}

std::string VANTU::HasBadWord(std::string_view text) { return api_->HasBadWord(S(text)); }

std::string VANTU::RemoveBadWord(std::string_view text) { return api_->RemoveBadWord(S(text)); }

std::pair<std::string, bool> VANTU::LoadGiftData() { return CodeText(api_->LoadGiftData()); }

// Does not use StatusValue because that would hand back the key even on failure; here any key that
// came with a status other than "ok" is dropped.
std::pair<std::string, bool> VANTU::LockUser(uint64_t user_id, std::vector<int64_t> lock_timeout) {
  auto [key, status] = api_->LockUser(user_id, Rest(std::move(lock_timeout)));
  Msg = std::move(status);
  if (Msg == "ok") return {std::move(key), true};
  return {"", false};
}

// The key is passed through as given; whether it fits the lock is decided by the answer, not here.
bool VANTU::UnlockUser(uint64_t user_id, std::string_view key) {
  return StatusOk(api_->UnlockUser(user_id, S(key)));
}

base::Result<double> VANTU::SAFPhone(std::string_view phone, std::vector<bool> only_db) {
  return api_->SAFPhone(S(phone), Rest(std::move(only_db)));
}

// The table already answers with a bool, so no status text exists and Msg gives no reason for a
// false.
bool VANTU::RemoveSAFPhone(std::string_view phone) { return api_->RemoveSAFPhone(S(phone)); }

base::Result<std::tuple<int64_t, double>> VANTU::RiskLevelPhone(std::string_view phone) {
  return api_->RiskLevelPhone(S(phone));
}

base::Status VANTU::ProcessRiskPhoneUser(uint64_t user_id, std::string_view phone) {
  return api_->ProcessRiskPhoneUser(user_id, S(phone));
}

// The score bounds, times and paging values go through in the order given, without being compared
// or adjusted here.
base::Result<std::tuple<std::vector<TextMap>, int64_t>> VANTU::QueryDangerPhone(
    double min_score, double max_score, std::string_view start_time, std::string_view end_time,
    int64_t offset, int64_t count, std::vector<int64_t> states) {
  return api_->QueryDangerPhone(min_score, max_score, S(start_time), S(end_time), offset, count,
                                Rest(std::move(states)));
}

base::Status VANTU::ProcessDangerPhone(uint64_t user_id, int8_t state) {
  return api_->ProcessDangerPhone(user_id, state);
}

std::pair<std::string, bool> VANTU::SystemServerInfo(std::vector<int64_t> ids) {
  return CodeText(api_->SystemServerInfo(Rest(std::move(ids))));
}

std::pair<std::string, bool> VANTU::SystemUserCount() { return CodeText(api_->SystemUserCount()); }

bool VANTU::InsertPromotionData(const ValueMap& data) {
  return StatusOk(api_->InsertPromotionData(data));
}

bool VANTU::UpdatePromotionData(uint64_t user_id, const ValueMap& data) {
  return StatusOk(api_->UpdatePromotionData(user_id, data));
}

// The returned value is handed on undecoded, and Msg is not set.
base::Value VANTU::Procedure(std::string_view name, std::vector<base::Value> args) {
  return api_->Procedure(S(name), Rest(std::move(args)));
}

std::pair<std::string, bool> VANTU::RoomShell(int64_t room_id, int64_t server_id,
                                              std::string_view command,
                                              std::vector<std::string> params) {
  return CodeText(api_->RoomShell(room_id, server_id, S(command), Rest(std::move(params))));
}

bool VANTU::Kick(uint64_t user_id, std::vector<bool> closure) {
  return StatusOk(api_->Kick(user_id, Rest(std::move(closure))));
}

bool VANTU::Dissolve(uint64_t user_id) { return StatusOk(api_->Dissolve(user_id)); }

bool VANTU::SysMsg(const TextMap& msg) { return StatusOk(api_->SysMsg(msg)); }

// The table entry takes one string, so the map is flattened first; SysMsg, in contrast, passes its
// map as it is.
bool VANTU::CmdMsg(const Player& player, const TextMap& msg) {
  return StatusOk(api_->CmdMsg(player, EncodeNoticeForm(msg)));
}

std::pair<std::string, bool> VANTU::LuaCMD(const TextMap& cmd) {
  return CodeText(api_->LuaCMD(cmd));
}

std::pair<std::string, bool> VANTU::MLuaCMD(const std::map<std::string, TextMap>& cmds) {
  return CodeText(api_->MLuaCMD(cmds));
}

// There is no answer to reduce, so Msg keeps the text of the previous call.
void VANTU::Maintain(bool in_maintenance, std::string_view message) {
  api_->Maintain(in_maintenance, S(message));
}

std::tuple<bool, std::chrono::nanoseconds> VANTU::PingIP(std::string_view host,
                                                         std::vector<int64_t> timeouts) {
  return api_->PingIP(S(host), Rest(std::move(timeouts)));
}

// Content and key are wrapped as Bytes with their full length, so embedded zero bytes are kept.
// Errors come back in the Result and Msg is not used, unlike in AesEncryptStr.
base::Result<std::string> VANTU::AesEncrypt(std::string_view content, std::string_view key) {
  auto r = api_->AesEncrypt(Bytes{S(content)}, Bytes{S(key)});
  // The error is wrapped anew because the table's result carries Bytes while this method's carries
  // a string.
  if (!r) return base::Fail(r.error());
  return std::move(r->data);
}

base::Result<std::string> VANTU::AesDecrypt(std::string_view cipher_text, std::string_view key) {
  auto r = api_->AesDecrypt(Bytes{S(cipher_text)}, Bytes{S(key)});
  if (!r) return base::Fail(r.error());
  return std::move(r->data);
}

// The reply has the value first and the status second, while StatusValue takes the status first.
// Both are strings here, so a mix-up would compile.
std::pair<std::string, bool> VANTU::AesEncryptStr(std::string_view content, std::string_view key) {
  auto [value, status] = api_->AesEncryptStr(S(content), S(key));
  return StatusValue(std::move(status), std::move(value));
}

std::pair<std::string, bool> VANTU::AesDecryptStr(std::string_view cipher_text,
                                                  std::string_view key) {
  auto [value, status] = api_->AesDecryptStr(S(cipher_text), S(key));
  return StatusValue(std::move(status), std::move(value));
}

// Here the status comes first in the reply, the reverse of AesEncryptStr; the order differs
// between the table's functions and must be checked for each.
std::pair<std::vector<int64_t>, bool> VANTU::GetClubOnlineUsers(int64_t club_id) {
  auto [status, users] = api_->GetClubOnlineUsers(club_id);
  return StatusValue(std::move(status), std::move(users));
}

std::pair<std::map<int64_t, std::map<std::string, int64_t>>, bool>
VANTU::GetClubOnlineUserWithLogoutTime(int64_t club_id) {
  auto [status, users] = api_->GetClubOnlineUserWithLogoutTime(club_id);
  return StatusValue(std::move(status), std::move(users));
}

std::pair<std::vector<int64_t>, bool> VANTU::GetGameMatchData(const Player& player,
                                                              std::string_view game) {
  auto [status, data] = api_->GetGameMatchData(player, S(game));
  return StatusValue(std::move(status), std::move(data));
}

bool VANTU::SetGameMatchData(const Player& player, std::string_view game, int64_t data_id,
                             int64_t value) {
  return StatusOk(api_->SetGameMatchData(player, S(game), data_id, value));
}

std::pair<TextMap, bool> VANTU::GetUserGameData(uint64_t user_id, std::string_view game) {
  auto [status, data] = api_->GetUserGameData(user_id, S(game));
  return StatusValue(std::move(status), std::move(data));
}

// Test the bool before using the score: a real score of 0 gives {0, true}, while a failed call may
// carry 0 as well.
std::pair<int64_t, bool> VANTU::GetUserGameScore(uint64_t user_id, std::string_view game) {
  auto [score, status] = api_->GetUserGameScore(user_id, S(game));
  return StatusValue(std::move(status), score);
}

std::pair<std::vector<TextMap>, bool> VANTU::ScoreRanking(std::string_view game, int64_t limit) {
  auto [ranking, status] = api_->ScoreRanking(S(game), limit);
  return StatusValue(std::move(status), std::move(ranking));
}

bool VANTU::ImportUserScore(std::string_view table, int64_t limit,
                            std::vector<std::string> suffixes) {
  return StatusOk(api_->ImportUserScore(S(table), limit, Rest(std::move(suffixes))));
}

bool VANTU::ImportUserHonor(std::string_view table) {
  return StatusOk(api_->ImportUserHonor(S(table)));
}

std::pair<std::map<int64_t, std::string>, bool> VANTU::GetPkgGameNames(int64_t product_id,
                                                                       int64_t app_id,
                                                                       int64_t channel_id,
                                                                       std::string_view version) {
  auto [status, names] = api_->GetPkgGameNames(product_id, app_id, channel_id, S(version));
  return StatusValue(std::move(status), std::move(names));
}

std::string VANTU::IPInfoJSON(std::string_view ip) { return api_->IPInfoJSON(S(ip)); }

// The type is written with its namespace because the method of the same name hides it inside the
// class. The JSON is the same text that IPInfoJSON returns.
vantuclient::IPInfo VANTU::IPInfo(std::string_view ip) {
  vantuclient::IPInfo info;
  common::utils::JsonDecode(api_->IPInfoJSON(S(ip)), info);
  return info;
}

}  // namespace vantuclient
