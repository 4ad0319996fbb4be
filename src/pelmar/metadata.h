// Per-call metadata carried in a call context, and the context and header keys shared by the
// client and the server.
#pragma once

#include <optional>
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

// The context key under which the server hands a method the address of the connection's peer.
inline constexpr std::string_view kPeerAddrKey = "pelmar_peer";
// A context derived from ctx that carries the peer's address ("ip:port").
base::Context SetPeerAddr(const base::Context& ctx, std::string addr);
// The peer's address the server put into ctx; none for a call that did not come over a
// connection (an in-process caller).
std::optional<std::string> PeerAddr(const base::Context& ctx);

}  // namespace pelmar
