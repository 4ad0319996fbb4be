// What the order-side end-to-end tests share: the form header, the month of the order tables,
// app 1001 with its version seeded, buyers, an order placed over HTTP and its number, and the
// client's encrypted body.
//
//   e2e::SeedApp(rig, kAppKey, {5, 818});
//   rig.vantu().SetPlayer(7101, e2e::PlayerJson(7101, "110101199001011234"));
//   std::string no = e2e::Place(rig, "userid=7101&goods=goods18&type=wxpay");
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "common/utils/authcode.h"
#include "common/utils/utils.h"
#include "dao/schema.h"
#include "e2e/service_rig.h"

namespace e2e {

// Where app 1001 places its orders on channel 5.
inline constexpr char kOrderPath[] = "/order/new/1001/5/1.0.0/0";

inline const platform::http::HeaderList kForm = {
    {"Content-Type", "application/x-www-form-urlencoded"}};

// The month suffix of the order tables now ("2401").
inline std::string Month() { return dao::MonthOf(base::Now()); }

// App 1001 of product 7 on each channel under the app key, and its version "1.0.0" (id 1, not
// in review) on each channel.
inline void SeedApp(ServiceRig& rig, const std::string& appKey,
                    std::initializer_list<int> channels) {
  std::string apps, relations;
  for (int channel : channels) {
    const std::string ch = std::to_string(channel);
    apps += std::string(apps.empty() ? "" : ", ") + "(7, 1001, " + ch + ", 2, '" + appKey + "')";
    relations += std::string(relations.empty() ? "" : ", ") + "(1, 1001, " + ch + ")";
  }
  rig.apps().Exec(
      "INSERT INTO apps (product_id, app_id, channel_id, platform_id, app_key) VALUES " + apps);
  rig.apps().Exec(
      "INSERT INTO versions (id, version, is_review, status) VALUES (1, '1.0.0', 0, 2)");
  rig.apps().Exec("INSERT INTO versions_relation (vid, app_id, channel_id) VALUES " + relations);
}

// A buyer of app 1001 on channel 5, registered 2020-01-02, without VIP value; with its ID card
// when one is given.
inline std::string PlayerJson(int64_t id, const std::string& idCard = "") {
  return "{\"id\":" + std::to_string(id) +
         ",\"appid\":1001,\"channelid\":5,\"regdate\":\"2020-01-02\",\"vipvalue\":0" +
         (idCard.empty() ? std::string() : ",\"idcard\":\"" + idCard + "\"") + "}";
}

// The order number (16 characters) of a placement's answer; none when the answer has none.
inline std::optional<std::string> OrderNoOf(const std::string& body) {
  auto v = common::utils::JsonDecode(body);
  const base::Value* no = v ? v->Find("orderid") : nullptr;
  if (no == nullptr || no->AsString() == nullptr || no->AsString()->size() != 16) {
    return std::nullopt;
  }
  return *no->AsString();
}

// Places an order over HTTP through one instance and gives its number ("" after a failed
// expectation).
inline std::string Place(ServiceRig& rig, const std::string& body,
                         const std::string& path = kOrderPath, int instance = 0) {
  auto r = rig.Request("POST", path, body, kForm, instance);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return "";
  std::optional<std::string> no = OrderNoOf(r->body);
  EXPECT_TRUE(no) << r->body;
  return no.value_or("");
}

// The client's URL-safe form of an auth-code token of query under the app's key.
inline std::string Encrypted(const std::string& query, const std::string& appID,
                             const std::string& appKey) {
  std::string token = common::utils::Authcode(query, true, appID + appKey + appID);
  std::replace(token.begin(), token.end(), '/', '-');
  std::replace(token.begin(), token.end(), '+', ',');
  return token;
}

// The tables of the log-service records that name the order, in the order they arrived.
inline std::vector<std::string> SlsTables(ServiceRig& rig, const std::string& no) {
  std::vector<std::string> out;
  for (const auto& r : rig.vantu().Requests()) {
    if (r.name != "InsertSLS" || r.args.empty() || !r.args[0].AsString()) continue;
    if (r.payload.find(no) != std::string::npos) out.push_back(*r.args[0].AsString());
  }
  return out;
}

// The number a COUNT(*) query gives; -1 without a row.
inline int64_t Count(testsupport::TestDatabase& db, const std::string& sql) {
  auto rows = db.Query(sql);
  return rows.empty() ? -1 : std::stoll(rows[0][0].value_or("-1"));
}

}  // namespace e2e
