/*
 * Binds each record struct to its JSON keys and turns a service answer into a User. Every Fields()
 * hands out one shared table whose rows join a member, its own name and its JSON key. DecodeUser
 * parses the text to a document tree, lets the generic decoder fill a User from that tree, then
 * looks at the same tree again through LoginDataNode to decide whether the optional login record
 * may stay. Errors on this path are logged rather than returned, so a caller always gets a User
 * and has to judge it by its contents.
 */
#include "vantuclient/records.h"

#include <cctype>

#include "base/json.h"
#include "base/strings.h"
#include "common/utils/utils.h"

namespace vantuclient {
namespace {

// The value the decoder took for the login data: the last key spelled exactly "LoginData", else
// the first key equal to it without regard to case.
const base::Doc* LoginDataNode(const base::Doc& doc) {
  // Both pointers refer into doc.entries, so the result is valid only as long as the document is
  // alive and unchanged.
  const base::Doc* exact = nullptr;
  const base::Doc* folded = nullptr;
  for (const base::Doc::Entry& e : doc.entries) {
    // Keys of another kind have no text to compare and can't name the field.
    if (e.key.kind != base::Doc::Kind::kString) continue;
    if (e.key.text == "LoginData") {
      // Overwritten on each exact match, so the last duplicate wins, whereas the folded match
      // below is kept from its first hit. With the keys "logindata", "LoginData", "LOGINDATA" the
      // second value is returned; without the middle one it is the first.
      exact = &e.value;
    } else if (folded == nullptr && base::EqualFold(e.key.text, "LoginData")) {
      folded = &e.value;
    }
  }
  // An exact key beats a folded one wherever the two stand; null means that neither was found.
  return exact != nullptr ? exact : folded;
}

}  // namespace

const base::FieldTable<UserLoginData>& UserLoginData::Fields() {
  using R = UserLoginData;
  // The table is built on the first call, which C++ makes safe across threads, and later calls
  // return the same object, so callers may keep the reference. The rows are written by hand: a new
  // member of the struct needs a row of its own here.
  static const base::FieldTable<R> t{
      "UserLoginData",
      {
          {&R::Result, "Result", {.json = "result"}},
          {&R::Msg, "Msg", {.json = "msg"}},
          {&R::ID, "ID", {.json = "id"}},
          {&R::IPValue, "IPValue", {.json = "ipvalue"}},
          {&R::IP, "IP", {.json = "ip"}},
          {&R::LoginServer, "LoginServer", {.json = "loginserver"}},
          {&R::HallServer, "HallServer", {.json = "hallserver"}},
          {&R::Session, "Session", {.json = "session"}},
          {&R::Version, "Version", {.json = "version"}},
          {&R::AppID, "AppID", {.json = "app"}},
          {&R::ChannelID, "ChannelID", {.json = "channel"}},
          {&R::Client, "Client", {.json = "client"}},
      },
  };
  return t;
}

// Several keys differ from the member names and can't be derived from them: Ingot is read from
// "lottery", Sex from "gender", UserFrom from "from" and AvatarImg from "customface". AppID and
// ChannelID use "appid" and "channelid" here, but "app" and "channel" in UserLoginData. The
// "LoginData" key must stay the same as the text LoginDataNode searches for, or DecodeUser would
// check a different value from the one decoded.
const base::FieldTable<User>& User::Fields() {
  using R = User;
  static const base::FieldTable<R> t{
      "User",
      {
          {&R::Result, "Result", {.json = "result"}},
          {&R::Msg, "Msg", {.json = "msg"}},
          {&R::BrandID, "BrandID", {.json = "brandid"}},
          {&R::ID, "ID", {.json = "id"}},
          {&R::UserName, "UserName", {.json = "username"}},
          {&R::NickName, "NickName", {.json = "nick"}},
          {&R::HasBankPass, "HasBankPass", {.json = "hasbankpass"}},
          {&R::Money, "Money", {.json = "money"}},
          {&R::BankMoney, "BankMoney", {.json = "bankmoney"}},
          {&R::XZMoney, "XZMoney", {.json = "xzmoney"}},
          {&R::Ingot, "Ingot", {.json = "lottery"}},
          {&R::Prestige, "Prestige", {.json = "prestige"}},
          {&R::Cloth, "Cloth", {.json = "cloth"}},
          {&R::Sex, "Sex", {.json = "gender"}},
          {&R::UserType, "UserType", {.json = "usertype"}},
          {&R::AvatarID, "AvatarID", {.json = "avatar"}},
          {&R::UserState, "UserState", {.json = "userstate"}},
          {&R::LastLoginIP, "LastLoginIP", {.json = "lastloginip"}},
          {&R::LastLoginOutTime, "LastLoginOutTime", {.json = "lastloginouttime"}},
          {&R::BindMac, "BindMac", {.json = "bindmac"}},
          {&R::UserFrom, "UserFrom", {.json = "from"}},
          {&R::AvatarImg, "AvatarImg", {.json = "customface"}},
          {&R::DeviceCode, "DeviceCode", {.json = "devicecode"}},
          {&R::IsDorun, "IsDorun", {.json = "is_dorun"}},
          {&R::RegPlatform, "RegPlatform", {.json = "regplatform"}},
          {&R::RegGame, "RegGame", {.json = "reggame"}},
          {&R::ClosureCause, "ClosureCause", {.json = "closure_cause"}},
          {&R::ClosureTime, "ClosureTime", {.json = "closure_time"}},
          {&R::ClosureExpire, "ClosureExpire", {.json = "closure_expire"}},
          {&R::DBBrandID, "DBBrandID", {.json = "db_brand_id"}},
          {&R::AppID, "AppID", {.json = "appid"}},
          {&R::ChannelID, "ChannelID", {.json = "channelid"}},
          {&R::AliID, "AliID", {.json = "aliid"}},
          {&R::AliType, "AliType", {.json = "alitype"}},
          {&R::RegDate, "RegDate", {.json = "regdate"}},
          {&R::RegIP, "RegIP", {.json = "regip"}},
          {&R::IDCard, "IDCard", {.json = "idcard"}},
          {&R::MobilePhone, "MobilePhone", {.json = "mobilephone"}},
          {&R::RealName, "RealName", {.json = "realname"}},
          {&R::FirstMobilePhone, "FirstMobilePhone", {.json = "firstmobilephone"}},
          {&R::Source, "Source", {.json = "source"}},
          {&R::VipValue, "VipValue", {.json = "vipvalue"}},
          {&R::VipEndTime, "VipEndTime", {.json = "vipendtime"}},
          {&R::City, "City", {.json = "city"}},
          {&R::LockRoomID, "LockRoomID", {.json = "lockroomid"}},
          {&R::JoinRoomCount, "JoinRoomCount", {.json = "joinroomcount"}},
          {&R::Ping, "Ping", {.json = "ping"}},
          {&R::LoginData, "LoginData", {.json = "LoginData"}},
      },
  };
  return t;
}

User DecodeUser(std::string_view json) {
  User u;
  auto doc = base::ParseJson(json);
  if (!doc) {
    // Nothing has been filled yet, so the caller gets the defaults: ID 0 and no LoginData.
    common::utils::LogJsonDecodeError(json, doc.error());
    return u;
  }
  // Fills u in place, so a failed status does not discard the fields that did fit; the error is
  // logged and the work goes on.
  base::Status st = base::DecodeDoc(*doc, u, base::KeyTag::kJson);
  if (!st) common::utils::LogJsonDecodeError(json, st.error());
  // The decoder fills an absent login record from whatever it finds; only an object counts.
  const base::Doc* login = doc->kind == base::Doc::Kind::kMap ? LoginDataNode(*doc) : nullptr;
  // Runs after a failed decode too. For {"id":7,"LoginData":null} the ID stays 7 and LoginData
  // ends up empty; the same holds for a missing key, for an array or text under it, and for a
  // top-level value that is not an object.
  if (login == nullptr || login->kind != base::Doc::Kind::kMap) u.LoginData.reset();
  return u;
}

const base::FieldTable<DataValue>& DataValue::Fields() {
  using R = DataValue;
  static const base::FieldTable<R> t{
      "DataValue",
      {
          {&R::Before, "Before", {.json = "before"}},
          {&R::Value, "Value", {.json = "value"}},
          {&R::After, "After", {.json = "after"}},
      },
  };
  return t;
}

// Sex is keyed "sex" here, unlike the "gender" of User.
const base::FieldTable<RealauthResult>& RealauthResult::Fields() {
  using R = RealauthResult;
  static const base::FieldTable<R> t{
      "RealauthResult",
      {
          {&R::Status, "Status", {.json = "status"}},
          {&R::Msg, "Msg", {.json = "msg"}},
          {&R::ID, "ID", {.json = "id"}},
          {&R::Verify, "Verify", {.json = "verify"}},
          {&R::Sex, "Sex", {.json = "sex"}},
          {&R::Birthday, "Birthday", {.json = "birthday"}},
          {&R::ViaDB, "ViaDB", {.json = "viadb"}},
      },
  };
  return t;
}

// IP is an unsigned number in this record, while UserLoginData holds its "ip" as text and has a
// separate numeric "ipvalue".
const base::FieldTable<ThridpardyLoginData>& ThridpardyLoginData::Fields() {
  using R = ThridpardyLoginData;
  static const base::FieldTable<R> t{
      "ThridpardyLoginData",
      {
          {&R::Result, "Result", {.json = "result"}},
          {&R::Msg, "Msg", {.json = "msg"}},
          {&R::ID, "ID", {.json = "id"}},
          {&R::HallID, "HallID", {.json = "hallid"}},
          {&R::URL, "URL", {.json = "url"}},
          {&R::IP, "IP", {.json = "ip"}},
          {&R::Port, "Port", {.json = "port"}},
          {&R::Code, "Code", {.json = "code"}},
      },
  };
  return t;
}

// Every member is a text, including latitude, longitude and flag-like entries such as "anycast",
// so a consumer has to convert them itself.
const base::FieldTable<IPInfoDetail>& IPInfoDetail::Fields() {
  using R = IPInfoDetail;
  static const base::FieldTable<R> t{
      "IPInfoDetail",
      {
          {&R::CountryName, "CountryName", {.json = "country_name"}},
          {&R::RegionName, "RegionName", {.json = "region_name"}},
          {&R::CityName, "CityName", {.json = "city_name"}},
          {&R::OwnerDomain, "OwnerDomain", {.json = "owner_domain"}},
          {&R::IspDomain, "IspDomain", {.json = "isp_domain"}},
          {&R::Latitude, "Latitude", {.json = "latitude"}},
          {&R::Longitude, "Longitude", {.json = "longitude"}},
          {&R::Timezone, "Timezone", {.json = "timezone"}},
          {&R::UtcOffset, "UtcOffset", {.json = "utc_offset"}},
          {&R::ChinaAdminCode, "ChinaAdminCode", {.json = "china_admin_code"}},
          {&R::IddCode, "IddCode", {.json = "idd_code"}},
          {&R::CountryCode, "CountryCode", {.json = "country_code"}},
          {&R::ContinentCode, "ContinentCode", {.json = "continent_code"}},
          {&R::IDC, "IDC", {.json = "idc"}},
          {&R::BaseStation, "BaseStation", {.json = "base_station"}},
          {&R::CountryCode3, "CountryCode3", {.json = "country_code3"}},
          {&R::EuropeanUnion, "EuropeanUnion", {.json = "european_union"}},
          {&R::CurrencyCode, "CurrencyCode", {.json = "currency_code"}},
          {&R::CurrencyName, "CurrencyName", {.json = "currency_name"}},
          {&R::Anycast, "Anycast", {.json = "anycast"}},
      },
  };
  return t;
}

// Info is a nested record under "info", with its own keys given by IPInfoDetail::Fields().
const base::FieldTable<IPInfo>& IPInfo::Fields() {
  using R = IPInfo;
  static const base::FieldTable<R> t{
      "IPInfo",
      {
          {&R::Code, "Code", {.json = "code"}},
          {&R::Msg, "Msg", {.json = "msg"}},
          {&R::Info, "Info", {.json = "info"}},
      },
  };
  return t;
}

}  // namespace vantuclient
