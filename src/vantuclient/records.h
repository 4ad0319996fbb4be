// The records the Vantu service answers with: the player record User with its login data, the
// result of a data operation, real-name checks, third-party logins and IP look-ups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"

namespace vantuclient {

// A player's login: where and with which client the player is logged in.
struct UserLoginData {
  int64_t Result = 0;
  std::string Msg;
  uint64_t ID = 0;
  int64_t IPValue = 0;
  std::string IP;
  int64_t LoginServer = 0;
  int64_t HallServer = 0;
  std::string Session;
  std::string Version;
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  int64_t Client = 0;

  static const base::FieldTable<UserLoginData>& Fields();
};

// The player record. ID 0 means that no such player exists.
struct User {
  int64_t Result = 0;
  std::string Msg;
  uint64_t BrandID = 0;
  uint64_t ID = 0;
  std::string UserName;
  std::string NickName;
  int8_t HasBankPass = 0;
  int64_t Money = 0;
  int64_t BankMoney = 0;
  int64_t XZMoney = 0;
  int64_t Ingot = 0;
  int64_t Prestige = 0;
  int64_t Cloth = 0;
  int8_t Sex = 0;
  int64_t UserType = 0;
  int64_t AvatarID = 0;
  int64_t UserState = 0;
  std::string LastLoginIP;
  std::string LastLoginOutTime;
  std::string BindMac;
  int64_t UserFrom = 0;
  std::string AvatarImg;
  std::string DeviceCode;
  int8_t IsDorun = 0;
  std::string RegPlatform;
  std::string RegGame;
  std::string ClosureCause;
  std::string ClosureTime;
  std::string ClosureExpire;
  uint64_t DBBrandID = 0;
  uint64_t AppID = 0;      // app of registration
  uint64_t ChannelID = 0;  // channel of registration
  std::string AliID;
  int64_t AliType = 0;
  std::string RegDate;
  std::string RegIP;
  std::string IDCard;
  std::string MobilePhone;
  std::string RealName;
  std::string FirstMobilePhone;
  std::string Source;
  int64_t VipValue = 0;
  std::string VipEndTime;
  int64_t City = 0;
  int64_t LockRoomID = 0;
  int64_t JoinRoomCount = 0;
  int64_t Ping = 0;
  // Present only when the answer holds an object under "LoginData" (any letter case).
  std::optional<UserLoginData> LoginData;

  static const base::FieldTable<User>& Fields();
};

// Decodes a player record from the service's JSON text. A text that is not JSON is logged
// ("Json Decode[...] Error:...") and gives a record with zero fields; a value that does not fit
// its field leaves that field zero and the others filled.
User DecodeUser(std::string_view json);

// One datum touched by a data operation: before it, the operation's value, after it.
struct DataValue {
  int64_t Before = 0;
  int64_t Value = 0;
  int64_t After = 0;

  bool operator==(const DataValue&) const = default;
  static const base::FieldTable<DataValue>& Fields();
};

struct RealauthResult {
  int64_t Status = 0;
  std::string Msg;
  int64_t ID = 0;
  bool Verify = false;
  int64_t Sex = 0;
  std::string Birthday;
  bool ViaDB = false;

  static const base::FieldTable<RealauthResult>& Fields();
};

struct ThridpardyLoginData {
  int64_t Result = 0;
  std::string Msg;
  int64_t ID = 0;
  int64_t HallID = 0;
  std::string URL;
  uint64_t IP = 0;
  int64_t Port = 0;
  std::string Code;

  static const base::FieldTable<ThridpardyLoginData>& Fields();
};

// Where an IP address is: country, region, city, operator and codes, all as texts.
struct IPInfoDetail {
  std::string CountryName;
  std::string RegionName;
  std::string CityName;
  std::string OwnerDomain;
  std::string IspDomain;
  std::string Latitude;
  std::string Longitude;
  std::string Timezone;
  std::string UtcOffset;
  std::string ChinaAdminCode;
  std::string IddCode;
  std::string CountryCode;
  std::string ContinentCode;
  std::string IDC;
  std::string BaseStation;
  std::string CountryCode3;
  std::string EuropeanUnion;
  std::string CurrencyCode;
  std::string CurrencyName;
  std::string Anycast;

  static const base::FieldTable<IPInfoDetail>& Fields();
};

struct IPInfo {
  int64_t Code = 0;
  std::string Msg;
  IPInfoDetail Info;

  static const base::FieldTable<IPInfo>& Fields();
};

}  // namespace vantuclient
