// The configuration client's in-memory copy of the namespaces: per namespace a map of key to
// value texts, the map of namespaces under a read-write lock, and the local cache file that
// keeps a copy of all of them between runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/rwlock.h"

namespace common::configclient {

// Key-value texts of one namespace. Safe for several tasks.
class cache {
 public:
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, std::string value);
  // `delete` of the key.
  void del(const std::string& key);
  // A copy of the contents.
  std::map<std::string, std::string> dump() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> kv_;
};

// Every namespace's cache by name. Lookups and iteration take the read side of the lock;
// inserting a namespace and emptying the whole map take the write side.
class namespaceCache {
 public:
  // The namespace's cache, created empty when absent.
  std::shared_ptr<cache> mustGetCache(const std::string& ns);
  // Calls fn for every namespace in name order, under the read side of the lock.
  void forEach(const std::function<void(const std::string&, const cache&)>& fn) const;

  // Writes every namespace's contents to the file (CBOR), readable and writable by the owner
  // only. The new contents replace the file whole: a failed write leaves the old file.
  base::Status dump(const std::string& path) const;
  // Empties the cache, then fills it from the file; on a failure the cache stays empty.
  base::Status load(const std::string& path);

 private:
  mutable base::RWLock lock_;
  std::map<std::string, std::shared_ptr<cache>> caches_;
};

}  // namespace common::configclient
