// The call wrapper of the Vantu operations: one method per remote operation that turns the
// service's status texts and JSON texts into results callers test. A wrapper is cheap; take one
// per use (Client()), as it keeps the status text of its last call in Msg.
//
// Patterns: a status method gives true exactly when the service answered "ok" and keeps the
// answer in Msg; a code-and-text method gives the text and true exactly when the code is 0,
// keeping the text in Msg; a status-and-value method gives the value (also when the status is not
// "ok") and whether the status is "ok", keeping the status in Msg; a record method decodes the
// JSON answer into a new record (zero fields when it does not decode). A call error is raised as
// base::Panic, except by the methods that give a base::Status or base::Result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vantuclient/apis.h"
#include "vantuclient/records.h"

namespace vantuclient {

// The form encoding of a notice: keys in ascending byte order, "key=value" pairs joined by "&",
// each escaped as a form component ("" for an empty map).
std::string EncodeNoticeForm(const TextMap& msg);

class VANTU {
 public:
  // Bound to the table, which must outlive the wrapper.
  explicit VANTU(const VantuAPIs* api) : api_(api) {}

  // The status or message text the last call left (see the patterns above).
  std::string Msg;
  // The data a successful OpData or OpDataX left.
  std::map<int64_t, DataValue> LastOpDataRet;

  // Empties the client info, Msg and LastOpDataRet.
  VANTU& Reset();
  // Sets the client info to "|<app>|<channel>|<region>"; only OpDataX sends it.
  VANTU& SetClientInfo(int64_t app_id, int64_t channel_id, int64_t region);
  const std::string& ClientInfo() const { return client_info_; }

  // --- players ---
  std::string Test(std::string_view text);
  User UserInfo(const Player& player);
  // The player without login data; ID 0 when there is no such player.
  User UserInfoNoLoginData(const Player& player);
  User UserInfoWithoutCache(uint64_t user_id);
  std::tuple<std::string, std::string> UserToken(uint64_t user_id);
  // An empty map gives true without a call.
  bool SetUserInfo(const Player& player, const ValueMap& info);
  bool SetUserApp(const Player& player, int64_t app_id, int64_t channel_id);
  bool SetDevicecode(const Player& player, std::string_view device_code);
  bool SetUserTireTime(const Player& player, int64_t tire_time);
  bool PasswordByOld(const Player& player, std::string_view old_password,
                     std::string_view new_password);
  bool Password(const Player& player, std::string_view password);
  bool SecondPasswordByOld(const Player& player, std::string_view old_password,
                           std::string_view new_password);
  bool SecondPassword(const Player& player, std::string_view password);
  int64_t IsRegistered(std::string_view user_name, int64_t user_from);
  bool Username(const Player& player, std::string_view user_name);
  // Status -1 unless the answer says otherwise; Msg takes the answer, or the decoder's error.
  RealauthResult RealAuth(std::string_view idcard, std::string_view realname);
  bool Activate(const Player& player, const ValueMap& info);

  // --- deputy accounts (errors returned) ---
  base::Status AddDeputyAccount(uint64_t user_id, std::string_view user_name,
                                std::string_view password, std::vector<int64_t> user_from = {});
  base::Status DelDeputyAccount(uint64_t user_id, std::string_view user_name,
                                std::vector<int64_t> user_from = {});
  base::Status ResetDeputyAccountPassword(std::string_view user_name, std::string_view password,
                                          std::vector<int64_t> user_from = {});
  std::vector<std::string> GetDeputyAccounts(uint64_t user_id, std::vector<int64_t> user_from = {});
  base::Result<std::tuple<uint64_t, std::string, std::string, int64_t>> GetUsernameByDeputyAccount(
      std::string_view user_name, std::string_view password, std::vector<int64_t> user_from = {});
  base::Result<std::tuple<uint64_t, std::string, int64_t>> GetUserIDByDeputyAccount(
      std::string_view user_name, std::vector<int64_t> user_from = {});
  base::Status CleanPhone(uint64_t user_id, std::string_view phone,
                          std::vector<int64_t> user_from = {});

  // --- registration and login ---
  std::tuple<int64_t, std::string> Register(const ValueMap& info);
  std::tuple<int64_t, std::string> RegisterGuest(const ValueMap& info);
  base::Status AddUserRelation(uint64_t user_id, uint64_t friend_id,
                               std::vector<std::string> events = {});
  std::tuple<ThridpardyLoginData, std::string> ThirdpartyLogin(const TextMap& info);
  // Absent unless the status is "ok" and the record names a player; Msg takes the status.
  std::optional<User> GuestLogin(std::string_view user_name, std::string_view device_code,
                                 int64_t user_from);

  // --- player data ---
  std::map<int64_t, int64_t> GetProp(const Player& player, const std::vector<int64_t>& data_ids);
  // The map with status "ok" (Msg untouched); otherwise absent with the status in Msg.
  std::optional<std::map<int64_t, int64_t>> GetEffortEx(const Player& player,
                                                        const std::vector<int64_t>& data_ids,
                                                        bool daily);
  // ext_arg: must be logged in (1 = yes; none given: yes), action data id, allow deduction in
  // game. True with status "ok" (LastOpDataRet takes the data); else false with Msg the status.
  bool OpData(std::string_view op_type, const Player& player,
              const std::map<int64_t, int64_t>& data, std::vector<int64_t> ext_arg = {});
  // Options are the bitwise OR of the first three ext_arg values; the client info travels in
  // the request prefix. Result as OpData.
  bool OpDataX(std::string_view op_type, const Player& player,
               const std::map<int64_t, int64_t>& data, const std::vector<std::string>& ext,
               std::vector<int64_t> ext_arg = {});

  // --- log service, messages, words ---
  // The service's answer, uninterpreted.
  std::string InsertSLS(std::string_view table, const TextMap& data);
  std::string WriteKafka(std::string_view topic, std::string_view value,
                         std::vector<int64_t> timestamps = {});
  // False at once unless the answer has exactly two entries; true when "success" is true;
  // otherwise false, Msg taking a text "msg".
  bool SmsCaptcha(std::string_view phone, std::string_view code);
  std::string HasBadWord(std::string_view text);
  std::string RemoveBadWord(std::string_view text);
  std::pair<std::string, bool> LoadGiftData();
  // The key and true with status "ok"; else "" and false. Msg takes the status.
  std::pair<std::string, bool> LockUser(uint64_t user_id, std::vector<int64_t> lock_timeout = {});
  bool UnlockUser(uint64_t user_id, std::string_view key);

  // --- phone risk (errors returned) ---
  base::Result<double> SAFPhone(std::string_view phone, std::vector<bool> only_db = {});
  bool RemoveSAFPhone(std::string_view phone);
  base::Result<std::tuple<int64_t, double>> RiskLevelPhone(std::string_view phone);
  base::Status ProcessRiskPhoneUser(uint64_t user_id, std::string_view phone);
  base::Result<std::tuple<std::vector<TextMap>, int64_t>> QueryDangerPhone(
      double min_score, double max_score, std::string_view start_time, std::string_view end_time,
      int64_t offset, int64_t count, std::vector<int64_t> states = {});
  base::Status ProcessDangerPhone(uint64_t user_id, int8_t state);

  // --- system, promotion, rooms ---
  std::pair<std::string, bool> SystemServerInfo(std::vector<int64_t> ids = {});
  std::pair<std::string, bool> SystemUserCount();
  bool InsertPromotionData(const ValueMap& data);
  // Promotion totals of a player ("@+key" adds); true exactly when the answer is "ok".
  bool UpdatePromotionData(uint64_t user_id, const ValueMap& data);
  base::Value Procedure(std::string_view name, std::vector<base::Value> args = {});
  std::pair<std::string, bool> RoomShell(int64_t room_id, int64_t server_id,
                                         std::string_view command,
                                         std::vector<std::string> params = {});
  bool Kick(uint64_t user_id, std::vector<bool> closure = {});
  bool Dissolve(uint64_t user_id);
  bool SysMsg(const TextMap& msg);
  // A notice to the player's game client, sent form-encoded; true exactly when the answer is
  // "ok", which stays in Msg.
  bool CmdMsg(const Player& player, const TextMap& msg);
  std::pair<std::string, bool> LuaCMD(const TextMap& cmd);
  std::pair<std::string, bool> MLuaCMD(const std::map<std::string, TextMap>& cmds);
  void Maintain(bool in_maintenance, std::string_view message);
  std::tuple<bool, std::chrono::nanoseconds> PingIP(std::string_view host,
                                                    std::vector<int64_t> timeouts = {});

  // --- cipher ---
  base::Result<std::string> AesEncrypt(std::string_view content, std::string_view key);
  base::Result<std::string> AesDecrypt(std::string_view cipher_text, std::string_view key);
  std::pair<std::string, bool> AesEncryptStr(std::string_view content, std::string_view key);
  std::pair<std::string, bool> AesDecryptStr(std::string_view cipher_text, std::string_view key);

  // --- clubs and games ---
  std::pair<std::vector<int64_t>, bool> GetClubOnlineUsers(int64_t club_id);
  std::pair<std::map<int64_t, std::map<std::string, int64_t>>, bool>
  GetClubOnlineUserWithLogoutTime(int64_t club_id);
  std::pair<std::vector<int64_t>, bool> GetGameMatchData(const Player& player,
                                                         std::string_view game);
  bool SetGameMatchData(const Player& player, std::string_view game, int64_t data_id,
                        int64_t value);
  std::pair<TextMap, bool> GetUserGameData(uint64_t user_id, std::string_view game);
  std::pair<int64_t, bool> GetUserGameScore(uint64_t user_id, std::string_view game);
  std::pair<std::vector<TextMap>, bool> ScoreRanking(std::string_view game, int64_t limit);
  bool ImportUserScore(std::string_view table, int64_t limit,
                       std::vector<std::string> suffixes = {});
  bool ImportUserHonor(std::string_view table);
  std::pair<std::map<int64_t, std::string>, bool> GetPkgGameNames(int64_t product_id,
                                                                  int64_t app_id,
                                                                  int64_t channel_id,
                                                                  std::string_view version);

  // --- IP look-up ---
  std::string IPInfoJSON(std::string_view ip);
  // IPInfoJSON decoded into a new record.
  vantuclient::IPInfo IPInfo(std::string_view ip);

 private:
  bool StatusOk(std::string reply);
  std::pair<std::string, bool> CodeText(std::tuple<int64_t, std::string> reply);
  template <class T>
  std::pair<T, bool> StatusValue(std::string status, T value) {
    Msg = std::move(status);
    return {std::move(value), Msg == "ok"};
  }

  const VantuAPIs* api_;
  std::string client_info_;
};

}  // namespace vantuclient
