// A rig for the delivery tests: the order and log tables in one database of the test's own
// behind both pools, the MongoDB stand-in for the user data, the prop-server stand-in behind the
// default prop client, the Vantu stand-in behind the process-wide Vantu instance, catalogues of
// the test's own and the fixed clock of the data-access rig (2026-12-26 10:20:30).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/db_test_support.h"
#include "configs/fish.h"
#include "configs/params.h"
#include "dao/log_pay.h"
#include "dao/store_fixture.h"
#include "standins/prop/prop_server.h"
#include "support/catalogue_dir.h"
#include "vantuclient/instance.h"
#include "vantuclient/vantu_rig.h"
#include "ziruvar/prop/client.h"

namespace options::testing {

inline constexpr int64_t kUser = 4242;

// The order and log schemas together, so the order, prop_fail, first-recharge and memory_card
// rows of one confirmation sit in one database.
inline std::vector<std::string> DeliveryDDL() {
  std::vector<std::string> ddl = testsupport::SchemaDDL(dao::Schema::kOrder);
  for (std::string& s : dao::SchemaStatements(dao::Schema::kLog)) ddl.push_back(std::move(s));
  return ddl;
}

// One prop_fail row: the message and the order columns it copies.
struct FailRow {
  std::string msg;
  std::string order_id;
  std::string status;
  bool operator==(const FailRow&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const FailRow& r) {
  return os << "{" << r.msg << " " << r.order_id << " " << r.status << "}";
}

// One item operation as the prop server received it (reads of the user's items left out), its
// entries in ascending item id.
struct PropOp {
  std::vector<std::pair<int32_t, int64_t>> items;
  std::vector<std::string> ext;
  bool operator==(const PropOp&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const PropOp& op) {
  os << "{";
  for (const auto& [id, n] : op.items) os << id << ":" << n << " ";
  os << "[";
  for (const std::string& e : op.ext) os << "\"" << e << "\" ";
  return os << "]}";
}

class DeliveryTest : public dao::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    configs::testing::SetMySQLLog(common::db::dbtest::OpenDatabase(db_));
    configs::testing::SetMySqlLoger(common::db::dbtest::OpenDatabase(db_));
    StartMongo();

    ASSERT_TRUE(prop_.Start().has_value());
    ziruvar::prop::Config pc;
    pc.Addr = prop_.Address();
    pc.RequestTimeoutInterval = std::chrono::seconds(5);
    ASSERT_TRUE(ziruvar::prop::InitClient(pc).has_value());

    ASSERT_TRUE(vantu_.Connect());
    ASSERT_TRUE(vantu_.vantu.SetPlayer(kUser, R"({"result":0,"msg":"ok","id":4242})"));
    vantuclient::SetDefaultInstance(std::move(vantu_.instance));

    catalogues_.emplace();
    catalogues_->Write("param.yaml",
                       "goods_recharge_return:\n  goods240: true\n  goods19: false\n");
    ASSERT_TRUE(configs::InitParams().has_value());
  }
  void TearDown() override {
    vantuclient::SetDefaultInstance(nullptr);
    ziruvar::prop::ResetDefaultClient();
    // The catalogues beside the executable again, as the other tests of the program read them.
    catalogues_.reset();
    EXPECT_TRUE(configs::InitParams().has_value());
    EXPECT_TRUE(configs::InitFishConfig().has_value());
    EXPECT_TRUE(configs::InitFishGoods().has_value());
    StoreTest::TearDown();
  }

  // A paid order of the test user as the confirmation holds it: status 1, no end time.
  static dao::LogPayModel Order(std::string prop, std::string vip = "") {
    dao::LogPayModel o;
    o.Status = 1;
    o.UserID = kUser;
    o.OrderID = "2612261020300001";
    o.StartTime = "2026-12-26 10:20:00";
    o.Date = "2026-12-26";
    o.Money = 600;
    o.AppID = 504;
    o.ChannelID = 3;
    o.GameID = 12;
    o.GoodsTag = "goods12";
    o.GoodsName = "6 yuan";
    o.Prop = std::move(prop);
    o.VipProp = std::move(vip);
    o.FromType = {.String = "hall", .Valid = true};
    return o;
  }

  std::vector<FailRow> Fails() {
    std::vector<FailRow> out;
    for (auto& row : db_.Query("SELECT fail_msg, order_id, status FROM prop_fail ORDER BY id")) {
      out.push_back({row[0].value_or(""), row[1].value_or(""), row[2].value_or("")});
    }
    return out;
  }
  std::vector<std::string> FailMessages() {
    std::vector<std::string> out;
    for (const FailRow& r : Fails()) out.push_back(r.msg);
    return out;
  }
  // The item operations other than reads, in the order they arrived.
  std::vector<PropOp> Ops() {
    std::vector<PropOp> out;
    for (const standins::PropRequest& r : prop_.Requests()) {
      if (r.OpType != "recharge") continue;
      out.push_back({r.Entries, r.Ext});
      std::sort(out.back().items.begin(), out.back().items.end());
    }
    return out;
  }
  int Reads() {
    int n = 0;
    for (const standins::PropRequest& r : prop_.Requests()) n += r.OpType == "getdata";
    return n;
  }
  // Vantu requests of one operation.
  std::vector<standins::Vantu::Request> VantuRequests(const std::string& name) {
    std::vector<standins::Vantu::Request> out;
    for (auto& r : vantu_.vantu.Requests()) {
      if (r.name == name) out.push_back(r);
    }
    return out;
  }
  using StoreTest::Logged;
  bool Logged(const std::string& level, const std::string& line) {
    for (const std::string& l : StoreTest::Logged(level)) {
      if (l == line) return true;
    }
    return false;
  }

  // Whether the log holds the text (which may span lines).
  bool LogHolds(const std::string& text) {
    EXPECT_TRUE(logger_.Flush());
    return testsupport::ReadFile(log_path_).find(text) != std::string::npos;
  }

  testsupport::TestDatabase db_{DeliveryDDL()};
  std::optional<testsupport::CatalogueDir> catalogues_;
  standins::PropServer prop_;
  vantuclient::testing::VantuRig vantu_;
};

}  // namespace options::testing
