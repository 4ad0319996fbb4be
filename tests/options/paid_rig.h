// The switch records of a test, and the confirmation rig with every part (user data, orders,
// Vantu) plus the prop-server stand-in behind the default prop client, for the steps that run
// after an order was delivered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "dao/as/active_switch.h"
#include "options/after_delivery_fixture.h"
#include "standins/prop/prop_server.h"
#include "support/mysql_db.h"
#include "support/redis.h"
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

class PaidTest : public AfterDeliveryTest {
 protected:
  PaidTest() : AfterDeliveryTest({.user_data = true, .orders = true, .vantu = true}) {}

  void SetUp() override {
    AfterDeliveryTest::SetUp();
    ASSERT_TRUE(prop_.Start().has_value());
    ziruvar::prop::Config pc;
    pc.Addr = prop_.Address();
    pc.RequestTimeoutInterval = std::chrono::seconds(5);
    ASSERT_TRUE(ziruvar::prop::InitClient(pc).has_value());
  }
  void TearDown() override {
    ziruvar::prop::ResetDefaultClient();
    AfterDeliveryTest::TearDown();
  }

  void SeedSwitches(const std::vector<std::vector<dao::as::ActiveSwitch>>& hash,
                    const std::vector<dao::as::ActiveSwitch>& table,
                    const std::string& testUsers = "") {
    testing::SeedSwitches(redis_, *ext_, hash, table, testUsers);
  }
  // The messages of the order's prop_fail rows.
  std::vector<std::vector<std::optional<std::string>>> PropFailsOf(const std::string& orderID) {
    return orders_->Query("SELECT fail_msg FROM prop_fail WHERE order_id = '" + orderID +
                          "' ORDER BY id");
  }

  standins::PropServer prop_;
};

}  // namespace options::testing
