#include "options/user_writes.h"

#include <string>
#include <utility>

#include "common/logs/logs.h"
#include "options/prop_delivery.h"

namespace options {

const base::Result<dao::UserData>& SharedUserData::Document() {
  if (!document_ || !document_->has_value()) document_ = users_->read(userID_);
  return *document_;
}

const dao::UserData& SharedUserData::Mirror(const dao::LogPayModel& logPay) {
  if (!mirror_) mirror_ = users_->mirror(logPay);
  return *mirror_;
}

void SharedUserData::Wrote(dao::UserData stored, const dao::UserData& written) {
  for (const auto& [key, text] : written) stored.insert_or_assign(key, text);
  document_ = std::move(stored);
}

void SkipUserWrites(const dao::LogPayModel& logPay, std::string_view step, const base::Error& err) {
  common::logs::Error(logPay.OrderID, ",", std::string(step),
                      " 用户数据读取失败,跳过写入:", err.Text());
  RecordPropFail(logPay, std::string(step) + "用户数据读取失败,未写入: " + err.Text());
}

std::optional<dao::UserCas> WriteUserData(const dao::LogPayModel& logPay, std::string_view step,
                                          const dao::UserData& read, const dao::UserRule& rule,
                                          const UserStore& users) {
  base::Result<dao::UserCas> done = users.Cas(logPay.UserID, read, rule);
  if (done) return *std::move(done);
  common::logs::Error(logPay.OrderID, ",", std::string(step),
                      " 用户数据写入失败:", done.error().Text());
  RecordPropFail(logPay, std::string(step) + "用户数据写入失败: " + done.error().Text());
  return std::nullopt;
}

}  // namespace options
