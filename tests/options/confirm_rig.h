// The switch records of a test, and a rig for the confirmation-side steps: the order, log and ext
// databases of the test's own behind their pools, the main Redis (activity switches, test users),
// the MongoDB stand-in, and a prop server stand-in with a client whose item operation the steps are
// handed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "common/db_test_support.h"
#include "dao/as/active_switch.h"
#include "dao/store_fixture.h"
#include "options/item_operation.h"
#include "standins/prop/prop_server.h"
#include "ziruvar/prop/client.h"

namespace options::testing {

// Replaces the switch hash (one field per entry, named f0, f1, ... so they sort in order), the
// switch table of the ext database and the test-user list.
inline void SeedSwitches(testsupport::TestRedis& redis, testsupport::TestDatabase& ext,
                         const std::vector<std::vector<dao::as::ActiveSwitch>>& hash,
                         const std::vector<dao::as::ActiveSwitch>& table,
                         const std::string& testUsers = "") {
  redis.Command({"DEL", dao::as::kActiveSwitchKey, "user_id_manage"});
  ext.Exec("DELETE FROM active_switch");
  for (size_t i = 0; i < hash.size(); ++i) {
    redis.Command({"HSET", dao::as::kActiveSwitchKey, "f" + std::to_string(i),
                   base::EncodeJson(hash[i]).value()});
  }
  for (const dao::as::ActiveSwitch& r : table) {
    ext.Exec(
        "INSERT INTO active_switch (id, status, active_id, open_condition, open_times, is_debug, "
        "istimeoffon, data) VALUES (" +
        r.ID + ", '" + r.Status + "', '" + r.ActiveID + "', '" + r.OpenCondition + "', '" +
        r.OpenTimes + "', '" + r.IsDebug + "', '" + r.IsTimeOffOn + "', '" + r.Data + "')");
  }
  if (!testUsers.empty()) redis.Command({"HSET", "user_id_manage", "pay_userid", testUsers});
}

class ConfirmTest : public dao::testing::StoreTest {
 protected:
  // The order tables of the fixed clock's month.
  static constexpr const char* kMonth = "2612";

  void SetUp() override {
    UseLogDatabase();
    UseExtDatabase();
    StoreTest::SetUp();
    configs::testing::SetMySQLLog(common::db::dbtest::OpenDatabase(order_));
    if (with_mongo_) StartMongo();
    ASSERT_TRUE(prop_.Start().has_value());
    ziruvar::prop::Config c;
    c.Addr = prop_.Address();
    c.RequestTimeout = 5;
    auto made = ziruvar::prop::NewClient(c);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    client_ = *made;
  }
  void TearDown() override {
    if (client_) client_->Close();
    StoreTest::TearDown();
  }

  // The item operation of the steps, through the client to the stand-in.
  ItemOperation Op() {
    return [this](uint32_t user, const std::string& opType, const ItemAmounts& props,
                  const std::vector<std::string>& ext, int extArg) {
      ziruvar::prop::ItemMap items;
      for (const auto& [id, amount] : props) items[static_cast<int32_t>(id)] = amount;
      return client_
          ->Action(base::Context::Background(), opType, user, items, static_cast<uint8_t>(extArg),
                   ext)
          .IsOK();
    };
  }

  void SeedSwitches(const std::vector<std::vector<dao::as::ActiveSwitch>>& hash,
                    const std::vector<dao::as::ActiveSwitch>& table,
                    const std::string& testUsers = "") {
    testing::SeedSwitches(redis_, *ext_, hash, table, testUsers);
  }

  // The prop_fail rows: order id and message.
  std::vector<std::vector<std::optional<std::string>>> PropFails() {
    return order_.Query("SELECT order_id, fail_msg FROM prop_fail ORDER BY id");
  }

  bool with_mongo_ = true;  // false before SetUp: no MongoDB configured
  testsupport::TestDatabase order_{testsupport::SchemaDDL(dao::Schema::kOrder, {kMonth})};
  standins::PropServer prop_;
  std::shared_ptr<ziruvar::prop::Client> client_;
};

}  // namespace options::testing
