// The client of one connection to one service instance: calls are pipelined over it and their
// replies matched by sequence number; one task writes, one reads, one sends heartbeats.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "pelmar/rpc.h"

namespace pelmar {

// Dials addr through a new transport from the framework's slot and starts the connection's send,
// receive and heartbeat tasks; uses the protocol and the codec in the slots as they are now.
// Errors: the dial error; "transporter undefined", "protocol undefined" or "codec undefined"
// when a slot is empty.
//
// The base client's operations:
// - Go sends the call and gives it at once; it arrives in done when it completes (a new queue
//   of capacity 10 when done is null). A done queue of capacity 0 stops the process with
//   "pelmar.baseClient.Go: done channel is unbuffered".
// - Call waits for the reply or for ctx to end, whichever comes first; a context that ends
//   gives ErrClientRequestTimeout(). A context without deadline waits until the reply arrives
//   or the connection fails. A call whose context holds a value under kIgnoreReplyKey
//   completes once its frame is encoded and tells the server not to answer.
// - A reply carrying an error text completes its call with ServiceError(text); a reply body
//   that does not decode completes its call with "reading body <decoder text>" and ends the
//   connection, failing every other call pending on it with the decoder's error.
// - Close closes the connection (ErrShutdown() when it is closing or closed already); the
//   calls pending on it fail with the connection's read error.
// - Calls on a connection that is shut down fail with ErrShutdown().
// - Every HeartbeatInterval seconds (60 when 0 or less) a heartbeat goes out and its echo is
//   awaited; a failed heartbeat is logged and closes the connection.
base::Result<std::shared_ptr<BaseClient>> NewBaseClient(const std::string& network,
                                                        const std::string& addr,
                                                        ClientOption option);

}  // namespace pelmar
