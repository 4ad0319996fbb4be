// A rig for the purchase-rule tests: the sample catalogues of yamls/, the order database (with
// the month tables the test names) and the log database made from schema/, the main and game
// Redis on a database of the test's own, the logger's lines and a fixed clock (from
// dao::testing::StoreTest), and on demand the prop-server and Vantu stand-ins as the process's
// default clients.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uidgen/uidgen.h"
#include "configs/config.h"
#include "configs/fish.h"
#include "configs/goods.h"
#include "configs/params.h"
#include "dao/store_fixture.h"
#include "options/sample_catalogues.h"
#include "standins/prop/prop_server.h"
#include "standins/vantu/vantu.h"
#include "vantuclient/instance.h"
#include "ziruvar/prop/client.h"

namespace options::testing {

class RulesTest : public dao::testing::StoreTest {
 protected:
  static void SetUpTestSuite() {
    LoadSampleCatalogues();
    ASSERT_TRUE(configs::InitFishGoods());
    ASSERT_TRUE(configs::InitGoodsConfig());
  }

  // Called before SetUp: the month tables of the order database (the fixed clock's month is
  // 2612).
  void UseOrderMonths(std::vector<std::string> months) { months_ = std::move(months); }

  void SetUp() override {
    UseLogDatabase();
    StoreTest::SetUp();
    order_.emplace(testsupport::SchemaDDL(dao::Schema::kOrder, months_));
    configs::testing::SetMySQLLog(common::db::dbtest::OpenDatabase(*order_));
    platform::redis::Options o;
    o.addr = redis_.addr().Text();
    o.db = redis_.db();
    ASSERT_TRUE(configs::initgameRedis(o).has_value());
    SetBrand(1);
  }

  void TearDown() override {
    if (prop_started_) ziruvar::prop::ResetDefaultClient();
    vantuclient::SetDefaultInstance(nullptr);
    StoreTest::TearDown();
  }

  // Applies a configuration record with this brand id (and the logger at debug level).
  void SetBrand(int64_t id) {
    configs::ConfAPI c;
    c.ListenPort = 8080;
    c.Logs = {.Dir = dir_.path(), .File = "pay", .Level = 3, .SaveFile = false};
    c.Brand.ID = id;
    ASSERT_TRUE(configs::reload(c).has_value());
  }

  // The prop-server stand-in as the default prop client's peer.
  void StartProp() {
    ASSERT_TRUE(prop_.Start().has_value());
    ziruvar::prop::ResetDefaultClient();
    ziruvar::prop::Config config;
    config.Addr = prop_.Address();
    ASSERT_TRUE(ziruvar::prop::InitClient(config).has_value());
    prop_started_ = true;
  }

  // The Vantu stand-in as the default Vantu instance's peer.
  void StartVantu() {
    ASSERT_TRUE(vantu_.Start().has_value());
    const std::string addr = vantu_.Address();
    vantu_option_.IP = "127.0.0.1";
    vantu_option_.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
    vantu_option_.AppID = "10001";
    vantu_option_.AuthKey = "vantu-standin-key";
    vantuclient::InstanceHooks hooks;
    hooks.pause = [](std::chrono::milliseconds) {};
    hooks.call_timeout = std::chrono::seconds(10);
    auto inst = vantuclient::Instance::Create(vantuclient::OptionRef(&vantu_option_, &vantu_lock_),
                                              std::move(hooks));
    ASSERT_TRUE(inst.has_value()) << inst.error().Text();
    vantuclient::SetDefaultInstance(std::move(*inst));
  }

  // The unique-id generator behind the order numbers, on the test's Redis.
  void StartUidGen() {
    ASSERT_TRUE(common::uidgen::Init(redis_.addr().Text(), "", "uidgen", redis_.db()));
  }

  // The rows of a query on the order or the log database.
  testsupport::TestDatabase& OrderDB() { return *order_; }
  testsupport::TestDatabase& LogDB() { return *log_; }

  // The Vantu requests of one operation.
  std::vector<standins::Vantu::Request> VantuCalls(const std::string& op) {
    std::vector<standins::Vantu::Request> out;
    for (auto& r : vantu_.Requests()) {
      if (r.name == op) out.push_back(r);
    }
    return out;
  }

  standins::PropServer prop_;
  standins::Vantu vantu_;

 private:
  std::vector<std::string> months_ = {"2612"};
  std::optional<testsupport::TestDatabase> order_;
  bool prop_started_ = false;
  vantuclient::Option vantu_option_;
  base::RWLock vantu_lock_;
};

}  // namespace options::testing
