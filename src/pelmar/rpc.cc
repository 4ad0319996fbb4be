/*
 * Delivers a finished call to its queue; without a queue, nothing happens.
 */
#include "pelmar/rpc.h"

namespace pelmar {

void Call::done() {
  if (Done) Done->Send(shared_from_this());
}

}  // namespace pelmar
