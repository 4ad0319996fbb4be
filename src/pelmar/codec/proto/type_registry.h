// The process's own record of Protocol Buffers message names and schema files. Messages that the
// runtime's generated pool does not hold (the hand-written header and schema records) and the
// generated pay messages are all recorded here at start-up, so one name is declared once per
// process whatever runtime backs it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::codec::proto {

class TypeRegistry {
 public:
  using LogFunc = std::function<void(std::string_view line)>;

  // Duplicate names are reported through log; by default the plain logger on standard error.
  TypeRegistry();
  explicit TypeRegistry(LogFunc log);

  // Records the message full_name as declared in the schema file file. A name already recorded
  // keeps its first registration: the duplicate is reported as
  // "proto: duplicate proto type registered: <name>" and false is returned.
  bool RegisterType(std::string_view full_name, std::string_view file);
  // Records a schema file's serialised descriptor; a file name already recorded keeps its first
  // content and gives false.
  bool RegisterFile(std::string_view file, std::string descriptor);

  // The file a name was first registered from.
  std::optional<std::string> FileOf(std::string_view full_name) const;
  std::optional<std::string> FileDescriptor(std::string_view file) const;
  // Every recorded name in registration order.
  std::vector<std::string> Types() const;

 private:
  LogFunc log_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> file_of_;
  std::vector<std::string> order_;
  std::map<std::string, std::string, std::less<>> files_;
};

// The process-wide registry.
TypeRegistry& GlobalTypeRegistry();

}  // namespace pelmar::codec::proto
