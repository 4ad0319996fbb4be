/*
 * Checks how configuration text becomes typed settings, how secrets are masked in the record line,
 * and which defaults, secret forms and message texts hold. The kKeys table drives the first two
 * tests: one generates a YAML document from it and reads the fields back by name through FieldAt,
 * the other compares it with the keys CollectKeys finds in the sample configuration. A key added
 * to the sample therefore needs a row in the table, and a row needs its key in the sample. The
 * masking test also starts from the sample, while the later tests use small inline inputs. The
 * tests share no mutable state and can run in any order.
 */
#include "configs/conf.h"
#include "configs/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sprintf.h"
#include "base/yaml.h"
#include "configs/msg.h"
#include "support/temp_dir.h"

namespace configs {
namespace {

// The path starts from __FILE__, so the sample is looked up relative to this source file, and the
// source tree must still be there when the test runs.
std::string SampleText() {
  auto path = std::filesystem::path(__FILE__).parent_path() / "../../dev/local/pay.yaml";
  return testsupport::ReadFile(path.string());
}

// Every key of the service configuration, as a path of YAML keys, and the field it fills.
struct KeyRow {
  // One or two parts joined by a dot. The YAML generator below writes just a top-level key or a
  // key one section deep, so a third part would be dropped.
  const char* key;
  // Member names joined by dots, spelt as the record's base::Struct form reports them. They can
  // differ from the key, as with mysql.addr and MysqlVelmoa.Addr.
  const char* field;
};
// Rows of one section must stay next to each other, because the generator writes a section header
// whenever the section changes, and a split section would appear twice in the YAML. A row's
// position also sets its test value, so reordering rows changes the values but not the outcome.
const KeyRow kKeys[] = {
    {"listen_port", "ListenPort"},
    {"app_domain", "AppDomain"},
    {"friend_domain", "FriendDomain"},
    {"logs.dir", "Logs.Dir"},
    {"logs.file", "Logs.File"},
    {"logs.level", "Logs.Level"},
    {"logs.savefile", "Logs.SaveFile"},
    {"redis.addr", "Redis.Addr"},
    {"redis.password", "Redis.Pwd"},
    {"redis.db", "Redis.DB"},
    {"redis.pool_size", "Redis.PoolSize"},
    {"redis.pool_timeout", "Redis.PoolTimeout"},
    {"by_redis.addr", "ByRedis.Addr"},
    {"by_redis.password", "ByRedis.Pwd"},
    {"by_redis.db", "ByRedis.DB"},
    {"by_redis.pool_size", "ByRedis.PoolSize"},
    {"by_redis.pool_timeout", "ByRedis.PoolTimeout"},
    {"game_redis.addr", "GameRedis.Addr"},
    {"game_redis.password", "GameRedis.Pwd"},
    {"game_redis.db", "GameRedis.DB"},
    {"game_redis.pool_size", "GameRedis.PoolSize"},
    {"game_redis.pool_timeout", "GameRedis.PoolTimeout"},
    {"mysql.addr", "MysqlVelmoa.Addr"},
    {"mysql.user", "MysqlVelmoa.UserName"},
    {"mysql.password", "MysqlVelmoa.Password"},
    {"mysql.db", "MysqlVelmoa.Database"},
    {"mysql.charset", "MysqlVelmoa.Charset"},
    {"mysql.max_open", "MysqlVelmoa.MaxOpen"},
    {"mysql.max_idle", "MysqlVelmoa.MaxIdle"},
    {"mysql_log.addr", "MysqlLog.Addr"},
    {"mysql_log.user", "MysqlLog.UserName"},
    {"mysql_log.password", "MysqlLog.Password"},
    {"mysql_log.db", "MysqlLog.Database"},
    {"mysql_log.charset", "MysqlLog.Charset"},
    {"mysql_log.max_open", "MysqlLog.MaxOpen"},
    {"mysql_log.max_idle", "MysqlLog.MaxIdle"},
    {"mysql_ext.addr", "MysqlExt.Addr"},
    {"mysql_ext.user", "MysqlExt.UserName"},
    {"mysql_ext.password", "MysqlExt.Password"},
    {"mysql_ext.db", "MysqlExt.Database"},
    {"mysql_ext.charset", "MysqlExt.Charset"},
    {"mysql_ext.max_open", "MysqlExt.MaxOpen"},
    {"mysql_ext.max_idle", "MysqlExt.MaxIdle"},
    {"mysql_main.addr", "MysqlMain.Addr"},
    {"mysql_main.user", "MysqlMain.UserName"},
    {"mysql_main.password", "MysqlMain.Password"},
    {"mysql_main.db", "MysqlMain.Database"},
    {"mysql_main.charset", "MysqlMain.Charset"},
    {"mysql_main.max_open", "MysqlMain.MaxOpen"},
    {"mysql_main.max_idle", "MysqlMain.MaxIdle"},
    {"nacos.name", "Nacos.Name"},
    {"nacos.key", "Nacos.Key"},
    {"nacos.addr", "Nacos.Addr"},
    {"nacos.nacos_namespaceid", "Nacos.NacosNamesapceID"},
    {"nacos.nacos_ip", "Nacos.NacosIP"},
    {"nacos.nacos_port", "Nacos.NacosPort"},
    {"brand.id", "Brand.ID"},
    {"brand.tag", "Brand.Tag"},
    {"brand.domain", "Brand.Domain"},
    {"brand.name", "Brand.Name"},
    {"brand.userfrom", "Brand.Userfrom"},
    {"brand.client", "Brand.Client"},
    {"brand.tel", "Brand.Tel"},
    {"enable_sync_recharge", "EnableSyncRecharge"},
    {"kafka.brokers", "Kafka.Brokers"},
    {"kafka.topic", "Kafka.Topic"},
    {"kafka.connect_timeout_ms", "Kafka.ConnectTimeoutMs"},
    {"mongodb_user.addrs", "MongoUser.Addrs"},
    {"mongodb_user.user", "MongoUser.User"},
    {"mongodb_user.password", "MongoUser.Password"},
    {"mongodb_user.database", "MongoUser.Database"},
    {"mongodb_user.poollimit", "MongoUser.PoolLimit"},
    {"vantu.ip", "Vantu.IP"},
    {"vantu.port", "Vantu.Port"},
    {"vantu.appid", "Vantu.AppID"},
    {"vantu.authkey", "Vantu.AuthKey"},
    {"vantu.slow_limit", "Vantu.SlowLimit"},
    {"vantu.max_pool_size", "Vantu.MaxPoolSize"},
    {"vantu.max_concurrent_requests", "Vantu.MaxConcurrentRequests"},
    {"vantu.retry_interval", "Vantu.RetryInterval"},
    {"vantu.dial_timeout", "Vantu.DialTimeout"},
    {"vantu.retry_count", "Vantu.RetryCount"},
    {"prop_server.addr", "PropServer.Addr"},
    {"prop_server.port", "PropServer.Port"},
    {"prop_server.timeout", "PropServer.TimeOut"},
    {"server.name", "Server.Name"},
    {"server.key", "Server.Key"},
    {"server.addr", "Server.Addr"},
    {"server.nacos_namespaceid", "Server.NacosNamesapceID"},
    {"server.nacos_ip", "Server.NacosIP"},
    {"server.nacos_port", "Server.NacosPort"},
    {"appstore_sandbox", "AppStoreSandbox"},
    {"deploy.builtin_app_key", "Deploy.BuiltinAppKey"},
    {"deploy.pay_host_brand1", "Deploy.PayHostBrand1"},
    {"deploy.pay_host_brand3", "Deploy.PayHostBrand3"},
    {"deploy.pay_host_other", "Deploy.PayHostOther"},
    {"deploy.partner_key", "Deploy.PartnerKey"},
    {"deploy.friend_secret", "Deploy.FriendSecret"},
    {"deploy.broadcast_ip_from", "Deploy.BroadcastIPFrom"},
    {"deploy.broadcast_ip_to", "Deploy.BroadcastIPTo"},
    {"deploy.allowed_networks", "Deploy.AllowedNetworks"},
    {"deploy.callback_callers", "Deploy.CallbackCallers"},
    {"deploy.order_timeout", "Deploy.OrderTimeout"},
    {"deploy.peer_http_timeout", "Deploy.PeerHTTPTimeout"},
    {"deploy.shutdown_timeout", "Deploy.ShutdownTimeout"},
    {"deploy.paid_recheck_timeout", "Deploy.PaidRecheckTimeout"},
    {"deploy.http_max_conns", "Deploy.HTTPMaxConns"},
    {"deploy.http_max_body_bytes", "Deploy.HTTPMaxBodyBytes"},
    {"deploy.http_read_timeout", "Deploy.HTTPReadTimeout"},
    {"deploy.rpc_max_conns", "Deploy.RPCMaxConns"},
    {"deploy.rpc_max_frame_bytes", "Deploy.RPCMaxFrameBytes"},
    {"deploy.rpc_idle_timeout", "Deploy.RPCIdleTimeout"},
    {"deploy.rpc_read_timeout", "Deploy.RPCReadTimeout"},
    {"deploy.kafka_delivery_timeout", "Deploy.KafkaDeliveryTimeout"},
    {"deploy.mysql_read_timeout", "Deploy.MySQLReadTimeout"},
    {"deploy.mysql_write_timeout", "Deploy.MySQLWriteTimeout"},
    {"deploy.mongo_timeout", "Deploy.MongoTimeout"},
    {"deploy.mongo_ping_idle", "Deploy.MongoPingIdle"},
    {"deploy.stale_paid_scan", "Deploy.StalePaidScan"},
    {"deploy.stale_paid_after", "Deploy.StalePaidAfter"},
};

// Cuts at each dot: "logs.dir" gives "logs" and "dir", and a path without a dot gives itself as
// the one part. The result is never empty, so callers may read the first part unchecked.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1) {
    out.push_back(path.substr(start, dot - start));
  }
  // What follows the last dot, or the whole path when there is none. It is added even when empty.
  out.push_back(path.substr(start));
  return out;
}

// The member of a record value found by its field names, or nil.
base::Value FieldAt(const base::Value& record, const std::string& path) {
  base::Value v = record;
  for (const std::string& name : Split(path)) {
    // A step into something that is not a record ends the search with nil, so a wrong path shows
    // up as a mismatch in the caller instead of a crash.
    const base::Struct* s = v.AsStruct();
    if (s == nullptr) return {};
    // Collected apart from v because s comes from v and is still being walked. It stays nil when
    // no field has the name.
    base::Value next;
    for (const auto& [field, value] : *s) {
      if (field == name) next = value;
    }
    v = next;
  }
  return v;
}

// Walks nested maps and adds the dotted path of each setting to out, so "logs:" holding "dir:"
// adds "logs.dir" but not "logs". A list counts as one key, and an empty map other than the
// excepted one adds nothing.
void CollectKeys(const base::Doc& d, const std::string& prefix, std::set<std::string>& out) {
  for (const base::Doc::Entry& e : d.entries) {
    std::string key = prefix.empty() ? e.key.text : prefix + "." + e.key.text;
    // A setting that is a map itself (app name to key) is one key.
    if (e.value.kind == base::Doc::Kind::kMap && key != "deploy.callback_callers") {
      CollectKeys(e.value, key, out);
    } else {
      out.insert(key);
    }
  }
}

TEST(ConfAPITest, EveryKeyFillsItsField) {
  // A document that gives every key a value of its own: a swapped or misspelt key shows.
  ConfAPI zero;
  // Server is optional. It must hold a value here, or its fields could not be found in the shape
  // and their kinds would be unknown.
  zero.Server.emplace();
  base::Value shape(zero);
  std::string yaml;
  std::string section;
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    std::vector<std::string> key = Split(kKeys[i].key);
    // A header is written at the first key of a section: "logs.dir" writes "logs:" and "logs.file"
    // right after it does not. A top-level key clears the section, so the next nested key starts
    // one again.
    if (key.size() == 2 && key[0] != section) yaml += key[0] + ":\n";
    section = key.size() == 2 ? key[0] : "";
    std::string value;
    // The field's kind in an otherwise untouched record decides how the value is written, since
    // decoding needs a value of a fitting type. Row 3, logs.dir, is a string and gets "v3" in
    // quotes; row 5, logs.level, is a number and gets 6.
    switch (FieldAt(shape, kKeys[i].field).kind()) {
      case base::Value::Kind::kBool:
        value = "true";
        break;
      case base::Value::Kind::kString:
        value = base::Sprintf("\"v%d\"", i);
        break;
      case base::Value::Kind::kList:
        value = base::Sprintf("[\"v%d\"]", i);
        break;
      case base::Value::Kind::kMap:
        value = base::Sprintf("{\"k%d\": \"v%d\"}", i, i);
        break;
      default:
        // Counting from 1 keeps the first row from getting 0, which a number that was never filled
        // could also hold.
        value = std::to_string(i + 1);
        break;
    }
    yaml += (key.size() == 2 ? "  " + key[1] : key[0]) + ": " + value + "\n";
    expected.push_back(value);
  }

  auto parsed = base::YamlValue(yaml);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  ConfAPI c;
  auto st = base::DecodeValue(*parsed, c, "yaml");  // the configuration client's road
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  base::Value got(c);
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    base::Value v = FieldAt(got, kKeys[i].field);
    // The decoded value is turned back into the form it had in the YAML, quotes and brackets
    // included, so it can be compared with the stored text as is.
    std::string text = base::Text(v);
    if (v.kind() == base::Value::Kind::kString) text = "\"" + text + "\"";
    if (v.kind() == base::Value::Kind::kList) text = "[\"" + base::Text((*v.AsList())[0]) + "\"]";
    // Anything but a single entry keeps its plain text and fails the comparison; begin() is not
    // read on an empty map.
    if (v.kind() == base::Value::Kind::kMap && v.AsMap()->size() == 1) {
      const auto& [k, val] = *v.AsMap()->begin();
      text = "{\"" + base::Text(k) + "\": \"" + base::Text(val) + "\"}";
    }
    EXPECT_EQ(text, expected[i]) << kKeys[i].key;
  }
}

TEST(ConfAPITest, SampleConfigurationHasEveryKeyAndDecodes) {
  std::string text = SampleText();
  ASSERT_FALSE(text.empty());
  auto doc = base::ParseYaml(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  std::set<std::string> keys;
  CollectKeys(*doc, "", keys);
  std::set<std::string> want;
  for (const KeyRow& r : kKeys) want.insert(r.key);
  // Equality of the sets catches both directions: a key in the sample without a row, and a row
  // whose key the sample lacks.
  EXPECT_EQ(keys, want);

  // The same text is decoded straight from YAML and by way of a generic value. Both must fill the
  // record alike, so the checks after the comparison need to look at one of them only.
  ConfAPI direct;
  ASSERT_TRUE(base::DecodeYaml(text, direct).has_value());
  auto value = base::YamlValue(text);
  ASSERT_TRUE(value.has_value());
  ConfAPI by_client;
  auto st = base::DecodeValue(*value, by_client, "yaml");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(by_client, direct);
  EXPECT_EQ(direct.ListenPort, 8080);
  EXPECT_EQ(direct.MysqlLog.Database, "pay_log");
  EXPECT_EQ(direct.Kafka.Brokers, std::vector<std::string>{"127.0.0.1:9092"});
  ASSERT_TRUE(direct.Server.has_value());
  EXPECT_EQ(direct.Server->NacosPort, 8848u);
}

TEST(ConfAPITest, RecordLineMasksEverySecret) {
  auto value = base::YamlValue(SampleText());
  ASSERT_TRUE(value.has_value());
  ConfAPI c;
  ASSERT_TRUE(base::DecodeValue(*value, c, "yaml").has_value());
  // Pointers into c, so the loop below can overwrite each secret in place. Taking the address of
  // Server's key requires the sample to have a server section.
  std::vector<std::string*> secrets = {
      &c.Redis.Pwd,         &c.ByRedis.Pwd,         &c.GameRedis.Pwd,      &c.MysqlVelmoa.Password,
      &c.MysqlLog.Password, &c.MysqlExt.Password,   &c.MysqlMain.Password, &c.MongoUser.Password,
      &c.Vantu.AuthKey,     &c.Nacos.Key,           &c.Server->Key,        &c.Deploy.BuiltinAppKey,
      &c.Deploy.PartnerKey, &c.Deploy.FriendSecret,
  };
  for (auto& [app, key] : c.Deploy.CallbackCallers) secrets.push_back(&key);
  // Without at least one caller in the sample, the masking of this map's values would go untested.
  ASSERT_FALSE(c.Deploy.CallbackCallers.empty());
  // Each secret gets a recognisable text, "secret-00" onwards, so one search for "secret-" finds
  // any that slips into the line.
  for (size_t i = 0; i < secrets.size(); ++i) *secrets[i] = base::Sprintf("secret-%02d", i);

  std::string line = RecordLine(c);
  EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("Pwd:******"), std::string::npos) << line;
  EXPECT_NE(line.find("AuthKey:******"), std::string::npos) << line;
  // A setting that is not secret must still be readable, so masking the whole section would fail
  // here.
  EXPECT_NE(line.find("AppID:pay-local"), std::string::npos) << line;
  EXPECT_EQ(*secrets[0], "secret-00");  // the record itself keeps its values

  c.Redis.Pwd = "";
  EXPECT_EQ(Masked(c).Redis.Pwd, "") << "an empty secret stays empty";
  EXPECT_EQ(Masked(c).Server->Key, kMasked);
  // Ends the life of the Server key that secrets points to, so that list must not be used from
  // here on. Masking must also cope with an absent Server.
  c.Server.reset();
  EXPECT_NE(RecordLine(c).find("Server:<nil>"), std::string::npos);
}

TEST(ConfAPITest, AbsentDeploySettingsKeepTheirDefaults) {
  ConfAPI c;
  // The deploy section is present but holds one key, which shows that defaults are kept per
  // setting and not just when the whole section is left out.
  ASSERT_TRUE(base::DecodeYaml("listen_port: 1\ndeploy:\n  partner_key: k\n", c).has_value());
  EXPECT_EQ(c.Deploy.PartnerKey, "k");
  EXPECT_EQ(c.Deploy.AllowedNetworks, (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
  EXPECT_TRUE(c.Deploy.CallbackCallers.empty());
  EXPECT_EQ(c.Deploy.OrderTimeout, 30);
  EXPECT_EQ(c.Deploy.PeerHTTPTimeout, 10);
  EXPECT_EQ(c.Deploy.ShutdownTimeout, 10);
}

TEST(DeploySecretsTest, OnlySecretsOfTheirFormAreUsable) {
  struct Case {
    std::string text;
    // One column serves both checks, as the two keys share the same form.
    bool key;     // partner key and built-in app key: 32 hex digits
    bool secret;  // friends-circle secret: 8 letters and digits
  };
  // The cases sit on the edges of each form: one character short, one too many, and one wrong
  // character at the right length. Hex digits of either case are accepted.
  for (const Case& c : std::vector<Case>{
           {"", false, false},
           {"0123456789abcdef0123456789abcdef", true, false},
           {"0123456789abcdefABCDEF0123456789", true, false},
           {"0123456789abcdef0123456789abcde", false, false},
           {"0123456789abcdef0123456789abcdef0", false, false},
           {"0123456789abcdef0123456789abcdeg", false, false},
           {"0123456789abcdef 123456789abcdef", false, false},
           {"Loc4lFcs", false, true},
           {"Loc4lFc", false, false},
           {"Loc4lFcs9", false, false},
           {"Loc4-Fcs", false, false},
       }) {
    // The quotes make the empty text and an inner space visible in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(IsPartnerKey(c.text), c.key);
    EXPECT_EQ(IsBuiltinAppKey(c.text), c.key);
    EXPECT_EQ(IsFriendSecret(c.text), c.secret);
  }
}

TEST(ZiruvarConfigTest, SameKeysInYamlAndJsonAndOmittedKeysStayZero) {
  ziruvar::Config from_yaml;
  ASSERT_TRUE(base::DecodeYaml("name: pay\nkey: k\nnacos_ip: 10.0.0.2\n", from_yaml).has_value());
  ziruvar::Config from_json;
  ASSERT_TRUE(
      base::DecodeJson(R"({"name":"pay","key":"k","nacos_ip":"10.0.0.2"})", from_json).has_value());
  EXPECT_EQ(from_yaml, from_json);
  EXPECT_EQ(from_yaml.Name, "pay");
  // Keys absent from both texts leave an empty string and a zero port, not an error.
  EXPECT_EQ(from_yaml.Addr, "");
  EXPECT_EQ(from_yaml.NacosPort, 0u);
}

TEST(VantuOptionTest, DefaultsAtCreation) {
  struct Case {
    int64_t max_concurrent, retry_interval, retry_count;
    int64_t want_max_concurrent, want_retry_interval, want_retry_count;
  };
  // Zero means not set and takes the default in all three settings. A negative value is replaced
  // for the concurrency limit but kept for the retry settings: -5, -1, -1 becomes 51200, -1, -1.
  const Case cases[] = {
      {0, 0, 0, 51200, 500, 10},
      {-5, -1, -1, 51200, -1, -1},
      {7, 20, 3, 7, 20, 3},
  };
  for (const Case& c : cases) {
    vantuclient::Option o;
    o.MaxConcurrentRequests = c.max_concurrent;
    o.RetryInterval = c.retry_interval;
    o.RetryCount = c.retry_count;
    o.ApplyDefaults();
    EXPECT_EQ(o.MaxConcurrentRequests, c.want_max_concurrent) << c.max_concurrent;
    EXPECT_EQ(o.RetryInterval, c.want_retry_interval) << c.retry_interval;
    EXPECT_EQ(o.RetryCount, c.want_retry_count) << c.retry_count;
  }

  vantuclient::Option from_json;
  ASSERT_TRUE(
      base::DecodeJson(R"({"appid":"a","authkey":"k","slow_limit":1500})", from_json).has_value());
  EXPECT_EQ(from_json.AppID, "a");
  EXPECT_EQ(from_json.SlowLimit, 1500);
}

// A code outside the table, negative ones included, gives the text "unknow". Texts are compared
// exactly as spelt, so correcting a spelling in the table breaks this test.
TEST(MsgTest, CodesAndUnknown) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "ok"},          {1025, "PARAMETER INTERGER ERROR"},
      {1026, "JSON ERR"}, {1045, "DATABASE ERROR"},
      {120, "unknow"},    {-1, "unknow"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(Msg(code), text) << code;
  // Matches the four known codes above, so adding a code to the table means adding its case here
  // and raising the count.
  EXPECT_EQ(mRsp.size(), 4u);
}

}  // namespace
}  // namespace configs
