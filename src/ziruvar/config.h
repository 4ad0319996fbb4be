// The settings that name this service on the company platform: its name and key, where it
// listens and where its Nacos registry is. Decoded from YAML or JSON under the same keys.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"

namespace ziruvar {

struct Config {
  std::string Name;              // service name in Nacos and for RPC; sent as "app"
  std::string Key;               // the service's platform key; sent as "appkey"; a secret
  std::string Addr;              // listen address: host:port, or a bare port
  std::string NacosNamesapceID;  // Nacos namespace id
  std::string NacosIP;           // Nacos server address
  uint64_t NacosPort = 0;        // Nacos server port

  bool operator==(const Config&) const = default;
  static const base::FieldTable<Config>& Fields();
};

}  // namespace ziruvar
