#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/configclient/conf.h"
#include "common/configclient/configclient.h"
#include "fixture.h"
#include "standins/apollo.h"
#include "support/temp_dir.h"

namespace common::configclient {
namespace {

using fixture::ConfigClientTest;
using fixture::kApolloVars;

// Adds nothing to the base; it gives these tests a suite name of their own.
class SettingsTest : public ConfigClientTest {};

// An unset and an empty variable are treated alike: the cluster becomes "default" and the
// namespaces a list with one empty name. The application id and the address are required. Only "1"
// and "yes" turn the one-namespace mode on; "YES", "true" and "on" leave it off.
TEST_F(SettingsTest, FromEnvironment) {
  // The six variables in the order of kApolloVars; nullptr leaves one unset.
  struct Case {
    // Namespaces are split at each comma and nothing is trimmed or dropped: "a, b" keeps the blank
    // in " b", and "a,,b," gives four names, two of them empty.
    std::vector<const char*> env;
    std::optional<Conf> want;  // nullopt: "environment variable not set"
  } cases[] = {
      {{"pay", nullptr, nullptr, "10.0.0.1:8080", nullptr, nullptr},
       Conf{.AppID = "pay", .Cluster = "default", .NameSpaceNames = {""}, .IP = "10.0.0.1:8080"}},
      {{"pay", "", "", "h", "", ""},
       Conf{.AppID = "pay", .Cluster = "default", .NameSpaceNames = {""}, .IP = "h"}},
      {{"pay", "gray", "a,b", "h", "yaml", "1"},
       Conf{.AppID = "pay",
            .Cluster = "gray",
            .NameSpaceNames = {"a", "b"},
            .IP = "h",
            .OneNamespaceMode = true,
            .TagName = "yaml"}},
      {{"pay", nullptr, "a, b", "h", nullptr, "yes"},
       Conf{.AppID = "pay",
            .Cluster = "default",
            .NameSpaceNames = {"a", " b"},
            .IP = "h",
            .OneNamespaceMode = true}},
      {{"pay", nullptr, "a,,b,", "h", nullptr, "YES"},
       Conf{.AppID = "pay", .Cluster = "default", .NameSpaceNames = {"a", "", "b", ""}, .IP = "h"}},
      {{"pay", nullptr, "app.yaml", "h", nullptr, "true"},
       Conf{.AppID = "pay", .Cluster = "default", .NameSpaceNames = {"app.yaml"}, .IP = "h"}},
      {{"pay", nullptr, nullptr, "h", nullptr, "on"},
       Conf{.AppID = "pay", .Cluster = "default", .NameSpaceNames = {""}, .IP = "h"}},
      {{"pay", "gray", "a", nullptr, "yaml", "1"}, std::nullopt},
      {{"pay", nullptr, nullptr, "", nullptr, nullptr}, std::nullopt},
      {{"", nullptr, nullptr, "h", nullptr, nullptr}, std::nullopt},
      {{nullptr, nullptr, nullptr, "h", nullptr, nullptr}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case sets or unsets all the variables, so nothing carries over from the case before.
    for (size_t v = 0; v < std::size(kApolloVars); ++v) {
      if (cases[i].env[v] == nullptr) {
        unsetenv(kApolloVars[v]);
      } else {
        setenv(kApolloVars[v], cases[i].env[v], 1);
      }
    }
    auto got = NewConfWithENV();
    if (!cases[i].want) {
      ASSERT_FALSE(got.has_value()) << "case " << i;
      EXPECT_EQ(got.error().Text(), "environment variable not set") << "case " << i;
      // An error holds no settings, so the comparisons below must not run.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "case " << i << ": " << got.error().Text();
    EXPECT_EQ(*got, *cases[i].want) << "case " << i;
    // None of the variables can switch the local cache on; only the file has a key for it.
    EXPECT_FALSE(got->EnableLocalCache);
  }
}

// A key that is not known, such as "other", is passed over, and "{}" is valid and gives the
// default settings. A value of the wrong type, a cut-off object and an empty file are errors.
TEST_F(SettingsTest, FromFile) {
  struct Case {
    const char* json;
    std::optional<Conf> want;  // nullopt: the JSON reader's error
  } cases[] = {
      {R"({"appId":"pay","cluster":"default","namespaceNames":["application.yaml","b"],
           "ip":"10.0.0.1:8080","oneNamespaceMode":true,"tagname":"yaml",
           "enable_local_cache":true,"other":1})",
       Conf{.AppID = "pay",
            .Cluster = "default",
            .NameSpaceNames = {"application.yaml", "b"},
            .IP = "10.0.0.1:8080",
            .OneNamespaceMode = true,
            .TagName = "yaml",
            .EnableLocalCache = true}},
      // Keys match without regard to case; an absent cluster stays empty.
      {R"({"APPID":"pay","NamespaceNames":["a"],"IP":"h","TAGNAME":"json",
           "Enable_Local_Cache":true})",
       Conf{.AppID = "pay",
            .Cluster = "",
            .NameSpaceNames = {"a"},
            .IP = "h",
            .TagName = "json",
            .EnableLocalCache = true}},
      {"{}", Conf{}},
      {R"({"appId":"pay","namespaceNames":"a"})", std::nullopt},
      {R"({"appId":"pay","oneNamespaceMode":"yes"})", std::nullopt},
      {R"({"appId":"pay",)", std::nullopt},
      {"", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The cases share one path, and each write replaces the content before it is read.
    testsupport::WriteFile(dir_.File("settings.json"), cases[i].json);
    auto got = NewConf(dir_.File("settings.json"));
    if (!cases[i].want) {
      ASSERT_FALSE(got.has_value()) << "case " << i;
      // The wording belongs to the JSON reader, so the test asks only for some text.
      EXPECT_FALSE(got.error().Text().empty());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "case " << i << ": " << got.error().Text();
    EXPECT_EQ(*got, *cases[i].want) << "case " << i;
  }
}

TEST_F(SettingsTest, MissingFileIsPrintedAndGivenBack) {
  ::testing::internal::CaptureStdout();
  // The relative name is looked up in the fixture's new directory, where no such file exists.
  auto got = NewConf("apollo.json");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "open apollo.json: no such file or directory");
  // The error goes to standard output with "err: " in front and is returned without it.
  EXPECT_EQ(out, "err: open apollo.json: no such file or directory\n");

  // Without apollo_ip the environment is ignored and the missing file ends the start.
  setenv("apollo_appid", "pay", 1);
  ::testing::internal::CaptureStdout();
  auto st = Start();
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "open apollo.json: no such file or directory");
  EXPECT_EQ(out, "err: open apollo.json: no such file or directory\n");
}

TEST_F(SettingsTest, StartTakesTheFileWhenTheEnvironmentLacksTheAddress) {
  standins::Apollo apollo;
  ASSERT_TRUE(apollo.Start().has_value());
  apollo.Publish("pay", "gray", "application", {{"k", "from-file"}});
  testsupport::WriteFile(
      dir_.File("apollo.json"),
      R"({"appId":"pay","cluster":"gray","namespaceNames":["application"],"ip":")" +
          apollo.Address() + R"("})");
  setenv("apollo_appid", "other", 1);
  setenv("apollo_cluster", "default", 1);
  setenv("apollo_namespaces", "a,b", 1);

  auto st = Start(fixture::FastOptions());
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  std::shared_ptr<Client> c = defaultClient();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->conf(), (Conf{.AppID = "pay",
                             .Cluster = "gray",
                             .NameSpaceNames = {"application"},
                             .IP = apollo.Address(),
                             .TagName = "config"}));
  EXPECT_EQ(c->GetStringValue("k", "none"), "from-file");
  (void)c->Stop();  // always succeeds

  // With both required variables set, the environment decides and the file is not read.
  setenv("apollo_ip", apollo.Address().c_str(), 1);
  setenv("apollo_appid", "pay", 1);
  setenv("apollo_cluster", "gray", 1);
  setenv("apollo_namespaces", "application", 1);
  setenv("apollo_tagname", "yaml", 1);
  testsupport::WriteFile(dir_.File("apollo.json"), "not json");
  st = Start(fixture::FastOptions());
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(defaultClient()->conf().TagName, "yaml");
  EXPECT_EQ(defaultClient()->GetStringValue("k", "none"), "from-file");
  (void)defaultClient()->Stop();  // always succeeds
}

}  // namespace
}  // namespace common::configclient
