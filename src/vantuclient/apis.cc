/*
 * Makes the fields of VantuAPIs callable as remote hprose calls and turns hprose values into base
 * values. BindAPIs fills each listed field with a closure made by Bind. A call flattens its
 * arguments into one list, tells the client how many results the field's return type needs, and
 * hands the answer to Finish, which decodes it or reports the error in the way that type allows.
 * The choices between types are made at compile time, so a new kind of signature may need a new
 * branch in several templates.
 */
#include "vantuclient/apis.h"

#include <utility>

#include "base/panic.h"
#include "vantuclient/hprose_values.h"

namespace vantuclient {

base::Value ToBaseValue(const platform::hprose::Value& v) {
  namespace hp = platform::hprose;
  using K = hp::Value::Kind;
  // Tested before the kind: a back reference becomes an empty value and is not followed.
  if (v.IsBackReference()) return base::Value();
  switch (v.kind()) {
    case K::kNull:
      return base::Value();
    case K::kBool:
      return base::Value(*v.AsBool());
    case K::kInt:
      return base::Value(*v.AsInt());
    case K::kUint:
      return base::Value(*v.AsUint());
    case K::kDouble:
      return base::Value(*v.AsDouble());
    case K::kString:
      return base::Value(*v.AsString());
    case K::kBytes:
      return base::Value(base::Bytes{v.AsBytes()->data});
    case K::kGuid:
    case K::kDateTime:
      // Both kinds become plain text, or an empty string when no text form is available.
      return base::Value(v.ToText().value_or(""));
    case K::kList: {
      base::List out;
      out.reserve(v.AsList()->size());
      for (const hp::Value& e : *v.AsList()) out.push_back(ToBaseValue(e));
      return base::Value(std::move(out));
    }
    case K::kMap: {
      base::Map out;
      // Keys are converted as well, so two different keys may become equal; the later entry then
      // wins.
      for (const auto& [k, e] : *v.AsMap()) out.insert_or_assign(ToBaseValue(k), ToBaseValue(e));
      return base::Value(std::move(out));
    }
    case K::kObject: {
      base::Struct out;
      // Fields keep their order, and a repeated name would stay twice, unlike in a map.
      for (const auto& [name, e] : v.AsObject()->fields) out.emplace_back(name, ToBaseValue(e));
      return base::Value(std::move(out));
    }
  }
  return base::Value();
}

namespace detail {

base::Error Mismatch(const platform::hprose::Value& v, std::string_view want) {
  return base::Error("hprose: cannot convert " + v.KindName() + " to " + std::string(want));
}

}  // namespace detail

namespace {

namespace hp = platform::hprose;

// These traits match the exact template only. A type that is not matched is handled as one plain
// value.
template <class T>
struct IsVariadic : std::false_type {};
template <class T>
struct IsVariadic<Variadic<T>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

template <class T>
void AppendArg(hp::List& out, const T& v) {
  // Variadic items are spread into the list, not sent as one nested list: 7 followed by the items
  // a and b sends three arguments, and no items add nothing.
  if constexpr (IsVariadic<T>::value) {
    for (const auto& e : v.items) out.push_back(detail::ToHprose(e));
  } else {
    out.push_back(detail::ToHprose(v));
  }
}

// How many values the remote answer carries for a result type (an error is not among them).
template <class T>
constexpr size_t ValueCount() {
  if constexpr (std::is_void_v<T>) {
    return 0;
  } else if constexpr (IsTuple<T>::value) {
    return std::tuple_size_v<T>;
  } else {
    return 1;
  }
}

// The list must hold at least as many values as T needs, because neither the indexing nor front()
// checks its size. Bind asks for that number through result_count.
template <class T>
base::Status DecodeValues(const hp::List& values, T& out) {
  if constexpr (IsTuple<T>::value) {
    base::Status st;
    // Decodes from left to right. After the first failure st keeps its error and the remaining
    // elements are not decoded, so out may be partly filled; Finish then discards it.
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((st = st ? detail::FromHprose(values[I], std::get<I>(out)) : st), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<T>>());
    return st;
  } else {
    return detail::FromHprose(values.front(), out);
  }
}

// The call's outcome as the function type R gives it: errors returned in a Status or Result,
// raised for every other type.
template <class R>
R Finish(base::Result<hp::List> res) {
  // A Status has no place for values, so whatever the answer carries is ignored and only success
  // or the error remains.
  if constexpr (std::is_same_v<R, base::Status>) {
    if (!res) return base::Fail(res.error());
    return {};
  } else if constexpr (IsResult<R>::value) {
    if (!res) return base::Fail(res.error());
    typename R::value_type out{};
    if (auto st = DecodeValues(*res, out); !st) return base::Fail(st.error());
    return out;
  } else if constexpr (std::is_void_v<R>) {
    if (!res) throw base::Panic(res.error().Text());
  } else {
    // A plain return type has no room for an error, so a failed call and a failed decode both
    // raise base::Panic with the error's text; callers of such fields must expect it.
    if (!res) throw base::Panic(res.error().Text());
    R out{};
    if (auto st = DecodeValues(*res, out); !st) throw base::Panic(st.error().Text());
    return out;
  }
}

// Looks through Result to the type inside: Status and void give 0, std::string gives 1, and a
// Result of a two-element tuple gives 2.
template <class R>
constexpr size_t ResultCount() {
  if constexpr (std::is_same_v<R, base::Status>) {
    return 0;
  } else if constexpr (IsResult<R>::value) {
    return ValueCount<typename R::value_type>();
  } else {
    return ValueCount<R>();
  }
}

// R and A are deduced from the field, so its declared signature decides how arguments are sent and
// results read. The closure keeps a reference to the client and the bare name pointer: the client
// must outlive each use of the field, and the name must be a string that lasts, as the literals
// from VANTU_BIND do.
template <class R, class... A>
void Bind(hp::Client& client, const char* name, std::function<R(A...)>& field) {
  field = [&client, name](A... args) -> R {
    hp::List list;
    (AppendArg(list, args), ...);
    hp::InvokeSettings settings;
    settings.result_count = ResultCount<R>();
    return Finish<R>(client.Invoke(name, std::move(list), settings));
  };
}

}  // namespace

void BindAPIs(platform::hprose::Client& client, VantuAPIs& api) {
  // Every field goes by its own name.
#define VANTU_BIND(op) Bind(client, #op, api.op)
  // Expands to Bind(client, "Test", api.Test), so the C++ field name is also the remote name:
  // renaming a field changes which remote method is called. A field without a line here is left as
  // it was.
  VANTU_BIND(Test);
  VANTU_BIND(UserInfo);
  VANTU_BIND(UserInfoNoLoginData);
  VANTU_BIND(UserInfoWithoutCache);
  VANTU_BIND(UserToken);
  VANTU_BIND(SetUserInfo);
  VANTU_BIND(SetUserApp);
  VANTU_BIND(SetDevicecode);
  VANTU_BIND(SetUserTireTime);
  VANTU_BIND(PasswordByOld);
  VANTU_BIND(Password);
  VANTU_BIND(SecondPasswordByOld);
  VANTU_BIND(SecondPassword);
  VANTU_BIND(IsRegistered);
  VANTU_BIND(Username);
  VANTU_BIND(RealAuth);
  VANTU_BIND(Activate);
  VANTU_BIND(AddDeputyAccount);
  VANTU_BIND(DelDeputyAccount);
  VANTU_BIND(ResetDeputyAccountPassword);
  VANTU_BIND(GetDeputyAccounts);
  VANTU_BIND(GetUsernameByDeputyAccount);
  VANTU_BIND(GetUserIDByDeputyAccount);
  VANTU_BIND(CleanPhone);
  VANTU_BIND(Register);
  VANTU_BIND(RegisterGuest);
  VANTU_BIND(AddUserRelation);
  VANTU_BIND(ThirdpartyLogin);
  VANTU_BIND(GuestLogin);
  VANTU_BIND(GetProp);
  VANTU_BIND(GetEffortEx);
  VANTU_BIND(OpData);
  VANTU_BIND(OpDataX);
  VANTU_BIND(InsertSLS);
  VANTU_BIND(WriteKafka);
  VANTU_BIND(SmsCaptcha);
  VANTU_BIND(HasBadWord);
  VANTU_BIND(RemoveBadWord);
  VANTU_BIND(LoadGiftData);
  VANTU_BIND(LockUser);
  VANTU_BIND(UnlockUser);
  VANTU_BIND(SAFPhone);
  VANTU_BIND(RemoveSAFPhone);
  VANTU_BIND(RiskLevelPhone);
  VANTU_BIND(ProcessRiskPhoneUser);
  VANTU_BIND(QueryDangerPhone);
  VANTU_BIND(ProcessDangerPhone);
  VANTU_BIND(SystemServerInfo);
  VANTU_BIND(SystemUserCount);
  VANTU_BIND(InsertPromotionData);
  VANTU_BIND(UpdatePromotionData);
  VANTU_BIND(Procedure);
  VANTU_BIND(RoomShell);
  VANTU_BIND(Kick);
  VANTU_BIND(Dissolve);
  VANTU_BIND(SysMsg);
  VANTU_BIND(CmdMsg);
  VANTU_BIND(LuaCMD);
  VANTU_BIND(MLuaCMD);
  VANTU_BIND(Maintain);
  VANTU_BIND(PingIP);
  VANTU_BIND(AesEncrypt);
  VANTU_BIND(AesDecrypt);
  VANTU_BIND(AesEncryptStr);
  VANTU_BIND(AesDecryptStr);
  VANTU_BIND(GetClubOnlineUsers);
  VANTU_BIND(GetClubOnlineUserWithLogoutTime);
  VANTU_BIND(GetGameMatchData);
  VANTU_BIND(SetGameMatchData);
  VANTU_BIND(GetUserGameData);
  VANTU_BIND(GetUserGameScore);
  VANTU_BIND(ScoreRanking);
  VANTU_BIND(ImportUserScore);
  VANTU_BIND(ImportUserHonor);
  VANTU_BIND(GetPkgGameNames);
  VANTU_BIND(IPInfoJSON);
#undef VANTU_BIND
}

}  // namespace vantuclient
