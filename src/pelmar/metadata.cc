/*
 * Stores metadata and the peer address as typed values under fixed context keys. Setters derive a
 * new context through base::WithValue, which the caller must use from then on, except that SetMeta
 * writes into a map already present.
 */
#include "pelmar/metadata.h"

#include <utility>

namespace pelmar {

base::Context SetMeta(const base::Context& ctx, std::string key, std::string val) {
  // A null map stored in ctx counts as none, so a new one is made in a derived context.
  if (MetaDataPtr md = GetMetaData(ctx)) {
    (*md)[std::move(key)] = std::move(val);
    return ctx;
  }
  auto md = std::make_shared<MetaData>();
  md->emplace(std::move(key), std::move(val));
  return SetMetaData(ctx, std::move(md));
}

base::Context SetMetaData(const base::Context& ctx, MetaDataPtr data) {
  return base::WithValue(ctx, std::string(kMetaDataKey), std::move(data));
}

MetaDataPtr GetMetaData(const base::Context& ctx) {
  const MetaDataPtr* md = ctx.Get<MetaDataPtr>(kMetaDataKey);
  return md ? *md : nullptr;
}

base::Context SetPeerAddr(const base::Context& ctx, std::string addr) {
  return base::WithValue(ctx, std::string(kPeerAddrKey), std::move(addr));
}

std::optional<std::string> PeerAddr(const base::Context& ctx) {
  const std::string* addr = ctx.Get<std::string>(kPeerAddrKey);
  if (addr == nullptr) return std::nullopt;
  return *addr;
}

}  // namespace pelmar
