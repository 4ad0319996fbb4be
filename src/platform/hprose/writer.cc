/*
 * Turns a tree of values into wire bytes appended to one output string. Write picks the form by
 * kind, and lists, maps and objects recurse back into it for their elements. A form that can be
 * referred to advances next_slot_ before its children are written, which keeps the numbers in
 * refs_ in step with a reader's own count. The slot counter, the reference table and the class
 * table form one scope and are cleared together by Reset. Containers are recognised by address, so
 * they must stay alive and in place until the scope ends.
 */
#include "platform/hprose/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "base/utf8.h"
#include "platform/hprose/tags.h"

namespace platform::hprose {

// The result is a length prefix in units, not bytes: an ASCII letter, a two-byte character and a
// four-byte one make 7 bytes but 1 + 1 + 2 = 4 units.
int64_t UTF16Length(std::string_view s) {
  // Most texts are ASCII: one unit per byte (a loop the compiler vectorises).
  unsigned char high = 0;
  // OR-ing the bytes leaves the top bit set if any byte had it, so one comparison after the loop
  // settles the whole text.
  for (char c : s) high |= static_cast<unsigned char>(c);
  if (high < 0x80) return static_cast<int64_t>(s.size());
  int64_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      ++n;
      continue;
    }
    auto [rune, len] = base::DecodeRune(s.substr(i));
    if (rune == base::kRuneError && len <= 1) {
      // DecodeRune answers U+FFFD for bad bytes; a real U+FFFD is three bytes long.
      return -1;
    }
    i += len;
    // Characters from U+10000 up need a surrogate pair in UTF-16, hence two units.
    n += rune >= 0x10000 ? 2 : 1;
  }
  return n;
}

// kind() is the index of the variant, so the accessor for the matching case cannot return nullptr
// here.
void Writer::Write(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      return WriteNull();
    case K::kBool:
      return WriteBool(*v.AsBool());
    case K::kInt:
      return WriteInt(*v.AsInt());
    case K::kUint:
      return WriteUint(*v.AsUint());
    case K::kDouble:
      return WriteDouble(*v.AsDouble());
    case K::kString:
      return WriteString(*v.AsString());
    case K::kBytes:
      return WriteBytes(v.AsBytes()->data);
    case K::kGuid:
      return WriteGuid(*v.AsGuid());
    case K::kDateTime:
      return WriteDateTime(*v.AsDateTime());
    case K::kList:
    case K::kMap:
    case K::kObject:
      return WriteContainer(v);
  }
}

void Writer::WriteContainer(const Value& v) {
  const void* id = v.Identity();
  if (id == nullptr) {
    // A back-reference whose container is gone: nothing left to refer to.
    return WriteNull();
  }
  // With a list that holds one inner list twice, the outer list has slot 0 and the inner one slot
  // 1; the second occurrence becomes a reference to 1 and takes no slot itself.
  if (WriteRefIfSeen(id)) return;
  if (const List* l = v.AsList()) {
    // Recorded before the elements are written, with the slot WriteList is about to take. A list
    // that contains itself then finds its own entry instead of recursing without end.
    refs_.emplace(id, next_slot_);
    return WriteList(*l);
  }
  if (const Map* m = v.AsMap()) {
    refs_.emplace(id, next_slot_);
    return WriteMap(*m);
  }
  WriteObjectAt(*v.AsObject(), id);
}

bool Writer::WriteRefIfSeen(const void* identity) {
  auto it = refs_.find(identity);
  if (it == refs_.end()) return false;
  out_ += tags::kRef;
  out_ += std::to_string(it->second);
  out_ += tags::kSemicolon;
  return true;
}

void Writer::WriteNull() { out_ += tags::kNull; }

void Writer::WriteBool(bool b) { out_ += b ? tags::kTrue : tags::kFalse; }

void Writer::WriteInt(int64_t i) {
  // A single digit needs neither tag nor terminator. 10 and -1 take the integer tag, 2147483648 no
  // longer fits 32 bits and takes the long one.
  if (i >= 0 && i <= 9) {
    out_ += static_cast<char>('0' + i);
    return;
  }
  out_ += (i >= INT32_MIN && i <= INT32_MAX) ? tags::kInteger : tags::kLong;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  out_ += tags::kSemicolon;
}

void Writer::WriteUint(uint64_t u) {
  // Values that fit int64 share WriteInt, so a number has the same bytes whichever type held it.
  if (u <= static_cast<uint64_t>(INT64_MAX)) return WriteInt(static_cast<int64_t>(u));
  out_ += tags::kLong;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  out_ += tags::kSemicolon;
}

void Writer::WriteDouble(double d) {
  if (std::isnan(d)) {
    out_ += tags::kNaN;
    return;
  }
  if (std::isinf(d)) {
    out_ += tags::kInfinity;
    out_ += d > 0 ? tags::kPos : tags::kNeg;
    return;
  }
  out_ += tags::kDouble;
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, r.ptr);
  out_ += tags::kSemicolon;
}

// Empty and one-unit texts take no slot, so the counter moves only after those cases have
// returned. A single character above U+FFFF counts two units and gets the long form.
void Writer::WriteString(std::string_view s) {
  int64_t units = UTF16Length(s);
  if (units < 0) return WriteBytes(s);
  if (units == 0) {
    out_ += tags::kEmpty;
    return;
  }
  if (units == 1) {
    out_ += tags::kUTF8Char;
    out_.append(s);
    return;
  }
  ++next_slot_;
  char head[16];
  head[0] = tags::kString;
  // The limit passed here keeps the last byte of head free for the opening quote.
  char* end = std::to_chars(head + 1, head + sizeof head - 1, units).ptr;
  *end++ = tags::kQuote;
  out_.append(head, end);
  out_.append(s);
  out_ += tags::kQuote;
}

// Takes a slot even for an empty or one-unit text, unlike WriteString.
void Writer::WriteStringWithTag(std::string_view s) {
  int64_t units = UTF16Length(s);
  if (units < 0) return WriteBytes(s);
  ++next_slot_;
  out_ += tags::kString;
  if (units > 0) out_ += std::to_string(units);
  out_ += tags::kQuote;
  out_.append(s);
  out_ += tags::kQuote;
}

void Writer::WriteBytes(std::string_view b) {
  ++next_slot_;
  out_ += tags::kBytes;
  // The count is in bytes and delimits the data, so quotes inside it need no escaping.
  if (!b.empty()) out_ += std::to_string(b.size());
  out_ += tags::kQuote;
  out_.append(b);
  out_ += tags::kQuote;
}

void Writer::WriteGuid(const Guid& g) {
  ++next_slot_;
  out_ += tags::kGuid;
  out_ += tags::kOpenbrace;
  out_ += g.text;
  out_ += tags::kClosebrace;
}

void Writer::WriteDateTime(const DateTime& t) {
  ++next_slot_;
  // Clamping keeps the digit fields at their fixed width: month 13 goes out as 12, year 12000 as
  // 9999.
  auto clamp = [](int v, int lo, int hi) { return std::clamp(v, lo, hi); };
  if (t.form != DateTime::Form::kTime) {
    out_ += tags::kDate;
    base::AppendZeroPadded(out_, clamp(t.year, 0, 9999), 4);
    base::AppendZeroPadded(out_, clamp(t.month, 1, 12), 2);
    base::AppendZeroPadded(out_, clamp(t.day, 1, 31), 2);
  }
  if (t.form != DateTime::Form::kDate) {
    out_ += tags::kTime;
    base::AppendZeroPadded(out_, clamp(t.hour, 0, 23), 2);
    base::AppendZeroPadded(out_, clamp(t.minute, 0, 59), 2);
    base::AppendZeroPadded(out_, clamp(t.second, 0, 59), 2);
    int nanos = clamp(t.nanos, 0, 999999999);
    if (nanos != 0) {
      out_ += tags::kPoint;
      // The fraction uses the shortest of three widths that loses nothing: 500000000 gives 500,
      // 1500000 gives 001500, and 1 gives 000000001.
      if (nanos % 1000000 == 0) {
        base::AppendZeroPadded(out_, nanos / 1000000, 3);
      } else if (nanos % 1000 == 0) {
        base::AppendZeroPadded(out_, nanos / 1000, 6);
      } else {
        base::AppendZeroPadded(out_, nanos, 9);
      }
    }
  }
  out_ += t.utc ? tags::kUTC : tags::kSemicolon;
}

void Writer::WriteCount(size_t n) {
  // An empty container or a class without fields has no count at all, not a zero.
  if (n > 0) out_ += std::to_string(n);
}

void Writer::WriteList(const List& l) {
  ++next_slot_;
  out_ += tags::kList;
  WriteCount(l.size());
  out_ += tags::kOpenbrace;
  for (const Value& v : l) Write(v);
  out_ += tags::kClosebrace;
}

void Writer::WriteMap(const Map& m) {
  ++next_slot_;
  out_ += tags::kMap;
  WriteCount(m.size());
  out_ += tags::kOpenbrace;
  for (const auto& [k, v] : m) {
    Write(k);
    Write(v);
  }
  out_ += tags::kClosebrace;
}

// Without an identity the object is not recorded, so a later occurrence is written in full.
void Writer::WriteObject(const Object& o) { WriteObjectAt(o, nullptr); }

void Writer::WriteObjectAt(const Object& o, const void* identity) {
  // An object's class definition comes first and takes slots for its field names, so the
  // object's own slot is only known after it.
  int index = ClassIndex(o);
  // For the first object of a class with two fields, the names take slots 0 and 1 and the object
  // slot 2.
  if (identity != nullptr) refs_.emplace(identity, next_slot_);
  ++next_slot_;
  out_ += tags::kObject;
  out_ += std::to_string(index);
  out_ += tags::kOpenbrace;
  for (const auto& [name, field] : o.fields) Write(field);
  out_ += tags::kClosebrace;
}

// A class is matched by its name and its field names in order, so one name with two field lists
// gives two classes. On a miss the definition is written at once, and its position in classes_
// becomes the index.
int Writer::ClassIndex(const Object& o) {
  for (size_t i = 0; i < classes_.size(); ++i) {
    const ClassDef& c = classes_[i];
    if (c.name != o.class_name || c.fields.size() != o.fields.size()) continue;
    bool same = true;
    for (size_t f = 0; f < c.fields.size() && same; ++f) same = c.fields[f] == o.fields[f].first;
    if (same) return static_cast<int>(i);
  }
  ClassDef def{o.class_name, {}};
  out_ += tags::kClass;
  int64_t name_units = UTF16Length(o.class_name);
  if (name_units > 0) out_ += std::to_string(name_units);
  out_ += tags::kQuote;
  out_ += o.class_name;
  out_ += tags::kQuote;
  WriteCount(o.fields.size());
  out_ += tags::kOpenbrace;
  for (const auto& [name, field] : o.fields) {
    WriteStringWithTag(name);
    def.fields.push_back(name);
  }
  out_ += tags::kClosebrace;
  classes_.push_back(std::move(def));
  return static_cast<int>(classes_.size() - 1);
}

// Bytes already written stay; later values count from slot 0 and define their classes again.
void Writer::Reset() {
  next_slot_ = 0;
  refs_.clear();
  classes_.clear();
}

}  // namespace platform::hprose
