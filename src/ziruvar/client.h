// The process's one shared RPC client, through which the service calls other platform services
// (the pay platform's order method above all). QuickServe stores the real client before serving
// starts; the HTTP handlers may run earlier, so the shared client is usable from the first
// moment and answers with an error until then.
//
//   paysdk::protocol::ReplyOrder reply;
//   base::Status st = ziruvar::Client().Call(base::Context(), "payservice.Order", order, reply);
#pragma once

#include <memory>

#include "base/error.h"
#include "pelmar/rpc.h"

namespace ziruvar {

// "rpc client is not ready": a call made through the shared client before QuickServe created
// it. Compared by identity.
const base::Error& ErrClientNotReady();

// The shared client. Until a client is stored, Call and Go fail with ErrClientNotReady, Close
// succeeds without effect, and a filter given to AddFilter is handed on to the client once it is
// stored. Afterwards every operation goes to the stored client; after its Close it answers as a
// closed client does.
pelmar::Client& Client();

// Stores c as the shared client (QuickServe does so once; tests store their own). Null puts the
// not-ready state back.
void SetClient(std::shared_ptr<pelmar::Client> c);

}  // namespace ziruvar
