// The stores and clients a payment confirmation reaches, in one struct built at start-up: the
// order rows, the buyer's user data, the Kafka producer and the Vantu client. Every member is a
// small set of functions, so a step can be run in a unit test with a fake store in place of the
// process-wide connections; ProcessDeps() gives the ones made of the process-wide accessors.
//
//   const options::ConfirmDeps& deps = options::ProcessDeps();
//   base::Result<dao::LogPayModel> order = deps.orders.get("2612261020300001");
//   options::SharedUserData known(order->UserID, deps.users);  // the steps write through it
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dao/log_pay.h"
#include "dao/user.h"
#include "platform/kafka/producer.h"
#include "vantuclient/vantu.h"

namespace options {

// The order rows of pay_YYMM as the confirmation reads and moves them (dao::LogPayModel).
struct OrderStore {
  // The order by its number (GetOrder).
  std::function<base::Result<dao::LogPayModel>(std::string_view orderID)> get;
  // 0 -> 1 with the transaction id, the callback version and the confirmation's token
  // (UpdateStatausByCallback): the rows changed.
  std::function<base::Result<int64_t>(std::string_view orderID, std::string_view callbackVersion,
                                      std::string_view transactionID, std::string_view token)>
      mark_paid;
  // The stored status and confirm_token, read fresh (ConfirmMark).
  std::function<base::Result<dao::LogPayModel::ConfirmState>(std::string_view orderID)>
      confirm_mark;
  // 1 -> 2 with endtime (UpdateStatusBySyncProp): the rows changed.
  std::function<base::Result<int64_t>(std::string_view orderID)> mark_delivered;
};

// The buyer's user data: the MongoDB document, its MySQL mirror and the two writes a
// confirmation makes to the document.
struct UserStore {
  // The document (dao::ReadMongoUserInfo, which seeds a missing one).
  std::function<base::Result<dao::UserData>(int64_t userID)> read;
  // The write of a compare-and-set: these keys only while they hold these texts
  // (dao::SetMongoUserInfoWhere).
  dao::UserSetWhere set_where;
  // "$inc" by 1 of a key (dao::UpdateUserInc).
  std::function<base::Status(int64_t userID, const std::string& key)> inc;
  // The mirror's JSON object, read and logged as options::MirrorUserData does.
  std::function<dao::UserData(const dao::LogPayModel& logPay)> mirror;

  // The compare-and-set of rule on the user's document from start (dao::CasUserInfo over read
  // and set_where).
  base::Result<dao::UserCas> Cas(int64_t userID, const dao::UserData& start,
                                 const dao::UserRule& rule) const;
};

struct ConfirmDeps {
  OrderStore orders;
  UserStore users;
  // The producer of the recharge events, or nullptr when the service has none.
  std::function<platform::kafka::Producer*()> kafka;
  // A Vantu client wrapper for one use; raises base::Panic when there is no client.
  std::function<vantuclient::VANTU()> vantu;
};

// The dependencies made of the process-wide accessors (configs::KafkaProducer(),
// vantuclient::Client(), the MongoDB and MySQL connections), each asked at the call, so tests
// that point an accessor at their own instance reach it through these too.
const ConfirmDeps& ProcessDeps();

}  // namespace options
