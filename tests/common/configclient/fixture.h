// Shared set-up of the configuration client's tests: a private working directory (the client
// reads apollo.json and writes its cache file there), the apollo_* variables cleared, and
// short waits so no test waits out the production intervals.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/configclient/client.h"
#include "support/temp_dir.h"

namespace common::configclient::fixture {

inline constexpr const char* kApolloVars[] = {"apollo_appid",      "apollo_cluster",
                                              "apollo_namespaces", "apollo_ip",
                                              "apollo_tagname",    "apollo_onenamespacemode"};

inline ClientOptions FastOptions() {
  using std::chrono::milliseconds;
  return ClientOptions{.poll_interval = milliseconds(20),
                       .fetch_timeout = milliseconds(2000),
                       .poll_timeout = milliseconds(10000)};
}

// Runs the test in a fresh working directory with every apollo_* variable unset; both are
// restored afterwards.
class ConfigClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    for (const char* name : kApolloVars) {
      if (const char* v = std::getenv(name)) saved_env_[name] = v;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kApolloVars) unsetenv(name);
    for (const auto& [name, value] : saved_env_) setenv(name.c_str(), value.c_str(), 1);
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
  }

  testsupport::TempDir dir_;

 private:
  std::string saved_cwd_;
  std::map<std::string, std::string> saved_env_;
};

}  // namespace common::configclient::fixture
