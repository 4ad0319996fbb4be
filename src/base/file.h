// Reading a whole file into memory.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// Every byte of the file. Errors: "open PATH: <system text>" (Is-equal to ErrCannotOpen) and
// "read PATH: <system text>" for a file that opened and could not be read (a directory).
Result<std::string> ReadFile(const std::string& path);

// The identity of ReadFile's open failures.
const Error& ErrCannotOpen();

}  // namespace base
