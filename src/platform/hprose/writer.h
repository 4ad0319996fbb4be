// The Hprose 2.0 serializer: appends values to a byte buffer. Integers use the digit, `i` or `l`
// form by value, a one-unit text goes out as `u`, an empty one as `e`; a list, map or object that
// appears a second time in the same scope (or inside itself) is written as a back-reference with
// the slot numbering readers apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/hprose/value.h"

namespace platform::hprose {

class Writer {
 public:
  // Appends to out, which must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  void Write(const Value& v);

  void WriteNull();
  void WriteBool(bool b);
  void WriteInt(int64_t i);
  void WriteUint(uint64_t u);
  void WriteDouble(double d);
  // A text that is not valid UTF-8 goes out as a byte string, so its bytes arrive unchanged
  // (readers accept bytes where a text is expected).
  void WriteString(std::string_view s);
  // Always the `s` form, also for one unit (function names).
  void WriteStringWithTag(std::string_view s);
  void WriteBytes(std::string_view b);
  void WriteGuid(const Guid& g);
  void WriteDateTime(const DateTime& t);
  void WriteList(const List& l);
  void WriteMap(const Map& m);
  void WriteObject(const Object& o);

  // Starts a new reference scope: clears the value-reference and class tables.
  void Reset();

 private:
  // True (after writing `r`) when the container was written before in this scope.
  bool WriteRefIfSeen(const void* identity);
  void WriteContainer(const Value& v);
  // An object; identity, when given, is recorded for later references to the same object.
  void WriteObjectAt(const Object& o, const void* identity);
  void WriteCount(size_t n);
  int ClassIndex(const Object& o);

  struct ClassDef {
    std::string name;
    std::vector<std::string> fields;
  };

  std::string& out_;
  size_t next_slot_ = 0;
  std::unordered_map<const void*, size_t> refs_;
  std::vector<ClassDef> classes_;
};

// The number of UTF-16 units of a valid UTF-8 text; -1 when s is not valid UTF-8.
int64_t UTF16Length(std::string_view s);

}  // namespace platform::hprose
