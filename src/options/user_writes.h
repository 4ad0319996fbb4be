// The delivery side's writes of per-user values read from the user data: each goes through the
// compare-and-set of the user store (UserStore::Cas, options/confirm_deps.h; the MongoDB document
// by default), so a confirmation on another instance of the same buyer cannot make it lose a
// count. A write that could not be made after payment (its read failed, the store refused it, or
// the value kept changing) is logged and leaves a prop_fail row naming the step, as every other
// loss after payment does.
//
//   base::Result<dao::UserData> data = options::ProcessDeps().users.read(order.UserID);
//   if (!data) return options::SkipUserWrites(order, "FishSum", data.error());
//   options::WriteUserData(order, "FishSum", *data, [&](const dao::UserData& stored) {
//     return dao::UserData{{tag, AdvancePlainCounter(ValueOf(stored, tag))}};
//   });
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "dao/log_pay.h"
#include "dao/user.h"
#include "options/confirm_deps.h"

namespace options {

// The buyer's user data as one confirmation knows it, shared by the steps that compute from it,
// so that the document is read once per confirmation: each step's compare-and-set starts from the
// data held here (only a conflict reads again) and leaves here what it found and wrote. A read
// that failed is tried again by the next step that asks. Used under the buyer's lock, by one
// thread at a time. Reads and writes go through the user store it was given, which must outlive
// it.
class SharedUserData {
 public:
  explicit SharedUserData(int64_t userID, const UserStore& users = ProcessDeps().users)
      : userID_(userID), users_(&users) {}

  // The store the confirmation's user-data steps read and write.
  const UserStore& Users() const { return *users_; }
  // The document as last known; read now (the store's read) when it never was or the last read
  // failed.
  const base::Result<dao::UserData>& Document();
  // The user's MySQL mirror (the JSON object of the user_redis row), read on first use.
  const dao::UserData& Mirror(const dao::LogPayModel& logPay);
  // What a compare-and-set of the document found (stored, taken over) and set (written).
  void Wrote(dao::UserData stored, const dao::UserData& written);

 private:
  int64_t userID_;
  const UserStore* users_;
  std::optional<base::Result<dao::UserData>> document_;
  std::optional<dao::UserData> mirror_;
};

// The step's writes are skipped because the user data it computes from could not be read: an
// error line and a prop_fail row with the step and the read's error.
void SkipUserWrites(const dao::LogPayModel& logPay, std::string_view step, const base::Error& err);

// The compare-and-set of the step's keys for the order's buyer in users, from read (read again
// from users after a conflict). The outcome, or none after an error line and a prop_fail row.
std::optional<dao::UserCas> WriteUserData(const dao::LogPayModel& logPay, std::string_view step,
                                          const dao::UserData& read, const dao::UserRule& rule,
                                          const UserStore& users = ProcessDeps().users);

}  // namespace options
