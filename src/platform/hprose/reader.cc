/*
 * Decodes values in one forward pass over a byte buffer by recursive descent. Control goes from
 * ReadValue through ReadAfterClasses, which absorbs class definitions, to ReadTagged, which picks
 * a reader by tag; lists, maps, objects and class field names call back into ReadAfterClasses one
 * level deeper. The readers share pos_, refs_ and classes_: back-references and objects name
 * earlier entries by index, so the order in which slots are added is part of the format. Texts
 * stay in refs_ as views into the buffer, containers as values sharing one storage. An error may
 * leave the position mid-value and the tables partly filled.
 */
#include "platform/hprose/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/strings.h"
#include "platform/hprose/tags.h"

namespace platform::hprose {
namespace {

// ReadCount tests this bound after every digit, so with a 64-bit size_t its n * 10 + 9 stays below
// 2^35 and cannot wrap. Later sums such as *n * 2 + 1 rely on the same bound.
constexpr size_t kMaxCount = 2147483647;
// Containers reserve at most this many elements up front; the rest grows as elements arrive.
constexpr size_t kMaxReserve = 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Printable ASCII gives both forms, so 'a' becomes "'a' (0x61)"; other bytes give hex alone, so a
// newline becomes "0x0a" and error messages stay printable.
std::string TagText(char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u = static_cast<unsigned char>(c);
  std::string out = "0x";
  out += kHex[u >> 4];
  out += kHex[u & 15];
  if (u >= 0x20 && u < 0x7F) return "'" + std::string(1, c) + "' (" + out + ")";
  return out;
}

// The byte length of the UTF-8 sequence a lead byte opens and the UTF-16 units it stands for;
// {0, 0} for a byte that cannot open one.
std::pair<size_t, size_t> SequenceOf(unsigned char lead) {
  if (lead < 0x80) return {1, 1};
  if (lead >= 0xC0 && lead <= 0xDF) return {2, 1};
  if (lead >= 0xE0 && lead <= 0xEF) return {3, 1};
  // Code points above U+FFFF take four bytes in UTF-8 and a surrogate pair in UTF-16, hence two
  // units.
  if (lead >= 0xF0 && lead <= 0xF7) return {4, 2};
  return {0, 0};
}

}  // namespace

Reader::Reader(std::string_view data, ReaderOptions options) : data_(data), options_(options) {
  refs_.reserve(64);
}

std::optional<char> Reader::Peek() const {
  if (AtEnd()) return std::nullopt;
  return data_[pos_];
}

bool Reader::Skip(char tag) {
  if (AtEnd() || data_[pos_] != tag) return false;
  ++pos_;
  return true;
}

base::Error Reader::ErrorHere(std::string_view what) const {
  return base::Error("hprose: " + std::string(what) + " at offset " + std::to_string(pos_));
}

// Indexes start again from 0 in both tables. pos_ and copied_bytes_ are kept, so the copy budget
// spans all scopes read by one Reader.
void Reader::Reset() {
  refs_.clear();
  classes_.clear();
}

// On a mismatch the position stays on the offending byte, so the reported offset is that of the
// byte named in the message.
base::Status Reader::Expect(char c) {
  if (AtEnd()) return base::Fail(ErrorHere("unexpected end of data, want " + TagText(c)));
  if (data_[pos_] != c) {
    return base::Fail(ErrorHere("unexpected " + TagText(data_[pos_]) + ", want " + TagText(c)));
  }
  ++pos_;
  return {};
}

base::Result<Value> Reader::ReadValue() { return ReadAfterClasses(0); }

base::Result<Value> Reader::ReadAfterClasses(size_t depth) {
  // A definition yields no value of its own, so the loop goes round until a value tag comes.
  // Looping instead of recursing keeps a long run of definitions from deepening the stack.
  for (;;) {
    if (AtEnd()) return base::Fail(ErrorHere("unexpected end of data"));
    char tag = data_[pos_++];
    if (tag != tags::kClass) return ReadTagged(tag, depth);
    // A class definition is always followed by the value it describes.
    if (auto st = ReadClass(depth); !st) return base::Fail(st.error());
  }
}

// The caller has already taken the tag, so pos_ is on the first byte after it. A digit tag is a
// whole integer by itself, with no terminator to take.
base::Result<Value> Reader::ReadTagged(char tag, size_t depth) {
  if (IsDigit(tag)) return Value(static_cast<int64_t>(tag - '0'));
  switch (tag) {
    case tags::kInteger: {
      auto i = ReadInteger(tags::kSemicolon);
      if (!i) return base::Fail(i.error());
      return Value(*i);
    }
    case tags::kLong:
      return ReadLong();
    case tags::kDouble: {
      auto d = ReadDoubleText();
      if (!d) return base::Fail(d.error());
      return Value(*d);
    }
    case tags::kNaN:
      return Value(std::numeric_limits<double>::quiet_NaN());
    case tags::kInfinity:
      if (Skip(tags::kPos)) return Value(std::numeric_limits<double>::infinity());
      if (Skip(tags::kNeg)) return Value(-std::numeric_limits<double>::infinity());
      return base::Fail(ErrorHere("infinity without sign"));
    case tags::kTrue:
      return Value(true);
    case tags::kFalse:
      return Value(false);
    case tags::kNull:
      return Value();
    case tags::kEmpty:
      return Value(std::string());
    case tags::kUTF8Char:
      return ReadUTF8Char();
    case tags::kString:
      return ReadString();
    case tags::kBytes:
      return ReadBytes();
    case tags::kGuid:
      return ReadGuid();
    case tags::kDate:
    case tags::kTime:
      return ReadDateTime(tag);
    case tags::kList:
      return ReadList(depth);
    case tags::kMap:
      return ReadMap(depth);
    case tags::kObject:
      return ReadObject(depth);
    case tags::kRef:
      return ReadRef();
    default:
      // Steps back onto the tag so that the error gives its offset and not that of the next byte.
      --pos_;
      return base::Fail(ErrorHere("unexpected tag " + TagText(tag)));
  }
}

// The position moves past the terminator only on success; on failure it still marks the first
// character of the number.
base::Result<int64_t> Reader::ReadInteger(char end) {
  size_t stop = data_.find(end, pos_);
  if (stop == std::string_view::npos) return base::Fail(ErrorHere("unterminated integer"));
  std::string_view t = data_.substr(pos_, stop - pos_);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::optional<int64_t> out = base::ParseInt64(t);
  if (!out) return base::Fail(ErrorHere("malformed integer"));
  pos_ = stop + 1;
  return *out;
}

// Tries int64 first and falls back to uint64 for larger numbers: 9223372036854775808 fails the
// first parse and succeeds in the second, while 18446744073709551616 fails both and gets the range
// error. Other malformed text reports the error of the first attempt.
base::Result<Value> Reader::ReadLong() {
  size_t start = pos_;
  auto i = ReadInteger(tags::kSemicolon);
  if (i) return Value(*i);
  pos_ = start;
  size_t stop = data_.find(tags::kSemicolon, pos_);
  if (stop != std::string_view::npos) {
    std::string_view t = data_.substr(pos_, stop - pos_);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    uint64_t u = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), u);
    // from_chars stops at the first character it cannot use, so the end pointer must be compared
    // too; otherwise "12x" would read as 12.
    if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size() && IsDigit(t.front())) {
      pos_ = stop + 1;
      return Value(u);
    }
    if (r.ec == std::errc::result_out_of_range) {
      return base::Fail(ErrorHere("long value out of the 64-bit range"));
    }
  }
  return base::Fail(i.error());
}

base::Result<double> Reader::ReadDoubleText() {
  size_t stop = data_.find(tags::kSemicolon, pos_);
  if (stop == std::string_view::npos) return base::Fail(ErrorHere("unterminated double"));
  std::string_view t = data_.substr(pos_, stop - pos_);
  // from_chars also accepts spellings such as "inf" and "nan". Infinity and NaN have their own
  // tags here, so the character filter keeps those words out of this path.
  bool plain = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return IsDigit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
  });
  // plain implies that t is not empty, which makes front() valid here. Removing the sign may leave
  // nothing, so emptiness is tested again below.
  if (plain && t.front() == '+') t.remove_prefix(1);
  double out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (!plain || t.empty() || t.front() == '+' || r.ptr != t.data() + t.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return base::Fail(ErrorHere("malformed double"));
  }
  pos_ = stop + 1;
  return out;
}

base::Result<size_t> Reader::ReadCount(char delim) {
  size_t n = 0;
  size_t start = pos_;
  while (!AtEnd() && IsDigit(data_[pos_])) {
    n = n * 10 + static_cast<size_t>(data_[pos_] - '0');
    ++pos_;
    if (n > kMaxCount) {
      // Back to the first digit, so that the error points at the count and not into the middle of
      // it.
      pos_ = start;
      return base::Fail(ErrorHere("count above 2147483647"));
    }
  }
  if (auto st = Expect(delim); !st) return base::Fail(st.error());
  return n;
}

// units counts UTF-16 code units, not bytes or characters: one ASCII letter, one two-byte
// character and one four-byte character make 1 + 1 + 2 = 4 units but 1 + 2 + 4 = 7 bytes. The
// result is a view into data_, so nothing is copied until the caller builds a string.
base::Result<std::string_view> Reader::ReadUTF8(size_t units) {
  size_t start = pos_;
  size_t i = pos_;
  while (units > 0) {
    // ASCII runs, the common case, one byte per unit.
    size_t run = std::min(units, data_.size() - i);
    size_t k = 0;
    while (k < run && static_cast<unsigned char>(data_[i + k]) < 0x80) ++k;
    i += k;
    units -= k;
    if (units == 0) break;
    if (i >= data_.size()) {
      pos_ = i;
      return base::Fail(ErrorHere("unexpected end of data in text"));
    }
    auto [len, u] = SequenceOf(static_cast<unsigned char>(data_[i]));
    // A four-byte sequence with one unit left is refused, because the declared length would split
    // its surrogate pair and units would wrap below zero. The size test must come before the loop
    // that reads the continuation bytes.
    if (len == 0 || u > units || i + len > data_.size()) {
      pos_ = i;
      return base::Fail(ErrorHere("malformed UTF-8 in text"));
    }
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(data_[i + k]) & 0xC0) != 0x80) {
        pos_ = i;
        return base::Fail(ErrorHere("malformed UTF-8 in text"));
      }
    }
    i += len;
    units -= u;
  }
  pos_ = i;
  return data_.substr(start, i - start);
}

base::Result<Value> Reader::ReadUTF8Char() {
  if (AtEnd()) return base::Fail(ErrorHere("unexpected end of data in char"));
  auto [len, units] = SequenceOf(static_cast<unsigned char>(data_[pos_]));
  // Refuses bytes that cannot open a sequence (0 units) and four-byte characters (2 units). A char
  // adds no slot to refs_, unlike a string, so it does not shift later reference indexes.
  if (units != 1) return base::Fail(ErrorHere("malformed UTF-8 char"));
  auto s = ReadUTF8(1);
  if (!s) return base::Fail(s.error());
  return Value(std::string(*s));
}

base::Result<Value> Reader::ReadString() {
  auto units = ReadCount(tags::kQuote);
  if (!units) return base::Fail(units.error());
  // Every UTF-16 unit takes at least one byte.
  if (*units + 1 > Left()) return base::Fail(ErrorHere("text length beyond the end of data"));
  auto s = ReadUTF8(*units);
  if (!s) return base::Fail(s.error());
  if (auto st = Expect(tags::kQuote); !st) return base::Fail(st.error());
  // The slot is added after the whole text has been read, and holds a view instead of a second
  // copy; ReadRef makes a string from it on demand.
  refs_.push_back({Value(), *s, Value::Kind::kString, false});
  return Value(std::string(*s));
}

base::Result<Value> Reader::ReadBytes() {
  auto n = ReadCount(tags::kQuote);
  if (!n) return base::Fail(n.error());
  // The extra 1 is the closing quote. The count is in bytes here, and the content is taken as it
  // stands with no UTF-8 check.
  if (*n + 1 > Left()) return base::Fail(ErrorHere("byte count beyond the end of data"));
  std::string_view raw = data_.substr(pos_, *n);
  pos_ += *n;
  if (auto st = Expect(tags::kQuote); !st) return base::Fail(st.error());
  refs_.push_back({Value(), raw, Value::Kind::kBytes, false});
  return Value(Bytes{std::string(raw)});
}

base::Result<Value> Reader::ReadGuid() {
  if (auto st = Expect(tags::kOpenbrace); !st) return base::Fail(st.error());
  // 36 characters of text and the closing brace. The check also lets the loop below index all of
  // g.
  if (Left() < 37) return base::Fail(ErrorHere("unexpected end of data in guid"));
  std::string_view g = data_.substr(pos_, 36);
  for (size_t i = 0; i < g.size(); ++i) {
    // Hyphens stand between groups of 8, 4, 4, 4 and 12 hex digits.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? g[i] != '-' : !IsHex(g[i])) {
      pos_ += i;
      return base::Fail(ErrorHere("malformed guid"));
    }
  }
  pos_ += 36;
  if (auto st = Expect(tags::kClosebrace); !st) return base::Fail(st.error());
  refs_.push_back({Value(), g, Value::Kind::kGuid, false});
  return Value(Guid{std::string(g)});
}

// Takes each digit as it goes, so a malformed field is reported at its first wrong character.
base::Result<int> Reader::ReadFixedDigits(int width) {
  if (Left() < static_cast<size_t>(width)) {
    return base::Fail(ErrorHere("unexpected end of data in date"));
  }
  int v = 0;
  for (int i = 0; i < width; ++i) {
    char c = data_[pos_];
    if (!IsDigit(c)) return base::Fail(ErrorHere("malformed date or time"));
    v = v * 10 + (c - '0');
    ++pos_;
  }
  return v;
}

base::Result<Value> Reader::ReadDateTime(char tag) {
  DateTime t;
  // Reads one field of fixed width and checks its range. A range error is reported at the offset
  // just after the field, since its digits have been taken by then.
  auto field = [&](int& out, int width, int lo, int hi) -> base::Status {
    auto v = ReadFixedDigits(width);
    if (!v) return base::Fail(v.error());
    if (*v < lo || *v > hi) return base::Fail(ErrorHere("date or time field out of range"));
    out = *v;
    return {};
  };
  bool has_time = tag == tags::kTime;
  if (tag == tags::kDate) {
    t.form = DateTime::Form::kDate;
    if (auto st = field(t.year, 4, 0, 9999); !st) return base::Fail(st.error());
    if (auto st = field(t.month, 2, 1, 12); !st) return base::Fail(st.error());
    if (auto st = field(t.day, 2, 1, 31); !st) return base::Fail(st.error());
    // The time tag directly after a date continues the same value; at the start of a value it
    // opens a time without a date.
    if (Skip(tags::kTime)) {
      t.form = DateTime::Form::kDateTime;
      has_time = true;
    }
  } else {
    t.form = DateTime::Form::kTime;
  }
  if (has_time) {
    if (auto st = field(t.hour, 2, 0, 23); !st) return base::Fail(st.error());
    if (auto st = field(t.minute, 2, 0, 59); !st) return base::Fail(st.error());
    if (auto st = field(t.second, 2, 0, 60); !st) return base::Fail(st.error());
    if (Skip(tags::kPoint)) {
      size_t start = pos_;
      while (!AtEnd() && IsDigit(data_[pos_])) ++pos_;
      size_t digits = pos_ - start;
      if (digits != 3 && digits != 6 && digits != 9) {
        return base::Fail(
            ErrorHere("fraction of a second of " + std::to_string(digits) + " digits"));
      }
      int frac = 0;
      for (size_t i = start; i < pos_; ++i) frac = frac * 10 + (data_[i] - '0');
      // Scales the fraction to nanoseconds: "120" gives 120, then six more factors of ten give
      // 120000000. Nine digits reach at most 999999999, which fits in a 32-bit int.
      for (size_t i = digits; i < 9; ++i) frac *= 10;
      t.nanos = frac;
    }
  }
  // The UTC tag takes the place of the semicolon, so exactly one of the two ends the value.
  if (Skip(tags::kUTC)) {
    t.utc = true;
  } else if (auto st = Expect(tags::kSemicolon); !st) {
    return base::Fail(st.error());
  }
  Value v(t);
  refs_.push_back({v, {}, Value::Kind::kDateTime, false});
  return v;
}

base::Result<Value> Reader::ReadList(size_t depth) {
  if (depth >= options_.max_depth) return base::Fail(ErrorHere("nesting too deep"));
  auto n = ReadCount(tags::kOpenbrace);
  if (!n) return base::Fail(n.error());
  // Every element takes at least one byte and the closing brace one more, so a larger count cannot
  // be met. This stops a few bytes from declaring billions of elements.
  if (*n + 1 > Left()) return base::Fail(ErrorHere("list count beyond the end of data"));
  List items;
  items.reserve(std::min(*n, kMaxReserve));
  Value list(std::move(items));
  size_t slot = refs_.size();
  // The slot is taken before the children are read, so a list holding two strings gets index n and
  // its strings n + 1 and n + 2. The slot shares storage with list, so elements added through out
  // show up in it as well.
  refs_.push_back({list, {}, Value::Kind::kList, true});
  List* out = list.MutableList();
  for (size_t i = 0; i < *n; ++i) {
    auto v = ReadAfterClasses(depth + 1);
    if (!v) return base::Fail(v.error());
    out->push_back(std::move(*v));
  }
  // Goes through the index and not a saved reference, because the children may have made refs_
  // reallocate.
  refs_[slot].open = false;
  if (auto st = Expect(tags::kClosebrace); !st) return base::Fail(st.error());
  return list;
}

base::Result<Value> Reader::ReadMap(size_t depth) {
  if (depth >= options_.max_depth) return base::Fail(ErrorHere("nesting too deep"));
  auto n = ReadCount(tags::kOpenbrace);
  if (!n) return base::Fail(n.error());
  // An entry needs at least one byte for the key and one for the value.
  if (*n * 2 + 1 > Left()) return base::Fail(ErrorHere("map count beyond the end of data"));
  Map entries;
  entries.reserve(std::min(*n, kMaxReserve));
  Value map(std::move(entries));
  size_t slot = refs_.size();
  refs_.push_back({map, {}, Value::Kind::kMap, true});
  Map* out = map.MutableMap();
  for (size_t i = 0; i < *n; ++i) {
    auto k = ReadAfterClasses(depth + 1);
    if (!k) return base::Fail(k.error());
    auto v = ReadAfterClasses(depth + 1);
    if (!v) return base::Fail(v.error());
    // Entries keep their order of arrival, and keys may be of any kind. Repeated keys are all
    // kept.
    out->emplace_back(std::move(*k), std::move(*v));
  }
  refs_[slot].open = false;
  if (auto st = Expect(tags::kClosebrace); !st) return base::Fail(st.error());
  return map;
}

base::Status Reader::ReadClass(size_t depth) {
  // Its field names are read one level down, where a further class definition may start.
  if (depth >= options_.max_depth) return base::Fail(ErrorHere("nesting too deep"));
  auto name_units = ReadCount(tags::kQuote);
  if (!name_units) return base::Fail(name_units.error());
  if (*name_units + 1 > Left()) return base::Fail(ErrorHere("class name beyond the end of data"));
  // The class name is read as bare text and takes no reference slot. The field names below are
  // full values, so the strings among them do take slots.
  auto name = ReadUTF8(*name_units);
  if (!name) return base::Fail(name.error());
  if (auto st = Expect(tags::kQuote); !st) return st;
  auto n = ReadCount(tags::kOpenbrace);
  if (!n) return base::Fail(n.error());
  if (*n + 1 > Left()) return base::Fail(ErrorHere("field count beyond the end of data"));
  ClassDef def{std::string(*name), {}};
  def.fields.reserve(std::min(*n, kMaxReserve));
  for (size_t i = 0; i < *n; ++i) {
    auto f = ReadAfterClasses(depth + 1);
    if (!f) return base::Fail(f.error());
    const std::string* s = f->AsString();
    if (s == nullptr) return base::Fail(ErrorHere("field name is a " + f->KindName()));
    def.fields.push_back(*s);
  }
  if (auto st = Expect(tags::kClosebrace); !st) return st;
  // The class gets its index once its field names are complete, so a definition nested among them
  // receives the lower index.
  classes_.push_back(std::move(def));
  return {};
}

// An object carries a class index and then bare values; their number and names come from the
// definition, so the class must already have been read.
base::Result<Value> Reader::ReadObject(size_t depth) {
  if (depth >= options_.max_depth) return base::Fail(ErrorHere("nesting too deep"));
  size_t at = pos_;
  auto index = ReadCount(tags::kOpenbrace);
  if (!index) return base::Fail(index.error());
  if (*index >= classes_.size()) {
    pos_ = at;
    return base::Fail(ErrorHere("class index " + std::to_string(*index) + " not defined"));
  }
  const ClassDef& def = classes_[*index];
  if (def.fields.size() + 1 > Left()) {
    return base::Fail(ErrorHere("object fields beyond the end of data"));
  }
  Object o;
  o.class_name = def.name;
  o.fields.reserve(def.fields.size());
  std::vector<std::string> names = def.fields;  // classes_ may grow while the fields are read
  Value obj(std::move(o));
  size_t slot = refs_.size();
  refs_.push_back({obj, {}, Value::Kind::kObject, true});
  Object* out = obj.MutableObject();
  // Values pair with names by position. The names are moved out of the local copy, leaving the
  // definition intact for further objects of the class.
  for (std::string& name : names) {
    auto v = ReadAfterClasses(depth + 1);
    if (!v) return base::Fail(v.error());
    out->fields.emplace_back(std::move(name), std::move(*v));
  }
  refs_[slot].open = false;
  if (auto st = Expect(tags::kClosebrace); !st) return base::Fail(st.error());
  return obj;
}

// Resolves an index into refs_ without adding a slot. Texts are copied anew each time, while a
// finished container is returned sharing its storage with the first occurrence.
base::Result<Value> Reader::ReadRef() {
  size_t at = pos_;
  auto index = ReadCount(tags::kSemicolon);
  if (!index) return base::Fail(index.error());
  if (*index >= refs_.size()) {
    pos_ = at;
    return base::Fail(ErrorHere("reference " + std::to_string(*index) + " out of range"));
  }
  const RefSlot& slot = refs_[*index];
  switch (slot.kind) {
    case Value::Kind::kString:
    case Value::Kind::kBytes:
    case Value::Kind::kGuid:
      // Counted before the copy is made, and a total equal to the limit still passes: with the
      // default of 16 MiB, a 1 MiB string can be repeated 16 times and the 17th reference fails.
      copied_bytes_ += slot.text.size();
      if (copied_bytes_ > options_.max_reference_copy_bytes) {
        return base::Fail(ErrorHere("references repeat more text than allowed"));
      }
      if (slot.kind == Value::Kind::kString) return Value(std::string(slot.text));
      if (slot.kind == Value::Kind::kBytes) return Value(Bytes{std::string(slot.text)});
      return Value(Guid{std::string(slot.text)});
    default:
      // A reference into a container that is still being read would make a cycle of owners;
      // it holds a weak link instead.
      return slot.open ? slot.value.WeakCopy() : slot.value;
  }
}

}  // namespace platform::hprose
