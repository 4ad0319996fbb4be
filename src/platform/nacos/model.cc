/*
 * Turns the hosts of a list answer into the Instance records that callers see, and names the JSON
 * key of each member of the four wire records. Each Fields() builds its table once, on first use,
 * and then hands out a reference to that same object. The naming client decodes the list and
 * heartbeat answers from JSON, while it encodes BeatInfo into the body of a heartbeat.
 */
#include "platform/nacos/model.h"

namespace platform::nacos::wire {

Instance Host::ToInstance() const {
  Instance i;
  i.instance_id = instanceId;
  i.ip = ip;
  i.port = port;
  i.weight = weight;
  i.healthy = healthy;
  i.enabled = enabled;
  i.ephemeral = ephemeral;
  i.cluster_name = clusterName;
  i.service_name = serviceName;
  i.metadata = metadata;
  // A flag that was sent wins over health: valid=false with healthy=true gives false, while an
  // absent flag with healthy=true gives true. Host::valid has to stay optional, or an absent flag
  // could not be told from false.
  i.valid = valid.value_or(healthy);
  i.marked = marked;
  return i;
}

const base::FieldTable<Host>& Host::Fields() {
  // A function-local static is initialized once even when several threads make the first call
  // together. A member added to Host needs a row here and a line in ToInstance to reach callers.
  static const base::FieldTable<Host> t{
      "Host",
      {
          {&Host::instanceId, "instanceId", {.json = "instanceId"}},
          {&Host::ip, "ip", {.json = "ip"}},
          {&Host::port, "port", {.json = "port"}},
          {&Host::weight, "weight", {.json = "weight"}},
          {&Host::healthy, "healthy", {.json = "healthy"}},
          {&Host::enabled, "enabled", {.json = "enabled"}},
          {&Host::ephemeral, "ephemeral", {.json = "ephemeral"}},
          {&Host::clusterName, "clusterName", {.json = "clusterName"}},
          {&Host::serviceName, "serviceName", {.json = "serviceName"}},
          {&Host::metadata, "metadata", {.json = "metadata"}},
          {&Host::valid, "valid", {.json = "valid", .omitempty = true}},
          {&Host::marked, "marked", {.json = "marked"}},
      },
  };
  return t;
}

const base::FieldTable<ServiceAnswer>& ServiceAnswer::Fields() {
  static const base::FieldTable<ServiceAnswer> t{
      "ServiceAnswer",
      {
          {&ServiceAnswer::name, "name", {.json = "name"}},
          {&ServiceAnswer::clusters, "clusters", {.json = "clusters"}},
          {&ServiceAnswer::cacheMillis, "cacheMillis", {.json = "cacheMillis"}},
          {&ServiceAnswer::lastRefTime, "lastRefTime", {.json = "lastRefTime"}},
          {&ServiceAnswer::checksum, "checksum", {.json = "checksum"}},
          {&ServiceAnswer::hosts, "hosts", {.json = "hosts"}},
      },
  };
  return t;
}

const base::FieldTable<BeatAnswer>& BeatAnswer::Fields() {
  static const base::FieldTable<BeatAnswer> t{
      "BeatAnswer",
      {
          {&BeatAnswer::clientBeatInterval, "clientBeatInterval", {.json = "clientBeatInterval"}},
          {&BeatAnswer::code, "code", {.json = "code"}},
          {&BeatAnswer::lightBeatEnabled,
           "lightBeatEnabled",
           {.json = "lightBeatEnabled", .omitempty = true}},
      },
  };
  return t;
}

const base::FieldTable<BeatInfo>& BeatInfo::Fields() {
  static const base::FieldTable<BeatInfo> t{
      "BeatInfo",
      {
          {&BeatInfo::serviceName, "serviceName", {.json = "serviceName"}},
          {&BeatInfo::ip, "ip", {.json = "ip"}},
          {&BeatInfo::port, "port", {.json = "port"}},
          {&BeatInfo::cluster, "cluster", {.json = "cluster"}},
          {&BeatInfo::weight, "weight", {.json = "weight"}},
          {&BeatInfo::metadata, "metadata", {.json = "metadata"}},
          {&BeatInfo::ephemeral, "ephemeral", {.json = "ephemeral"}},
      },
  };
  return t;
}

}  // namespace platform::nacos::wire
