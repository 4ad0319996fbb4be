/*
 * Keeps three containers under one mutex: name to file, names in first-seen order, and file to
 * descriptor. Registration adds only what is new, and lookups return copies made under the lock,
 * so callers hold nothing that a later registration could change. GlobalTypeRegistry hands out one
 * shared instance, built on first use.
 */
#include "pelmar/codec/proto/type_registry.h"

#include "base/no_destructor.h"
#include "base/stdlog.h"

namespace pelmar::codec::proto {

TypeRegistry::TypeRegistry() : TypeRegistry([](std::string_view line) { base::StdLog(line); }) {}

TypeRegistry::TypeRegistry(LogFunc log) : log_(std::move(log)) {}

bool TypeRegistry::RegisterType(std::string_view full_name, std::string_view file) {
  {
    // The inner block releases the lock before log_ runs, so a log function may call back into the
    // registry without deadlocking on the non-recursive mutex.
    std::lock_guard lock(mu_);
    if (!file_of_.contains(full_name)) {
      file_of_.emplace(std::string(full_name), std::string(file));
      order_.emplace_back(full_name);
      return true;
    }
  }
  log_("proto: duplicate proto type registered: " + std::string(full_name));
  return false;
}

bool TypeRegistry::RegisterFile(std::string_view file, std::string descriptor) {
  std::lock_guard lock(mu_);
  return files_.emplace(std::string(file), std::move(descriptor)).second;
}

std::optional<std::string> TypeRegistry::FileOf(std::string_view full_name) const {
  std::lock_guard lock(mu_);
  auto it = file_of_.find(full_name);
  if (it == file_of_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> TypeRegistry::FileDescriptor(std::string_view file) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(file);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> TypeRegistry::Types() const {
  std::lock_guard lock(mu_);
  return order_;
}

TypeRegistry& GlobalTypeRegistry() {
  static base::NoDestructor<TypeRegistry> registry;
  return *registry;
}

}  // namespace pelmar::codec::proto
