// The pay-type extension fields of an order: the fields some pay channels need beside the order
// itself (a channel's user id, a mini-game's account and zone, a store's ware id), copied from
// the request's working set into the Ext map of the pay platform's order.
//
//   order.mutable_ext()->insert(ext.begin(), ext.end());  // ext = handler::GetExtMap(parm)
#pragma once

#include <map>
#include <string>

#include "handler/working_set.h"

namespace handler {

// The fields of the pay type in parmMap's "type" (compared exactly): each key its row lists,
// copied from parmMap, a missing one as "". An unknown type gives an empty map.
std::map<std::string, std::string> GetExtMap(const ParmMap& parmMap);

}  // namespace handler
