// The Vantu service's 76 remote operations as one table of functions, each bound to the remote
// operation of its own name on an Hprose client. A bound function sends its arguments in order
// and decodes the answer into its result types. An operation whose result ends in an error
// gives the call's error back (base::Status / base::Result); every other one raises the call's
// error as base::Panic with the error's text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "platform/hprose/client.h"
#include "platform/hprose/value.h"
#include "vantuclient/records.h"

namespace vantuclient {

// A player as the service takes it: an integer user id or a login token text, each sent with
// its own type.
class Player {
 public:
  // std::integral also admits bool, so the constraint shuts it out and a flag passed by mistake
  // fails to compile instead of travelling as a user id. A literal 0 lands here too, since int
  // matches exactly while const char* would need a conversion.
  template <std::integral T>
  requires(!std::same_as<T, bool>) Player(T id) : value_(id) {}
  // Left implicit, like the other constructors, so a call can pass its id or token directly where
  // a Player is expected.
  Player(std::string token) : value_(std::move(token)) {}
  Player(std::string_view token) : value_(token) {}
  // Needed for string literals: without it, std::string and std::string_view would match a const
  // char* equally well and the call would be ambiguous.
  Player(const char* token) : value_(token) {}

  // ToHprose recognises a Player by this member's name and copies the value it returns, so
  // renaming it breaks the conversion of player arguments.
  const platform::hprose::Value& value() const { return value_; }

 private:
  // The wire type is settled at construction: Player(12) holds an integer and Player("12") a text,
  // and nothing here converts one into the other later.
  platform::hprose::Value value_;
};

// A final argument list that travels as further separate arguments (none when empty).
template <class T>
struct Variadic {
  // With items {1, 2}, DelDeputyAccount(7, "a", ...) sends four arguments: 7, "a", 1, 2. A plain
  // std::vector parameter, as in GetProp, travels as one list argument instead.
  std::vector<T> items;
};

using ValueMap = std::map<std::string, base::Value>;
using TextMap = std::map<std::string, std::string>;
using Bytes = platform::hprose::Bytes;

struct VantuAPIs {
  std::function<std::string(std::string)> Test;
  std::function<std::string(Player)> UserInfo;
  std::function<std::string(Player)> UserInfoNoLoginData;
  std::function<std::string(uint64_t)> UserInfoWithoutCache;
  std::function<std::tuple<std::string, std::string>(uint64_t)> UserToken;
  std::function<std::string(Player, ValueMap)> SetUserInfo;
  std::function<std::string(Player, int64_t, int64_t)> SetUserApp;
  std::function<std::string(Player, std::string)> SetDevicecode;
  std::function<std::string(Player, int64_t)> SetUserTireTime;
  std::function<std::string(Player, std::string, std::string)> PasswordByOld;
  std::function<std::string(Player, std::string)> Password;
  std::function<std::string(Player, std::string, std::string)> SecondPasswordByOld;
  std::function<std::string(Player, std::string)> SecondPassword;
  std::function<int64_t(std::string, int64_t)> IsRegistered;
  std::function<std::string(Player, std::string)> Username;
  std::function<std::string(std::string, std::string)> RealAuth;
  std::function<std::string(Player, ValueMap)> Activate;
  std::function<base::Status(uint64_t, std::string, std::string, Variadic<int64_t>)>
      AddDeputyAccount;
  std::function<base::Status(uint64_t, std::string, Variadic<int64_t>)> DelDeputyAccount;
  std::function<base::Status(std::string, std::string, Variadic<int64_t>)>
      ResetDeputyAccountPassword;
  std::function<std::vector<std::string>(uint64_t, Variadic<int64_t>)> GetDeputyAccounts;
  std::function<base::Result<std::tuple<uint64_t, std::string, std::string, int64_t>>(
      std::string, std::string, Variadic<int64_t>)>
      GetUsernameByDeputyAccount;
  std::function<base::Result<std::tuple<uint64_t, std::string, int64_t>>(std::string,
                                                                         Variadic<int64_t>)>
      GetUserIDByDeputyAccount;
  std::function<base::Status(uint64_t, std::string, Variadic<int64_t>)> CleanPhone;
  std::function<std::tuple<int64_t, std::string>(ValueMap)> Register;
  std::function<std::tuple<int64_t, std::string>(ValueMap)> RegisterGuest;
  std::function<base::Status(uint64_t, uint64_t, Variadic<std::string>)> AddUserRelation;
  std::function<std::tuple<ThridpardyLoginData, std::string>(TextMap)> ThirdpartyLogin;
  std::function<std::tuple<std::string, std::string>(std::string, std::string, int64_t)> GuestLogin;
  std::function<std::map<int64_t, int64_t>(Player, std::vector<int64_t>)> GetProp;
  std::function<std::tuple<std::string, std::map<int64_t, int64_t>>(Player, std::vector<int64_t>,
                                                                    bool)>
      GetEffortEx;
  std::function<std::tuple<std::string, std::map<int64_t, DataValue>>(
      std::string, Player, std::map<int64_t, int64_t>, bool, int64_t, int64_t)>
      OpData;
  // The first argument is the client-info text, which travels in the request prefix.
  std::function<std::tuple<std::string, std::map<int64_t, DataValue>>(
      std::string, std::string, Player, std::map<int64_t, int64_t>, int64_t,
      std::vector<std::string>)>
      OpDataX;
  std::function<std::string(std::string, const TextMap&)> InsertSLS;
  std::function<std::string(std::string, std::string, Variadic<int64_t>)> WriteKafka;
  std::function<ValueMap(std::string, std::string)> SmsCaptcha;
  std::function<std::string(std::string)> HasBadWord;
  std::function<std::string(std::string)> RemoveBadWord;
  std::function<std::tuple<int64_t, std::string>()> LoadGiftData;
  std::function<std::tuple<std::string, std::string>(uint64_t, Variadic<int64_t>)> LockUser;
  std::function<std::string(uint64_t, std::string)> UnlockUser;
  std::function<base::Result<double>(std::string, Variadic<bool>)> SAFPhone;
  std::function<bool(std::string)> RemoveSAFPhone;
  std::function<base::Result<std::tuple<int64_t, double>>(std::string)> RiskLevelPhone;
  std::function<base::Status(uint64_t, std::string)> ProcessRiskPhoneUser;
  std::function<base::Result<std::tuple<std::vector<TextMap>, int64_t>>(
      double, double, std::string, std::string, int64_t, int64_t, Variadic<int64_t>)>
      QueryDangerPhone;
  std::function<base::Status(uint64_t, int8_t)> ProcessDangerPhone;
  std::function<std::tuple<int64_t, std::string>(Variadic<int64_t>)> SystemServerInfo;
  std::function<std::tuple<int64_t, std::string>()> SystemUserCount;
  std::function<std::string(ValueMap)> InsertPromotionData;
  std::function<std::string(uint64_t, const ValueMap&)> UpdatePromotionData;
  std::function<base::Value(std::string, Variadic<base::Value>)> Procedure;
  std::function<std::tuple<int64_t, std::string>(int64_t, int64_t, std::string,
                                                 Variadic<std::string>)>
      RoomShell;
  std::function<std::string(uint64_t, Variadic<bool>)> Kick;
  std::function<std::string(uint64_t)> Dissolve;
  std::function<std::string(TextMap)> SysMsg;
  std::function<std::string(Player, std::string)> CmdMsg;
  std::function<std::tuple<int64_t, std::string>(TextMap)> LuaCMD;
  std::function<std::tuple<int64_t, std::string>(std::map<std::string, TextMap>)> MLuaCMD;
  std::function<void(bool, std::string)> Maintain;
  std::function<std::tuple<bool, std::chrono::nanoseconds>(std::string, Variadic<int64_t>)> PingIP;
  std::function<base::Result<Bytes>(Bytes, Bytes)> AesEncrypt;
  std::function<base::Result<Bytes>(Bytes, Bytes)> AesDecrypt;
  std::function<std::tuple<std::string, std::string>(std::string, std::string)> AesEncryptStr;
  std::function<std::tuple<std::string, std::string>(std::string, std::string)> AesDecryptStr;
  std::function<std::tuple<std::string, std::vector<int64_t>>(int64_t)> GetClubOnlineUsers;
  std::function<std::tuple<std::string, std::map<int64_t, std::map<std::string, int64_t>>>(int64_t)>
      GetClubOnlineUserWithLogoutTime;
  std::function<std::tuple<std::string, std::vector<int64_t>>(Player, std::string)>
      GetGameMatchData;
  std::function<std::string(Player, std::string, int64_t, int64_t)> SetGameMatchData;
  std::function<std::tuple<std::string, TextMap>(uint64_t, std::string)> GetUserGameData;
  std::function<std::tuple<int64_t, std::string>(uint64_t, std::string)> GetUserGameScore;
  std::function<std::tuple<std::vector<TextMap>, std::string>(std::string, int64_t)> ScoreRanking;
  std::function<std::string(std::string, int64_t, Variadic<std::string>)> ImportUserScore;
  std::function<std::string(std::string)> ImportUserHonor;
  std::function<std::tuple<std::string, std::map<int64_t, std::string>>(int64_t, int64_t, int64_t,
                                                                        std::string)>
      GetPkgGameNames;
  std::function<std::string(std::string)> IPInfoJSON;
};

// Binds every function of api to the remote operation of the field's name on client, with no
// name prefix and the client's default time-out. client must outlive the bound functions.
void BindAPIs(platform::hprose::Client& client, VantuAPIs& api);

}  // namespace vantuclient
