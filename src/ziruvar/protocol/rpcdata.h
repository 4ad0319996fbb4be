// The records of the platform schema "rpcdata.proto" (package "protocol"): hall relay,
// service arguments, replies, user location, commands and prop data. The system registers them
// at start-up and otherwise carries them as they are; the wire rules are those of RpcdataMessage.
//
// Each record keeps its fields as public members named as in the schema, with a getter per
// field ("Get" and the field's name) that gives the member itself, not a copy. Zero values (0,
// empty text, an empty list or map) are never written. Map entries are written in ascending key
// order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ziruvar/protocol/rpcdata_codec.h"

namespace ziruvar::protocol {

// A value with its amounts before and after.
class DataValue final : public RpcdataMessage {
 public:
  int64_t Value = 0;
  int64_t Before = 0;
  int64_t After = 0;

  int64_t GetValue() const { return Value; }
  int64_t GetBefore() const { return Before; }
  int64_t GetAfter() const { return After; }

  const MessageSpec& Spec() const override;
};

// A hall's report: user, hall, session, app, channel, region, operation type, the props the hall
// operated and data from the client and the hall.
class FromHall final : public RpcdataMessage {
 public:
  uint32_t UserID = 0;
  uint32_t HallID = 0;
  uint32_t Version = 0;
  std::string Session;
  uint32_t AppID = 0;
  uint32_t ChannelID = 0;
  uint32_t Region = 0;
  uint32_t OpType = 0;
  std::string GUID;
  std::string IP;
  std::map<int32_t, int32_t> HallOperatedProps;
  std::string FromClientData;
  std::string FromHallData;

  uint32_t GetUserID() const { return UserID; }
  uint32_t GetHallID() const { return HallID; }
  uint32_t GetVersion() const { return Version; }
  const std::string& GetSession() const { return Session; }
  uint32_t GetAppID() const { return AppID; }
  uint32_t GetChannelID() const { return ChannelID; }
  uint32_t GetRegion() const { return Region; }
  uint32_t GetOpType() const { return OpType; }
  const std::string& GetGUID() const { return GUID; }
  const std::string& GetIP() const { return IP; }
  const std::map<int32_t, int32_t>& GetHallOperatedProps() const { return HallOperatedProps; }
  const std::string& GetFromClientData() const { return FromClientData; }
  const std::string& GetFromHallData() const { return FromHallData; }

  const MessageSpec& Spec() const override;
};

// What goes to a hall: user, hall, operation type, a result, the props the hall operated and those
// it is to operate, and data for the client and the hall.
class ToHall final : public RpcdataMessage {
 public:
  uint32_t UserID = 0;
  uint32_t HallID = 0;
  uint32_t Version = 0;
  std::string GUID;
  uint32_t OpType = 0;
  uint32_t OfflineOperate = 0;
  int32_t Result = 0;
  std::map<int32_t, int32_t> HallOperatedProps;
  std::map<int32_t, int32_t> PropsToOperate;
  std::string ToClientData;
  std::string ToHallData;

  uint32_t GetUserID() const { return UserID; }
  uint32_t GetHallID() const { return HallID; }
  uint32_t GetVersion() const { return Version; }
  const std::string& GetGUID() const { return GUID; }
  uint32_t GetOpType() const { return OpType; }
  uint32_t GetOfflineOperate() const { return OfflineOperate; }
  int32_t GetResult() const { return Result; }
  const std::map<int32_t, int32_t>& GetHallOperatedProps() const { return HallOperatedProps; }
  const std::map<int32_t, int32_t>& GetPropsToOperate() const { return PropsToOperate; }
  const std::string& GetToClientData() const { return ToClientData; }
  const std::string& GetToHallData() const { return ToHallData; }

  const MessageSpec& Spec() const override;
};

// A hall's status reply.
class ToHallReply final : public RpcdataMessage {
 public:
  int32_t Status = 0;
  std::string Msg;

  int32_t GetStatus() const { return Status; }
  const std::string& GetMsg() const { return Msg; }

  const MessageSpec& Spec() const override;
};

// A status and a message text. A record of its own: the pay platform's record of the same name is
// another type.
class ReplyCommon final : public RpcdataMessage {
 public:
  int32_t Status = 0;
  std::string Msg;

  int32_t GetStatus() const { return Status; }
  const std::string& GetMsg() const { return Msg; }

  const MessageSpec& Spec() const override;
};

// A phone number and a captcha code.
class ArgSmsCaptcha final : public RpcdataMessage {
 public:
  std::string Phone;
  std::string Code;

  const std::string& GetPhone() const { return Phone; }
  const std::string& GetCode() const { return Code; }

  const MessageSpec& Spec() const override;
};

// A Kafka topic, a value and a timestamp.
class ArgKafka final : public RpcdataMessage {
 public:
  std::string Topic;
  std::string Value;
  uint32_t Timestamp = 0;

  const std::string& GetTopic() const { return Topic; }
  const std::string& GetValue() const { return Value; }
  uint32_t GetTimestamp() const { return Timestamp; }

  const MessageSpec& Spec() const override;
};

// A user and promotion data as text pairs.
class ArgPromotionUpdateData final : public RpcdataMessage {
 public:
  uint32_t UserID = 0;
  std::map<std::string, std::string> Data;

  uint32_t GetUserID() const { return UserID; }
  const std::map<std::string, std::string>& GetData() const { return Data; }

  const MessageSpec& Spec() const override;
};

// A log-service table and its data as text pairs. Field 1 is "table" in the schema and in JSON.
class ArgSLS final : public RpcdataMessage {
 public:
  std::string Table;
  std::map<std::string, std::string> Data;

  const std::string& GetTable() const { return Table; }
  const std::map<std::string, std::string>& GetData() const { return Data; }

  const MessageSpec& Spec() const override;
};

// A user id to locate.
class ArgWhereUser final : public RpcdataMessage {
 public:
  uint32_t UserID = 0;

  uint32_t GetUserID() const { return UserID; }

  const MessageSpec& Spec() const override;
};

// Where a user is: the hall and the session. There is no field 3.
class ReplyWhereUser final : public RpcdataMessage {
 public:
  uint32_t UserID = 0;
  uint32_t HallID = 0;
  std::string Session;

  uint32_t GetUserID() const { return UserID; }
  uint32_t GetHallID() const { return HallID; }
  const std::string& GetSession() const { return Session; }

  const MessageSpec& Spec() const override;
};

// A command text for a user.
class ArgCmdMsg final : public RpcdataMessage {
 public:
  uint32_t UserID = 0;
  std::string Cmd;

  uint32_t GetUserID() const { return UserID; }
  const std::string& GetCmd() const { return Cmd; }

  const MessageSpec& Spec() const override;
};

// A user, a friend and an event text.
class ArgAddUserRelation final : public RpcdataMessage {
 public:
  uint32_t UserID = 0;
  uint32_t FriendID = 0;
  std::string Event;

  uint32_t GetUserID() const { return UserID; }
  uint32_t GetFriendID() const { return FriendID; }
  const std::string& GetEvent() const { return Event; }

  const MessageSpec& Spec() const override;
};

// A user, the data ids asked for and values by data id.
class ArgGetProp final : public RpcdataMessage {
 public:
  uint32_t UserID = 0;
  std::vector<int32_t> DataIDs;
  std::map<int32_t, int64_t> Data;

  uint32_t GetUserID() const { return UserID; }
  const std::vector<int32_t>& GetDataIDs() const { return DataIDs; }
  const std::map<int32_t, int64_t>& GetData() const { return Data; }

  const MessageSpec& Spec() const override;
};

// Values by data id.
class ReplyGetProp final : public RpcdataMessage {
 public:
  std::map<int32_t, int64_t> Data;

  const std::map<int32_t, int64_t>& GetData() const { return Data; }

  const MessageSpec& Spec() const override;
};

// An operation on a user's prop data: options, operation type, extra texts and values by data id.
class ArgOpData final : public RpcdataMessage {
 public:
  uint32_t UserID = 0;
  uint32_t Options = 0;
  std::string OpType;
  std::vector<std::string> Ext;
  std::map<int32_t, int64_t> Data;

  uint32_t GetUserID() const { return UserID; }
  uint32_t GetOptions() const { return Options; }
  const std::string& GetOpType() const { return OpType; }
  const std::vector<std::string>& GetExt() const { return Ext; }
  const std::map<int32_t, int64_t>& GetData() const { return Data; }

  const MessageSpec& Spec() const override;
};

// The outcome by data id; an entry's DataValue may be absent (a null pointer).
class ReplyOpData final : public RpcdataMessage {
 public:
  std::map<int32_t, std::unique_ptr<DataValue>> Data;

  const std::map<int32_t, std::unique_ptr<DataValue>>& GetData() const { return Data; }

  const MessageSpec& Spec() const override;
};

// A new, empty record of the message at index (0 to 16) of the file; none for another index.
std::unique_ptr<RpcdataMessage> NewRpcdataMessage(int index);

}  // namespace ziruvar::protocol
