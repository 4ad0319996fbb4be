// Standard Base64 (A-Z a-z 0-9 + /) with "=" padding: one encoder and the two readings the
// service needs, a lenient one for addresses callers send and a strict one for JSON bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view bytes);

// Restores missing padding, skips line feeds and carriage returns, and decodes; at the first
// group of four that is not valid Base64 it stops and gives the bytes decoded before it.
std::string Base64Decode(std::string_view text);

// Only whole groups of four with padding at the very end; none for anything else.
std::optional<std::string> Base64DecodeStrict(std::string_view text);

}  // namespace base
