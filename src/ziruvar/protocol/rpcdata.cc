/*
 * Describes each record type by a static table that ties a field number and a kind to a member's
 * place in the object. The codec has no code per message: it asks a record for its Spec() and
 * walks that table to size, write, decode, clear or merge it. A message's index links three places
 * that must agree: the number in its table, its position in RpcdataMessages and its case in
 * NewRpcdataMessage. Tables are built on first use and shared by all objects of the type.
 */
#include "ziruvar/protocol/rpcdata.h"

#include <type_traits>

#include "base/no_destructor.h"
#include "ziruvar/protocol/rpcdata_schema.h"

namespace ziruvar::protocol {
namespace {

// Left undefined on purpose of the check in Field: a kind without a specialization below does not
// compile when a table uses it.
template <Kind K>
struct KindMember;
template <>
struct KindMember<Kind::kUint32> {
  using type = uint32_t;
};
template <>
struct KindMember<Kind::kInt32> {
  using type = int32_t;
};
template <>
struct KindMember<Kind::kInt64> {
  using type = int64_t;
};
template <>
struct KindMember<Kind::kString> {
  using type = std::string;
};
// Bytes and text share one member type, so the codec handles both kinds in the same branches.
template <>
struct KindMember<Kind::kBytes> {
  using type = std::string;
};
template <>
struct KindMember<Kind::kPackedInt32> {
  using type = std::vector<int32_t>;
};
template <>
struct KindMember<Kind::kRepeatedString> {
  using type = std::vector<std::string>;
};
template <>
struct KindMember<Kind::kMapInt32Int32> {
  using type = std::map<int32_t, int32_t>;
};
template <>
struct KindMember<Kind::kMapInt32Int64> {
  using type = std::map<int32_t, int64_t>;
};
template <>
struct KindMember<Kind::kMapStringString> {
  using type = std::map<std::string, std::string>;
};
// The map owns its DataValue objects. A null pointer is a legal value and stands for an entry that
// has a key but no value.
template <>
struct KindMember<Kind::kMapInt32DataValue> {
  using type = std::map<int32_t, std::unique_ptr<DataValue>>;
};

// One line of a message's table; the member's type must be the kind's.
template <Kind K, class M, class T>
FieldSpec Field(int number, const char* name, T M::*member, const char* schema_name = nullptr) {
  // The codec picks the C++ type from the kind alone, so a mismatch would make it read the
  // member's memory as another type. Field<Kind::kInt32> over a uint32_t member, for example,
  // stops here at compile time.
  static_assert(std::is_same_v<T, typename KindMember<K>::type>, "member type differs from kind");
  // Without a schema_name the member's name serves for both. The first name is the one the codec
  // puts in its wire type errors.
  return FieldSpec{number, K, name, schema_name ? schema_name : name, MemberOffset(member)};
}

}  // namespace

// The table belongs to the type, not the object: later calls return the same address, and
// MergeFrom compares these addresses to tell whether two records have the same type. Field numbers
// must stay within 1 to 15, because the codec writes a key as one byte and looks numbers up in an
// array of 16 slots.
const MessageSpec& FromHall::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "FromHall", 0,
      std::vector<FieldSpec>{
          Field<Kind::kUint32>(1, "UserID", &FromHall::UserID),
          Field<Kind::kUint32>(2, "HallID", &FromHall::HallID),
          Field<Kind::kUint32>(3, "Version", &FromHall::Version),
          Field<Kind::kString>(4, "Session", &FromHall::Session),
          Field<Kind::kUint32>(5, "AppID", &FromHall::AppID),
          Field<Kind::kUint32>(6, "ChannelID", &FromHall::ChannelID),
          Field<Kind::kUint32>(7, "Region", &FromHall::Region),
          Field<Kind::kUint32>(8, "OpType", &FromHall::OpType),
          Field<Kind::kBytes>(9, "GUID", &FromHall::GUID),
          Field<Kind::kBytes>(10, "IP", &FromHall::IP),
          Field<Kind::kMapInt32Int32>(11, "HallOperatedProps", &FromHall::HallOperatedProps),
          Field<Kind::kBytes>(12, "FromClientData", &FromHall::FromClientData),
          Field<Kind::kBytes>(13, "FromHallData", &FromHall::FromHallData),
      });
  return *spec;
}

// Numbers are local to a message. GUID is field 4 here but 9 in FromHall, and OpType is 5 here but
// 8 there, so the two tables cannot be exchanged.
const MessageSpec& ToHall::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ToHall", 1,
      std::vector<FieldSpec>{
          Field<Kind::kUint32>(1, "UserID", &ToHall::UserID),
          Field<Kind::kUint32>(2, "HallID", &ToHall::HallID),
          Field<Kind::kUint32>(3, "Version", &ToHall::Version),
          Field<Kind::kBytes>(4, "GUID", &ToHall::GUID),
          Field<Kind::kUint32>(5, "OpType", &ToHall::OpType),
          Field<Kind::kUint32>(6, "OfflineOperate", &ToHall::OfflineOperate),
          Field<Kind::kInt32>(7, "Result", &ToHall::Result),
          Field<Kind::kMapInt32Int32>(8, "HallOperatedProps", &ToHall::HallOperatedProps),
          Field<Kind::kMapInt32Int32>(9, "PropsToOperate", &ToHall::PropsToOperate),
          Field<Kind::kBytes>(10, "ToClientData", &ToHall::ToClientData),
          Field<Kind::kBytes>(11, "ToHallData", &ToHall::ToHallData),
      });
  return *spec;
}

// Has the same fields as ReplyCommon and so the same bytes on the wire, but a table of its own;
// MergeFrom therefore ignores a merge between the two.
const MessageSpec& ToHallReply::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ToHallReply", 2,
      std::vector<FieldSpec>{
          Field<Kind::kInt32>(1, "Status", &ToHallReply::Status),
          Field<Kind::kString>(2, "Msg", &ToHallReply::Msg),
      });
  return *spec;
}

const MessageSpec& ReplyCommon::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ReplyCommon", 3,
      std::vector<FieldSpec>{
          Field<Kind::kInt32>(1, "Status", &ReplyCommon::Status),
          Field<Kind::kString>(2, "Msg", &ReplyCommon::Msg),
      });
  return *spec;
}

const MessageSpec& ArgSmsCaptcha::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ArgSmsCaptcha", 4,
      std::vector<FieldSpec>{
          Field<Kind::kString>(1, "Phone", &ArgSmsCaptcha::Phone),
          Field<Kind::kString>(2, "Code", &ArgSmsCaptcha::Code),
      });
  return *spec;
}

// Value is declared as text, yet the codec copies its bytes without checking their encoding.
const MessageSpec& ArgKafka::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ArgKafka", 5,
      std::vector<FieldSpec>{
          Field<Kind::kString>(1, "Topic", &ArgKafka::Topic),
          Field<Kind::kString>(2, "Value", &ArgKafka::Value),
          Field<Kind::kUint32>(3, "Timestamp", &ArgKafka::Timestamp),
      });
  return *spec;
}

// The map is ordered by key, which makes the written bytes the same for equal contents, whatever
// the insertion order.
const MessageSpec& ArgPromotionUpdateData::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ArgPromotionUpdateData", 6,
      std::vector<FieldSpec>{
          Field<Kind::kUint32>(1, "UserID", &ArgPromotionUpdateData::UserID),
          Field<Kind::kMapStringString>(2, "Data", &ArgPromotionUpdateData::Data),
      });
  return *spec;
}

// The extra argument on field 1 gives the schema's lower-case spelling; the member's own name,
// "Table", still appears in wire type errors.
const MessageSpec& ArgSLS::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ArgSLS", 7,
      std::vector<FieldSpec>{
          Field<Kind::kString>(1, "Table", &ArgSLS::Table, "table"),
          Field<Kind::kMapStringString>(2, "Data", &ArgSLS::Data),
      });
  return *spec;
}

const MessageSpec& ArgWhereUser::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ArgWhereUser", 8,
      std::vector<FieldSpec>{
          Field<Kind::kUint32>(1, "UserID", &ArgWhereUser::UserID),
      });
  return *spec;
}

// Number 3 has no entry, so a received field 3 is kept as unrecognized bytes and written back
// after the known fields. Giving the number to a new member would change how such bytes are read.
const MessageSpec& ReplyWhereUser::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ReplyWhereUser", 9,
      std::vector<FieldSpec>{
          Field<Kind::kUint32>(1, "UserID", &ReplyWhereUser::UserID),
          Field<Kind::kUint32>(2, "HallID", &ReplyWhereUser::HallID),
          Field<Kind::kString>(4, "Session", &ReplyWhereUser::Session),
      });
  return *spec;
}

const MessageSpec& ArgCmdMsg::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ArgCmdMsg", 10,
      std::vector<FieldSpec>{
          Field<Kind::kUint32>(1, "UserID", &ArgCmdMsg::UserID),
          Field<Kind::kString>(2, "Cmd", &ArgCmdMsg::Cmd),
      });
  return *spec;
}

const MessageSpec& ArgAddUserRelation::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ArgAddUserRelation", 11,
      std::vector<FieldSpec>{
          Field<Kind::kUint32>(1, "UserID", &ArgAddUserRelation::UserID),
          Field<Kind::kUint32>(2, "FriendID", &ArgAddUserRelation::FriendID),
          Field<Kind::kString>(3, "Event", &ArgAddUserRelation::Event),
      });
  return *spec;
}

// DataIDs is written as one packed run: the ids 1 and 2 become 12 02 01 02. Decoding also takes
// one key per element.
const MessageSpec& ArgGetProp::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ArgGetProp", 12,
      std::vector<FieldSpec>{
          Field<Kind::kUint32>(1, "UserID", &ArgGetProp::UserID),
          Field<Kind::kPackedInt32>(2, "DataIDs", &ArgGetProp::DataIDs),
          Field<Kind::kMapInt32Int64>(3, "Data", &ArgGetProp::Data),
      });
  return *spec;
}

// The same kind of map is field 1 here, 3 in ArgGetProp and 5 in ArgOpData.
const MessageSpec& ReplyGetProp::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ReplyGetProp", 13,
      std::vector<FieldSpec>{
          Field<Kind::kMapInt32Int64>(1, "Data", &ReplyGetProp::Data),
      });
  return *spec;
}

// OpType is text here, unlike the integer of that name in FromHall and ToHall. Empty texts inside
// Ext are written, so the positions of the others survive a round trip.
const MessageSpec& ArgOpData::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ArgOpData", 14,
      std::vector<FieldSpec>{
          Field<Kind::kUint32>(1, "UserID", &ArgOpData::UserID),
          Field<Kind::kUint32>(2, "Options", &ArgOpData::Options),
          Field<Kind::kString>(3, "OpType", &ArgOpData::OpType),
          Field<Kind::kRepeatedString>(4, "Ext", &ArgOpData::Ext),
          Field<Kind::kMapInt32Int64>(5, "Data", &ArgOpData::Data),
      });
  return *spec;
}

// The one table with nested records. Sizing, writing and decoding recurse for it, and the
// recursion ends after one level because DataValue holds only integers.
const MessageSpec& ReplyOpData::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "ReplyOpData", 15,
      std::vector<FieldSpec>{
          Field<Kind::kMapInt32DataValue>(1, "Data", &ReplyOpData::Data),
      });
  return *spec;
}

// Negative amounts are costly: as a varint, -1 takes ten bytes plus the key.
const MessageSpec& DataValue::Spec() const {
  static base::NoDestructor<MessageSpec> spec(
      "DataValue", 16,
      std::vector<FieldSpec>{
          Field<Kind::kInt64>(1, "Value", &DataValue::Value),
          Field<Kind::kInt64>(2, "Before", &DataValue::Before),
          Field<Kind::kInt64>(3, "After", &DataValue::After),
      });
  return *spec;
}

// Position i must hold the table whose index is i. The temporary records exist only to reach the
// virtual Spec(); the pointers stay valid after they are gone because they point to the static
// tables.
const std::vector<const MessageSpec*>& RpcdataMessages() {
  static base::NoDestructor<std::vector<const MessageSpec*>> all(std::vector<const MessageSpec*>{
      &FromHall().Spec(),
      &ToHall().Spec(),
      &ToHallReply().Spec(),
      &ReplyCommon().Spec(),
      &ArgSmsCaptcha().Spec(),
      &ArgKafka().Spec(),
      &ArgPromotionUpdateData().Spec(),
      &ArgSLS().Spec(),
      &ArgWhereUser().Spec(),
      &ReplyWhereUser().Spec(),
      &ArgCmdMsg().Spec(),
      &ArgAddUserRelation().Spec(),
      &ArgGetProp().Spec(),
      &ReplyGetProp().Spec(),
      &ArgOpData().Spec(),
      &ReplyOpData().Spec(),
      &DataValue().Spec(),
  });
  return *all;
}

// The caller owns the result and must check for null before use. A new message needs a case here,
// an entry in the list above and the same index in its table.
std::unique_ptr<RpcdataMessage> NewRpcdataMessage(int index) {
  switch (index) {
    case 0:
      return std::make_unique<FromHall>();
    case 1:
      return std::make_unique<ToHall>();
    case 2:
      return std::make_unique<ToHallReply>();
    case 3:
      return std::make_unique<ReplyCommon>();
    case 4:
      return std::make_unique<ArgSmsCaptcha>();
    case 5:
      return std::make_unique<ArgKafka>();
    case 6:
      return std::make_unique<ArgPromotionUpdateData>();
    case 7:
      return std::make_unique<ArgSLS>();
    case 8:
      return std::make_unique<ArgWhereUser>();
    case 9:
      return std::make_unique<ReplyWhereUser>();
    case 10:
      return std::make_unique<ArgCmdMsg>();
    case 11:
      return std::make_unique<ArgAddUserRelation>();
    case 12:
      return std::make_unique<ArgGetProp>();
    case 13:
      return std::make_unique<ReplyGetProp>();
    case 14:
      return std::make_unique<ArgOpData>();
    case 15:
      return std::make_unique<ReplyOpData>();
    case 16:
      return std::make_unique<DataValue>();
    // Negative numbers end up here as well as those above 16.
    default:
      return nullptr;
  }
}

}  // namespace ziruvar::protocol
