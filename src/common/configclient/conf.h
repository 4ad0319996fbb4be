// The configuration client's settings: which application, cluster and namespaces to fetch from
// which configuration service, and how to decode them. Read from the environment variables
// apollo_* or from a JSON settings file.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace common::configclient {

// One client's settings; read-only once the client is created.
struct Conf {
  std::string AppID{};
  std::string Cluster{};
  std::vector<std::string> NameSpaceNames{};
  // Host, or host:port, of the configuration service; put into the URLs unchanged.
  std::string IP{};
  // Decode a single contributing namespace directly into the record.
  bool OneNamespaceMode = false;
  // Which key names of the record's fields the decoder uses ("yaml", "json", ...); empty is
  // replaced by "config" (the field names) when a client is started.
  std::string TagName{};
  // Keep a copy of all namespaces in a local file and fall back to it when the first load fails.
  bool EnableLocalCache = false;

  bool operator==(const Conf&) const = default;
  static const base::FieldTable<Conf>& Fields();
};

// Settings from apollo_appid, apollo_cluster ("default" when empty), apollo_namespaces (split at
// every ","), apollo_ip, apollo_tagname and apollo_onenamespacemode ("1" or "yes" turn it on).
// Fails with "environment variable not set" when apollo_appid or apollo_ip is empty or unset.
// The local cache is always off.
base::Result<Conf> NewConfWithENV();

// Settings from one JSON object in the file (a relative name is taken from the working
// directory); keys match without regard to case, absent keys leave their field empty. When the
// file cannot be opened, writes "err: " and the error text to standard output and gives that
// error; a malformed file gives the JSON reader's error.
base::Result<Conf> NewConf(const std::string& name);

}  // namespace common::configclient
