// The framework's fixed errors, compared by identity, and the error of a server's reply.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmar {

// "connection is shut down": a call on a closed client or connection.
const base::Error& ErrShutdown();
// "client request timeout": the call's context ended before the reply.
const base::Error& ErrClientRequestTimeout();
// "service list is empty": no instance to call.
const base::Error& ErrServiceListEmpty();
// A frame refused for its declared length; each carries its own text
// ("message length <n> exceeds the maximum frame size <max>").
const base::Error& ErrFrameTooLarge();

// The error a server sent in its reply: it reads as the text alone and is told apart from every
// other error by IsServiceError.
base::Error ServiceError(std::string text);
bool IsServiceError(const base::Error& err);

}  // namespace pelmar
