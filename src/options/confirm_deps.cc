/*
 * Binds the confirmation's store functions to the process-wide dao, configs and vantuclient calls,
 * in one table that ProcessDeps() builds on first use and then shares. UserStore::Cas works on
 * whichever store it is called on, so a fake store goes through the same compare-and-set.
 */
#include "options/confirm_deps.h"

#include <string>

#include "base/no_destructor.h"
#include "configs/kafka.h"
#include "options/goods_sum.h"
#include "vantuclient/instance.h"

namespace options {
namespace {

ConfirmDeps MakeProcessDeps() {
  // A blank order, there only to call the queries on; each closure copies it, so none refers to
  // this local after the return.
  const dao::LogPayModel model;
  return ConfirmDeps{
      .orders = {
          .get = [model](std::string_view orderID) { return model.GetOrder(orderID); },
          .mark_paid =
              [model](std::string_view orderID, std::string_view callbackVersion,
                      std::string_view transactionID, std::string_view token) {
                return model.UpdateStatausByCallback(orderID, 1, callbackVersion, transactionID,
                                                     token);
              },
          .confirm_mark = [model](std::string_view orderID) { return model.ConfirmMark(orderID); },
          .mark_delivered =
              [model](std::string_view orderID) {
                return model.UpdateStatusBySyncProp(orderID, 1, 2, {});
              },
      },
      .users = {
          .read = [](int64_t userID) { return dao::ReadMongoUserInfo(base::Value(userID)); },
          .set_where = dao::SetMongoUserInfoWhere,
          .inc =
              [](int64_t userID, const std::string& key) {
                return dao::UpdateUserInc(base::Value(userID), key);
              },
          .mirror = MirrorUserData,
      },
      .kafka = configs::KafkaProducer,
      .vantu = vantuclient::Client,
  };
}

}  // namespace

base::Result<dao::UserCas> UserStore::Cas(int64_t userID, const dao::UserData& start,
                                          const dao::UserRule& rule) const {
  // The lambda holds this, so the store must outlive the call, and both read and set_where must be
  // set.
  return dao::CasUserInfo(
      std::to_string(userID), start, rule, [this, userID] { return read(userID); }, set_where);
}

const ConfirmDeps& ProcessDeps() {
  // Initialised once even when threads race, and never destroyed, so the reference stays valid
  // during process exit.
  static base::NoDestructor<ConfirmDeps> deps(MakeProcessDeps());
  return *deps;
}

}  // namespace options
