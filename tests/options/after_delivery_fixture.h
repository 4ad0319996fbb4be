// A rig for the confirmation-side steps: the store rig (Redis, the logger's lines, a fixed clock)
// with the parts a test asks for in its constructor (the log and ext databases, the MongoDB
// stand-in, the order database of December 2026, the Vantu stand-in behind the process-wide
// client, whose request log holds the notices and log records sent), the sample parameter and
// fishing catalogues and a configuration record whose brand tests choose.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/db_test_support.h"
#include "configs/config.h"
#include "configs/fish.h"
#include "configs/params.h"
#include "dao/log_pay.h"
#include "dao/store_fixture.h"
#include "options/sample_catalogues.h"
#include "vantuclient/vantu_rig.h"

namespace options::testing {

class AfterDeliveryTest : public dao::testing::StoreTest {
 protected:
  static void SetUpTestSuite() { LoadSampleCatalogues(); }
  struct Parts {
    bool user_data = false;  // log and ext databases, MongoDB
    bool orders = false;
    bool vantu = false;
  };
  explicit AfterDeliveryTest(Parts parts) : parts_(parts) {}

  void SetUp() override {
    if (parts_.user_data) {
      UseLogDatabase();
      UseExtDatabase();
    }
    StoreTest::SetUp();
    if (parts_.user_data) StartMongo();
    if (parts_.orders) {
      orders_.emplace(testsupport::SchemaDDL(dao::Schema::kOrder, {"2612"}));
      configs::testing::SetMySQLLog(common::db::dbtest::OpenDatabase(*orders_));
    }
    SetBrand(2);
    if (parts_.vantu) {
      vantu_.emplace();
      ASSERT_TRUE(vantu_->Connect());
      vantuclient::SetDefaultInstance(std::move(vantu_->instance));
      vantu_->vantu.SetPlayer(kUser, R"({"id":7001,"appid":264,"channelid":818})");
      vantu_->vantu.ClearRequests();
    }
  }
  void TearDown() override {
    if (parts_.vantu) vantuclient::SetDefaultInstance(nullptr);
    StoreTest::TearDown();
  }

  // Applies a configuration record with this brand and deploy section (the logger keeps the
  // rig's settings).
  void SetBrand(int64_t brand, configs::EntityDeploy deploy = {}) {
    configs::ConfAPI conf;
    conf.ListenPort = 8080;
    conf.Logs.Dir = dir_.path();
    conf.Logs.File = "pay";
    conf.Logs.Level = common::logs::kDebug;
    conf.Brand.ID = brand;
    conf.Deploy = std::move(deploy);
    ASSERT_TRUE(configs::reload(conf));
  }

  // An order of the buyer kUser as the confirmation holds it after the delivered update.
  static dao::LogPayModel Order(const std::string& tag, const std::string& orderID = kOrderNo) {
    dao::LogPayModel o;
    o.Status = 2;
    o.UserID = kUser;
    o.StartTime = "2026-12-26 10:19:00";
    o.Date = "2026-12-26";
    o.Money = 600;
    o.Type = "wxpub";
    o.OrderID = orderID;
    o.TransactionID = "T-1";
    o.AppID = 264;
    o.ChannelID = 818;
    o.GoodsTag = tag;
    o.GoodsName = "六元礼包";
    o.Prop = "a:0:{}";
    o.VipProp = "a:0:{}";
    o.CallbackAPIVersion = "2.0.0";
    return o;
  }

  // The requests of one Vantu operation received so far.
  std::vector<standins::Vantu::Request> Sent(const std::string& op) {
    std::vector<standins::Vantu::Request> out;
    for (auto& r : vantu_->vantu.Requests()) {
      if (r.name == op) out.push_back(r);
    }
    return out;
  }

  static constexpr int64_t kUser = 7001;
  static constexpr const char* kOrderNo = "2612261020300001";

  Parts parts_;
  std::optional<testsupport::TestDatabase> orders_;
  std::optional<vantuclient::testing::VantuRig> vantu_;
};

}  // namespace options::testing
