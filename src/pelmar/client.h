// The RPC client: calls "service.method" on an instance of the service that the registry lists
// and the balancer chooses, over one pipelined connection per instance that is opened by the
// first call to the instance and kept for later calls.
//
//   std::shared_ptr<pelmar::Client> client = pelmar::NewClient();
//   base::Status st = client->Call(base::Context(), "payservice.Order", order, reply);
// where order and reply are records of the codec (generated Protocol Buffers records).
#pragma once

#include <memory>

#include "pelmar/rpc.h"

namespace pelmar {

// An open client with an empty connection cache and a copy of the global client filters; no
// connection is made until the first call. Any number of tasks may use it at once.
//
// - Call: splits the name at its last dot ("pelmar.client.selectClient: service.method request
//   ill-formed: <name>" without one), looks the service up in the registry of the framework's
//   slot, lets the balancer choose (ErrServiceListEmpty() when there is no instance), takes or
//   opens the instance's connection (concurrent first calls share one dial; a failed dial gives
//   "failed to create base client: <dial error>" to the dialling caller and "failed to create
//   base client" to those waiting with it) and calls through the filters. An error other than
//   a ServiceError drops the connection: it is closed and the next call dials again.
// - Go: the same steps, giving the Call at once; it never drops a connection.
// - AddFilter: the filter wraps connections opened afterwards; the first filter is outermost.
// - Close: every cached connection is closed (waiting for a dial under way) and the registry
//   stopped; later calls give ErrShutdown(). Never fails.
std::shared_ptr<Client> NewClient(ClientOption option = {});

}  // namespace pelmar
