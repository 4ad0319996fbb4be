#include "common/configclient/conf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"

namespace common::configclient {
namespace {

// An unset variable and an empty one both give an empty text; the null check is needed because a
// std::string cannot be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// The json names are the keys that NewConf looks for in the settings file.
const base::FieldTable<Conf>& Conf::Fields() {
  static const base::FieldTable<Conf> t{
      "Conf",
      {
          {&Conf::AppID, "AppID", {.json = "appId"}},
          {&Conf::Cluster, "Cluster", {.json = "cluster"}},
          {&Conf::NameSpaceNames, "NameSpaceNames", {.json = "namespaceNames"}},
          {&Conf::IP, "IP", {.json = "ip"}},
          {&Conf::OneNamespaceMode, "OneNamespaceMode", {.json = "oneNamespaceMode"}},
          {&Conf::TagName, "TagName", {.json = "tagname"}},
          {&Conf::EnableLocalCache, "EnableLocalCache", {.json = "enable_local_cache"}},
      },
  };
  return t;
}

base::Result<Conf> NewConfWithENV() {
  Conf conf;
  conf.AppID = Env("apollo_appid");
  conf.Cluster = Env("apollo_cluster");
  if (conf.Cluster.empty()) conf.Cluster = "default";
  conf.NameSpaceNames = base::Split(Env("apollo_namespaces"), ',');
  conf.IP = Env("apollo_ip");
  conf.TagName = Env("apollo_tagname");
  const std::string mode = Env("apollo_onenamespacemode");
  conf.OneNamespaceMode = mode == "1" || mode == "yes";
  if (conf.AppID.empty() || conf.IP.empty()) return base::Fail("environment variable not set");
  return conf;
}

base::Result<Conf> NewConf(const std::string& name) {
  base::Result<std::string> text = base::ReadFile(name);
  if (!text) {
    if (text.error().Is(base::ErrCannotOpen())) {
      std::string line = "err: " + text.error().Text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    return base::Fail(text.error());
  }
  Conf conf;
  if (auto st = base::DecodeJson(*text, conf); !st) return base::Fail(st.error());
  return conf;
}

}  // namespace common::configclient
