/*
 * Builds the client's settings from one of two sources, environment variables or a JSON file, and
 * returns either a filled Conf or an error. The sources are not merged: each function starts from
 * an empty Conf. Only the environment path checks for required values and fills in a cluster name.
 */
#include "common/configclient/conf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/json.h"

namespace common::configclient {
namespace {

// An unset variable and an empty one both give an empty text; the null check is needed because a
// std::string cannot be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Every part between the commas, untrimmed; an empty text gives one empty part.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) break;
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // The text after the last comma is added even when empty, so the list never is: "a,,b" gives
  // "a", "", "b", and "a," gives "a", "".
  parts.push_back(text.substr(start));
  return parts;
}

// The system's text for errno, in lower case as error texts are written here.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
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
  conf.NameSpaceNames = SplitCommas(Env("apollo_namespaces"));
  conf.IP = Env("apollo_ip");
  conf.TagName = Env("apollo_tagname");
  const std::string mode = Env("apollo_onenamespacemode");
  // The comparison is exact: "true" or "YES" leaves the mode off.
  conf.OneNamespaceMode = mode == "1" || mode == "yes";
  if (conf.AppID.empty() || conf.IP.empty()) return base::Fail("environment variable not set");
  return conf;
}

base::Result<Conf> NewConf(const std::string& name) {
  std::FILE* file = std::fopen(name.c_str(), "rb");
  if (file == nullptr) {
    // errno is read here, before the output calls below can change it.
    base::Error err("open " + name + ": " + ErrnoText(errno));
    std::string line = "err: " + err.Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return base::Fail(err);
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
  const bool failed = std::ferror(file) != 0;
  // Kept because fclose may change errno before the message is built.
  const int read_errno = errno;
  std::fclose(file);
  if (failed) return base::Fail("read " + name + ": " + ErrnoText(read_errno));
  Conf conf;
  if (auto st = base::DecodeJson(text, conf); !st) return base::Fail(st.error());
  return conf;
}

}  // namespace common::configclient
