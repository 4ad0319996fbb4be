/*
 * Keeps settings as text by namespace and key, and saves them to or restores them from one CBOR
 * file. lock_ guards the map of namespaces and each cache guards its own entries with mu_; where
 * both are held, lock_ is taken first. dump copies everything into a plain nested map before it
 * touches the disk, and load fills the caches from such a map through mustGetCache and set.
 */
#include "common/configclient/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"

namespace common::configclient {
namespace {

using Contents = std::map<std::string, std::map<std::string, std::string>>;

base::Error SysError(const std::string& what, const std::string& path, int err) {
  return base::Error(what + " " + path + ": " + base::ErrnoText(err));
}

base::Status WriteAll(int fd, const std::vector<uint8_t>& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done; EINTR means nothing
    // was written and the same call is repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::optional<std::string> cache::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = kv_.find(key);
  if (it == kv_.end()) return std::nullopt;
  return it->second;
}

void cache::set(const std::string& key, std::string value) {
  std::lock_guard lock(mu_);
  kv_.insert_or_assign(key, std::move(value));
}

void cache::del(const std::string& key) {
  std::lock_guard lock(mu_);
  kv_.erase(key);
}

std::map<std::string, std::string> cache::dump() const {
  std::lock_guard lock(mu_);
  return kv_;
}

std::shared_ptr<cache> namespaceCache::mustGetCache(const std::string& ns) {
  {
    std::shared_lock read(lock_);
    auto it = caches_.find(ns);
    if (it != caches_.end()) return it->second;
  }
  std::unique_lock write(lock_);
  // Another thread may have added ns between the two locks, so the slot is checked again. A new
  // slot is null until filled, which the exclusive lock hides from readers.
  auto& slot = caches_[ns];
  if (!slot) slot = std::make_shared<cache>();
  return slot;
}

void namespaceCache::forEach(
    const std::function<void(const std::string&, const cache&)>& fn) const {
  // fn runs with lock_ held, so it must not call mustGetCache or load.
  std::shared_lock read(lock_);
  for (const auto& [ns, c] : caches_) fn(ns, *c);
}

base::Status namespaceCache::dump(const std::string& path) const {
  Contents all;
  // Each namespace is copied under its own lock: consistent in itself, but not one moment across
  // all of them.
  forEach([&](const std::string& ns, const cache& c) { all[ns] = c.dump(); });
  const std::vector<uint8_t> bytes = nlohmann::json::to_cbor(nlohmann::json(all));

  // The file holds every setting of the service, secrets among them: mkstemp creates it for
  // the owner only (0600). It is written beside the old one and renamed over it, so a reader
  // never finds it cut short.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  base::Status st = WriteAll(fd, bytes, tmp);
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete contents. st keeps the first error through the steps below, and close runs in
  // either case.
  if (st && ::fsync(fd) != 0) st = base::Fail(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = base::Fail(SysError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = base::Fail(SysError("rename", tmp, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

base::Status namespaceCache::load(const std::string& path) {
  {
    // Cleared before the file is read, so a failed load leaves no old settings behind. A cache
    // handed out earlier lives on with its holder, but is no longer the one mustGetCache returns.
    std::unique_lock write(lock_);
    caches_.clear();
  }
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  nlohmann::json j;
  try {
    j = nlohmann::json::from_cbor(*bytes);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  Contents all;
  // Decoded as a whole first, so a file of the wrong shape adds no entries at all.
  if (auto st = base::DecodeJsonValue(j, all); !st) return base::Fail(st.error());
  for (auto& [ns, kv] : all) {
    std::shared_ptr<cache> c = mustGetCache(ns);
    for (auto& [k, v] : kv) c->set(k, std::move(v));
  }
  return {};
}

}  // namespace common::configclient
