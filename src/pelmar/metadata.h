// Per-call metadata carried in a call context, and the context and header keys shared by the
// client and the server.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "pelmar/header.h"

namespace pelmar {

// The context key under which a call's metadata map travels.
inline constexpr std::string_view kMetaDataKey = "pelmar_meta_data";
// As a context key (any value): the caller wants no reply. As a header metadata key with the
// value "yes": the server must not answer.
inline constexpr std::string_view kIgnoreReplyKey = "pelmar_ignore_reply";

// When ctx already holds a map, sets key in that very map (every context and header sharing it
// sees the entry) and gives ctx itself; otherwise a context derived from ctx holding a new map
// with the one entry.
base::Context SetMeta(const base::Context& ctx, std::string key, std::string val);
// A context derived from ctx that holds data itself.
base::Context SetMetaData(const base::Context& ctx, MetaDataPtr data);
// The map ctx holds; nullptr when there is none.
MetaDataPtr GetMetaData(const base::Context& ctx);

}  // namespace pelmar
