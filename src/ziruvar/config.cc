/*
 * Describes the settings once, pairing each member with its YAML and JSON key, in a table built on
 * first use and shared by later calls; a member missing here is unknown to code that reads the
 * table.
 */
#include "ziruvar/config.h"

namespace ziruvar {

const base::FieldTable<Config>& Config::Fields() {
  static const base::FieldTable<Config> t{
      "Config",
      {
          {&Config::Name, "Name", {.yaml = "name", .json = "name"}},
          {&Config::Key, "Key", {.yaml = "key", .json = "key"}},
          {&Config::Addr, "Addr", {.yaml = "addr", .json = "addr"}},
          {&Config::NacosNamesapceID,
           "NacosNamesapceID",
           {.yaml = "nacos_namespaceid", .json = "nacos_namespaceid"}},
          {&Config::NacosIP, "NacosIP", {.yaml = "nacos_ip", .json = "nacos_ip"}},
          {&Config::NacosPort, "NacosPort", {.yaml = "nacos_port", .json = "nacos_port"}},
      },
  };
  return t;
}

}  // namespace ziruvar
