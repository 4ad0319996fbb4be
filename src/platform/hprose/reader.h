// The Hprose 2.0 deserializer: reads values from a byte buffer, keeping the value-reference and
// class tables of the current scope. Malformed input gives an error naming the offset; declared
// counts and lengths are checked against the bytes that remain before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hprose/value.h"

namespace platform::hprose {

struct ReaderOptions {
  // Deepest nesting of lists, maps and objects.
  size_t max_depth = 512;
  // Texts and byte strings are copied when a back-reference repeats them; this bounds the bytes
  // such copies may add across one message, so a few bytes of references cannot expand into an
  // unbounded allocation.
  size_t max_reference_copy_bytes = 16u << 20;
};

class Reader {
 public:
  // data must outlive the reader.
  explicit Reader(std::string_view data, ReaderOptions options = {});

  base::Result<Value> ReadValue();

  // Starts a new reference scope: clears the value-reference and class tables.
  void Reset();

  size_t Pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }
  // The next tag without taking it; nullopt at the end.
  std::optional<char> Peek() const;
  // Takes the next byte when it is tag.
  bool Skip(char tag);
  // An error at the current offset: "hprose: <what> at offset N".
  base::Error ErrorHere(std::string_view what) const;

 private:
  struct RefSlot {
    Value value;            // containers, dates; strings are kept as text below
    std::string_view text;  // the raw bytes of a string, byte string or GUID
    Value::Kind kind = Value::Kind::kNull;
    bool open = false;  // a container whose children are still being read
  };
  struct ClassDef {
    std::string name;
    std::vector<std::string> fields;
  };

  base::Result<Value> ReadTagged(char tag, size_t depth);
  base::Result<Value> ReadAfterClasses(size_t depth);
  base::Result<int64_t> ReadInteger(char end);
  base::Result<Value> ReadLong();
  base::Result<double> ReadDoubleText();
  // Decimal digits up to delim (taken); empty is 0; no sign; at most 2147483647.
  base::Result<size_t> ReadCount(char delim);
  base::Result<std::string_view> ReadUTF8(size_t units);
  base::Result<Value> ReadUTF8Char();
  base::Result<Value> ReadString();
  base::Result<Value> ReadBytes();
  base::Result<Value> ReadGuid();
  base::Result<Value> ReadDateTime(char tag);
  base::Result<int> ReadFixedDigits(int width);
  base::Result<Value> ReadList(size_t depth);
  base::Result<Value> ReadMap(size_t depth);
  base::Result<Value> ReadObject(size_t depth);
  base::Status ReadClass(size_t depth);
  base::Result<Value> ReadRef();
  base::Status Expect(char c);
  size_t Left() const { return data_.size() - pos_; }

  std::string_view data_;
  size_t pos_ = 0;
  ReaderOptions options_;
  size_t copied_bytes_ = 0;
  std::vector<RefSlot> refs_;
  std::vector<ClassDef> classes_;
};

}  // namespace platform::hprose
