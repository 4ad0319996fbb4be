/*
 * Serves a small in-memory subset of the MongoDB wire protocol, enough for a driver to shake
 * hands, authenticate with SCRAM and find, insert, update and delete documents. Each accepted
 * connection gets a MongoSession, whose loop reads one framed message, turns it into a BSON
 * command, dispatches it and frames the answer. Collections, users, the command log and the
 * injected failures and stalls belong to Mongo and are shared under mu_; SASL progress and reply
 * numbering belong to the session. Filters go through Matches, changes through ApplyUpdate, and
 * writes through Collection, which keeps its id index in step with its list. saslStart has to
 * precede saslContinue, and once a user exists the data commands wait for that exchange to
 * succeed.
 */
#include "standins/mongo/mongo.h"

#include <bson/bson.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/utils/utils.h"

namespace standins {
namespace {

namespace net = platform::net;

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
// Four little-endian int32s: total length, request id, the id being answered and the opcode. Run
// reads those at offsets 0, 4 and 12.
constexpr int32_t kHeaderSize = 16;
// Compared with the length field, which counts the header too, and advertised by Hello, so the
// driver's batching and the check in Run follow the same number.
constexpr int32_t kMaxMessageSize = 48000000;
// Advertised to the driver, and applied to the result of an update. An incoming document is
// allowed kCommandSlack more, because it may be a whole command wrapped around a document of full
// size.
constexpr int32_t kMaxDocumentSize = 16 * 1024 * 1024;
// A command may exceed the largest stored document by this much (its own fields around it).
constexpr int32_t kCommandSlack = 16 * 1024;
// Once the log is full, further commands still run but are no longer recorded.
constexpr size_t kMaxRecorded = 100000;

// An owned bson_t.
class Doc {
 public:
  Doc() = default;
  // Takes ownership of b, which may be null when a library call failed; operator bool tells the
  // two apart.
  explicit Doc(bson_t* b) : b_(b) {}
  Doc(Doc&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  // The swap hands the old bson_t to the source, whose destructor frees it, and makes
  // self-assignment harmless.
  Doc& operator=(Doc&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~Doc() {
    if (b_) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  bson_t* b_ = nullptr;
};

Doc NewDoc() { return Doc(bson_new()); }

// A view of stored or received BSON bytes; valid while the bytes live. Received bytes are
// validated; stored ones were validated once, when they were stored, and are taken as they are.
struct View {
  // Tag for bytes that Add or Replace already checked. It spares a scan from validating every
  // document again on each visit.
  struct Stored {};
  // Points into the caller's bytes without copying them, so it may be read only when ok is true
  // and while those bytes stay where they are.
  bson_t b;
  bool ok = false;
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  explicit View(std::string_view bytes) : View(bytes, Stored{}) {
    size_t offset = 0;
    // BSON_VALIDATE_NONE still walks the structure; it merely asks for no extra checks such as
    // UTF-8. The test of ok comes first because b is not initialised when the header check failed.
    if (ok) ok = bson_validate(&b, BSON_VALIDATE_NONE, &offset);
  }
  View(std::string_view bytes, Stored) {
    // Five bytes is the smallest BSON document, an int32 length and a closing zero.
    // bson_init_static also refuses bytes whose declared length differs from the size given.
    ok = bytes.size() >= 5 &&
         bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
};

// Makes a copy, so the result outlives b.
std::string Bytes(const bson_t* b) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}

int32_t ReadI32(const char* p) {
  // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended, and the top byte
  // is widened to uint32_t before its shift so that it cannot run into an int's sign bit. Bytes D4
  // 07 00 00 give 212 + 7 * 256 = 2004.
  uint32_t v = static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8 |
               static_cast<uint8_t>(p[2]) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24;
  return static_cast<int32_t>(v);
}

void PutI32(std::string& out, int32_t v) {
  // Shifting an unsigned copy keeps negative values well defined. The lowest byte goes first: 2013
  // is written as DD 07 00 00.
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

void PutI64(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// A field of another type reads as an empty string, so callers cannot tell it from a string that
// is empty. Passing the length keeps zero bytes inside the text.
std::string IterText(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_UTF8(it)) return "";
  uint32_t n = 0;
  const char* s = bson_iter_utf8(it, &n);
  return std::string(s, n);
}

// Numeric value of an int32, int64 or double field.
bool IsNumber(const bson_iter_t* it) {
  bson_type_t t = bson_iter_type(it);
  return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE;
}

// Equality as filters and `_id` see it: int32 1, int64 1 and double 1.0 are equal, while the
// string "1" is not. Embedded documents and arrays are compared byte by byte, so field order and
// the number types inside them count. IdKey has to agree with this function; a change here needs
// the matching change there.
bool SameValue(const bson_iter_t* a, const bson_iter_t* b) {
  if (IsNumber(a) && IsNumber(b)) {
    if (bson_iter_type(a) == BSON_TYPE_DOUBLE || bson_iter_type(b) == BSON_TYPE_DOUBLE) {
      return bson_iter_as_double(a) == bson_iter_as_double(b);
    }
    // Two integers are compared as integers because doubles would merge neighbours:
    // 9007199254740992 and 9007199254740993 round to the same double.
    return bson_iter_as_int64(a) == bson_iter_as_int64(b);
  }
  if (bson_iter_type(a) != bson_iter_type(b)) return false;
  // bson_iter_value fills a value held inside the iterator, hence the non-const parameter; the
  // iterator's position does not change.
  const bson_value_t* va = bson_iter_value(const_cast<bson_iter_t*>(a));
  const bson_value_t* vb = bson_iter_value(const_cast<bson_iter_t*>(b));
  switch (va->value_type) {
    case BSON_TYPE_UTF8:
      return va->value.v_utf8.len == vb->value.v_utf8.len &&
             std::memcmp(va->value.v_utf8.str, vb->value.v_utf8.str, va->value.v_utf8.len) == 0;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      return va->value.v_doc.data_len == vb->value.v_doc.data_len &&
             std::memcmp(va->value.v_doc.data, vb->value.v_doc.data, va->value.v_doc.data_len) == 0;
    case BSON_TYPE_BOOL:
      return va->value.v_bool == vb->value.v_bool;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return true;
    case BSON_TYPE_OID:
      return bson_oid_equal(&va->value.v_oid, &vb->value.v_oid);
    case BSON_TYPE_DATE_TIME:
      return va->value.v_datetime == vb->value.v_datetime;
    case BSON_TYPE_BINARY:
      return va->value.v_binary.data_len == vb->value.v_binary.data_len &&
             std::memcmp(va->value.v_binary.data, vb->value.v_binary.data,
                         va->value.v_binary.data_len) == 0;
    // The remaining types are unequal even to themselves, which is why IdKey gives them no key.
    default:
      return false;
  }
}

// A server's error reply.
Doc ErrorReply(int code, std::string_view codeName, std::string_view message) {
  // The lengths are passed explicitly because a string_view need not end in a zero byte; the -1
  // asks libbson to measure the literal key.
  Doc d = NewDoc();
  BSON_APPEND_DOUBLE(d.get(), "ok", 0.0);
  bson_append_utf8(d.get(), "errmsg", -1, message.data(), static_cast<int>(message.size()));
  BSON_APPEND_INT32(d.get(), "code", code);
  bson_append_utf8(d.get(), "codeName", -1, codeName.data(), static_cast<int>(codeName.size()));
  return d;
}

Doc OkReply() {
  Doc d = NewDoc();
  BSON_APPEND_DOUBLE(d.get(), "ok", 1.0);
  return d;
}

// The BSON type a "$type" operand names: an alias ("string", "int", ...) or a type number.
std::optional<bson_type_t> NamedType(const bson_iter_t* operand) {
  // A number is taken as the BSON type code itself: 2 names a string and 16 an int32.
  if (IsNumber(operand)) return static_cast<bson_type_t>(bson_iter_as_int64(operand));
  static const std::pair<const char*, bson_type_t> kAliases[] = {
      {"double", BSON_TYPE_DOUBLE}, {"string", BSON_TYPE_UTF8},    {"object", BSON_TYPE_DOCUMENT},
      {"array", BSON_TYPE_ARRAY},   {"binData", BSON_TYPE_BINARY}, {"objectId", BSON_TYPE_OID},
      {"bool", BSON_TYPE_BOOL},     {"date", BSON_TYPE_DATE_TIME}, {"null", BSON_TYPE_NULL},
      {"int", BSON_TYPE_INT32},     {"long", BSON_TYPE_INT64},
  };
  // An operand that is neither number nor string gives an empty name, matches no alias and ends as
  // nullopt, which FieldMatches reports as an error.
  const std::string name = IterText(operand);
  for (const auto& [alias, type] : kAliases) {
    if (name == alias) return type;
  }
  return std::nullopt;
}

// Whether a field (have: nullptr when the document lacks it) meets one condition of a filter:
// a plain value (equality; null also matches a missing field) or a document of operators, all
// of which must hold ($eq, $exists, $type, and $not of such a document). An operator it does not
// know sets error.
bool FieldMatches(const bson_iter_t* have, const bson_iter_t* cond, std::string* error) {
  auto equal = [&](const bson_iter_t* want) {
    if (have == nullptr) return BSON_ITER_HOLDS_NULL(want);
    // SameValue refuses values of different types, so a stored undefined has to be let through
    // separately when the filter asks for null.
    return SameValue(have, want) || (BSON_ITER_HOLDS_NULL(want) && BSON_ITER_HOLDS_UNDEFINED(have));
  };
  bson_iter_t inner;
  // The first key decides: {"a": {"$eq": 1}} is a document of operators, while {"a": {"x": 1}} and
  // {"a": {}} are compared whole as plain values.
  if (!BSON_ITER_HOLDS_DOCUMENT(cond) || !bson_iter_recurse(cond, &inner) ||
      !bson_iter_next(&inner) || bson_iter_key(&inner)[0] != '$') {
    return equal(cond);
  }
  // The test above consumed the first operator, so the walk starts over; otherwise that operator
  // would be skipped.
  bson_iter_recurse(cond, &inner);
  while (bson_iter_next(&inner)) {
    const std::string op = bson_iter_key(&inner);
    bool holds = false;
    if (op == "$eq") {
      holds = equal(&inner);
    } else if (op == "$exists") {
      // For a missing field and an operand of false, both sides are false and the condition holds.
      holds = (have != nullptr) == bson_iter_as_bool(&inner);
    } else if (op == "$type") {
      std::optional<bson_type_t> type = NamedType(&inner);
      if (!type) {
        *error = "unknown type name alias: " + IterText(&inner);
        return false;
      }
      holds = have != nullptr && bson_iter_type(have) == *type;
    } else if (op == "$not") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&inner)) {
        *error = "$not needs a regex or a document";
        return false;
      }
      // An inner failure returns false, which the negation turns into a match, so error has to be
      // looked at before holds is trusted. A missing field satisfies {"$not": {"$eq": 5}}, since
      // the inner equality fails.
      holds = !FieldMatches(have, &inner, error);
      if (!error->empty()) return false;
    } else {
      *error = "unknown operator: " + op;
      return false;
    }
    if (!holds) return false;
  }
  return true;
}

// Matching a filter of conditions on top-level fields; false with an error text for operators
// it does not know.
bool Matches(const bson_t* doc, const bson_t* filter, std::string* error) {
  bson_iter_t f;
  if (!bson_iter_init(&f, filter)) return false;
  while (bson_iter_next(&f)) {
    const char* key = bson_iter_key(&f);
    if (key[0] == '$') {
      *error = std::string("unknown top level operator: ") + key;
      return false;
    }
    bson_iter_t have;
    // The key is looked up as a literal top-level name; a dot in it does not lead into embedded
    // documents.
    const bool present = bson_iter_init_find(&have, doc, key);
    if (!FieldMatches(present ? &have : nullptr, &f, error)) return false;
  }
  return true;
}

// The filter's plain equality fields: the start of an upserted document.
void EqualityFields(const bson_t* filter, bson_t* out) {
  bson_iter_t f;
  if (!bson_iter_init(&f, filter)) return;
  while (bson_iter_next(&f)) {
    const char* key = bson_iter_key(&f);
    if (key[0] == '$') continue;
    if (BSON_ITER_HOLDS_DOCUMENT(&f)) {
      bson_iter_t inner;
      bson_iter_recurse(&f, &inner);
      if (bson_iter_next(&inner) && bson_iter_key(&inner)[0] == '$') {
        if (std::strcmp(bson_iter_key(&inner), "$eq") == 0) bson_append_iter(out, key, -1, &inner);
        continue;
      }
    }
    bson_append_iter(out, key, -1, &f);
  }
}

// A document with `_id` first: the given one, or a new ObjectId.
std::string WithId(const bson_t* doc) {
  bson_iter_t it;
  // A document that brings its own `_id` is copied unchanged, wherever the field stands in it.
  if (bson_iter_init_find(&it, doc, "_id")) return Bytes(doc);
  Doc out = NewDoc();
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(out.get(), "_id", &oid);
  // Concatenation appends after what is already in out, so the new id has to be written first to
  // lead the document.
  bson_concat(out.get(), doc);
  return Bytes(out.get());
}

// The sum of two numbers as "$inc" makes it: int32 stays int32 unless it overflows, a double on
// either side gives a double.
void AppendSum(bson_t* out, const char* key, const bson_iter_t* a, const bson_iter_t* b) {
  if (bson_iter_type(a) == BSON_TYPE_DOUBLE || bson_iter_type(b) == BSON_TYPE_DOUBLE) {
    BSON_APPEND_DOUBLE(out, key, bson_iter_as_double(a) + bson_iter_as_double(b));
    return;
  }
  int64_t sum = 0;
  bool overflow = __builtin_add_overflow(bson_iter_as_int64(a), bson_iter_as_int64(b), &sum);
  if (overflow) {
    BSON_APPEND_DOUBLE(out, key, bson_iter_as_double(a) + bson_iter_as_double(b));
  } else if (bson_iter_type(a) == BSON_TYPE_INT32 && bson_iter_type(b) == BSON_TYPE_INT32 &&
             sum >= INT32_MIN && sum <= INT32_MAX) {
    BSON_APPEND_INT32(out, key, static_cast<int32_t>(sum));
  } else {
    BSON_APPEND_INT64(out, key, sum);
  }
}

// UpdateCmd puts this into a "writeErrors" entry beside an "ok" of 1, rather than failing the
// whole command.
struct UpdateError {
  int code;
  const char* name;
  std::string message;
};

// Applies an update document (operators or a replacement) to doc; inserting says whether
// "$setOnInsert" applies. Gives the new document, or the server's error.
std::variant<std::string, UpdateError> ApplyUpdate(const bson_t* doc, const bson_t* update,
                                                   bool inserting) {
  bson_iter_t u;
  bson_iter_init(&u, update);
  // The first key settles the form of the whole update. An empty update has no first key and so
  // counts as a replacement that keeps just the `_id`.
  bool operators = bson_iter_next(&u) && bson_iter_key(&u)[0] == '$';
  bson_iter_t id;
  const bool has_id = bson_iter_init_find(&id, doc, "_id");
  if (!operators) {
    Doc out = NewDoc();
    bson_iter_t uid;
    if (bson_iter_init_find(&uid, update, "_id")) {
      // The comparison is by value, so replacing `_id` 1 with 1.0 is accepted, and the
      // replacement's own spelling is what gets stored.
      if (has_id && !SameValue(&id, &uid)) {
        return UpdateError{66, "ImmutableField",
                           "After applying the update, the (immutable) field '_id' was found to "
                           "have been altered"};
      }
      bson_append_iter(out.get(), "_id", 3, &uid);
    } else if (has_id) {
      bson_append_iter(out.get(), "_id", 3, &id);
    }
    bson_iter_t f;
    bson_iter_init(&f, update);
    while (bson_iter_next(&f)) {
      // With a null key bson_append_iter uses the iterator's own key. `_id` is left out here
      // because it was already written at the front.
      if (std::strcmp(bson_iter_key(&f), "_id") != 0) bson_append_iter(out.get(), nullptr, 0, &f);
    }
    return Bytes(out.get());
  }
  // Field name -> (operator, value) of every operator field.
  std::vector<std::pair<std::string, std::pair<std::string, bson_iter_t>>> changes;
  // The probe for operators stood on the first entry; begin again so that its fields are collected
  // too.
  bson_iter_init(&u, update);
  while (bson_iter_next(&u)) {
    std::string op = bson_iter_key(&u);
    if (op != "$set" && op != "$inc" && op != "$setOnInsert") {
      return UpdateError{9, "FailedToParse",
                         "Unknown modifier: " + op +
                             ". Expected a valid update modifier or pipeline-"
                             "style update specified as an array"};
    }
    if (!BSON_ITER_HOLDS_DOCUMENT(&u)) {
      return UpdateError{9, "FailedToParse",
                         "Modifiers operate on fields but we found type " +
                             std::to_string(bson_iter_type(&u)) + " instead."};
    }
    // Skipped only after the checks above, so an operand that is no document is refused even when
    // nothing is being inserted.
    if (op == "$setOnInsert" && !inserting) continue;
    bson_iter_t f;
    bson_iter_recurse(&u, &f);
    while (bson_iter_next(&f)) {
      std::string field = bson_iter_key(&f);
      // A dotted name would otherwise be stored as a literal field with a dot in it, not as a path
      // into an embedded document.
      if (field.find('.') != std::string::npos || field.starts_with("$")) {
        return UpdateError{2, "BadValue",
                           "the stand-in updates top-level fields only, not '" + field + "'"};
      }
      if (op == "$inc" && !IsNumber(&f)) {
        return UpdateError{14, "TypeMismatch",
                           "Cannot increment with non-numeric argument: {" + field + ": ...}"};
      }
      // Setting `_id` to an equal value is let through, while "$inc" is refused whatever its
      // amount. An upsert whose filter gave no `_id` has has_id false, so "$set" may supply one.
      if (field == "_id" && (op == "$inc" || (has_id && !SameValue(&id, &f)))) {
        return UpdateError{66, "ImmutableField",
                           "Performing an update on the path '_id' would modify the immutable "
                           "field '_id'"};
      }
      // From here on "$setOnInsert" is an ordinary "$set", since it got this far only when
      // inserting. The copied iterator still points into update's bytes.
      changes.push_back({field, {op == "$inc" ? "$inc" : "$set", f}});
    }
  }
  Doc out = NewDoc();
  // Marks the changes that found an existing field. A second change to the same field stays
  // unmarked, which is how the last loop gets to see it.
  std::vector<bool> used(changes.size(), false);
  bson_iter_t d;
  bson_iter_init(&d, doc);
  while (bson_iter_next(&d)) {
    const char* key = bson_iter_key(&d);
    size_t i = 0;
    for (; i < changes.size(); ++i) {
      if (!used[i] && changes[i].first == key) break;
    }
    if (i == changes.size()) {
      bson_append_iter(out.get(), key, -1, &d);
      continue;
    }
    used[i] = true;
    const auto& [op, value] = changes[i].second;
    if (op == "$set") {
      bson_append_iter(out.get(), key, -1, &value);
    } else if (!IsNumber(&d)) {
      std::string shown = has_id ? IterText(&id) : "";
      return UpdateError{14, "TypeMismatch",
                         "Cannot apply $inc to a value of non-numeric type. {_id: \"" + shown +
                             "\"} has the field '" + key + "' of non-numeric type " +
                             (BSON_ITER_HOLDS_UTF8(&d) ? "string" : "object")};
    } else {
      AppendSum(out.get(), key, &d, &value);
    }
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    if (used[i]) continue;
    bool again = false;
    // Looks through all earlier changes, used or not. With {$set: {a: 1}, $inc: {a: 2}} on a
    // document that has a, the first is used, and the second is left over and meets the first
    // one's name here: a conflict.
    for (size_t j = 0; j < i; ++j) again = again || changes[j].first == changes[i].first;
    if (again) {
      return UpdateError{40, "ConflictingUpdateOperators",
                         "Updating the path '" + changes[i].first + "' would create a conflict"};
    }
    // Appends the operand as it is for "$inc" too, so incrementing a missing field by 5 stores 5,
    // as if it had started from zero.
    bson_append_iter(out.get(), changes[i].first.c_str(), -1, &changes[i].second.second);
  }
  return Bytes(out.get());
}

// --- SCRAM ---

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Hash(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// The value of "k=" in a SCRAM message "a=..,b=..".
std::optional<std::string> Attribute(std::string_view msg, char k) {
  size_t at = 0;
  while (at < msg.size()) {
    size_t end = msg.find(',', at);
    if (end == std::string_view::npos) end = msg.size();
    if (end - at >= 2 && msg[at] == k && msg[at + 1] == '=') {
      return std::string(msg.substr(at + 2, end - at - 2));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// "=2C" and "=3D" of a SCRAM user name.
std::string SaslName(std::string_view s) {
  std::string out;
  // Decoding is a single pass: each escape moves on by three characters, two here and one by the
  // loop, and its output is not read again. "a=2Cb" becomes "a,b", and "=3D2C" becomes "=2C", not
  // a comma.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 3) == "=2C") {
      out.push_back(',');
      i += 2;
    } else if (s.substr(i, 3) == "=3D") {
      out.push_back('=');
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// The keys a server keeps of one user and mechanism.
struct ScramKeys {
  // Raw random bytes; SaslStart encodes them as base64 when it sends them.
  std::string salt;
  int iterations = 0;
  // The hash of the client key. It is enough to check a proof, so the password itself is not kept.
  std::string stored_key;
  std::string server_key;
};

// The two mechanisms use different digests and different password inputs, so each needs keys of
// its own.
struct Mongo::User {
  std::string name;
  ScramKeys sha1;
  ScramKeys sha256;
};

// The key under which a collection indexes an `_id`: two `_id`s with keys are SameValue exactly
// when their keys are equal, and no `_id` without a key is SameValue with one that has a key.
// Numbers, equal by value across types, have a key only when they are integers of magnitude at
// most 2^52 (exact as doubles, and apart from every rounded larger integer); kinds SameValue
// never finds equal have none.
std::optional<std::string> IdKey(const bson_iter_t* it) {
  const bson_value_t* v = bson_iter_value(const_cast<bson_iter_t*>(it));
  // The leading tag keeps kinds apart that would otherwise share bytes: the string "1" has the key
  // "s1" and the number 1 the key "n1". An array and a document with the same bytes differ by
  // their tag as well.
  auto tagged = [](char tag, const void* data, size_t n) {
    std::string key(1, tag);
    key.append(static_cast<const char*>(data), n);
    return key;
  };
  constexpr int64_t kExact = int64_t{1} << 52;
  switch (v->value_type) {
    case BSON_TYPE_DOUBLE: {
      const double d = v->value.v_double;
      // The range test is written as a negation so that NaN, for which every comparison is false,
      // leaves here together with the infinities. It also has to come before the cast to int64.
      // 3.0 gives "n3", the key of int32 3, and 3.5 gives none.
      if (!(std::fabs(d) <= static_cast<double>(kExact)) || d != std::trunc(d)) return std::nullopt;
      return "n" + std::to_string(static_cast<int64_t>(d));
    }
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64: {
      const int64_t n = bson_iter_as_int64(it);
      // 2^52 itself still has a key; 2^52 + 1 has none and is found by a scan.
      if (n > kExact || n < -kExact) return std::nullopt;
      return "n" + std::to_string(n);
    }
    case BSON_TYPE_UTF8:
      return tagged('s', v->value.v_utf8.str, v->value.v_utf8.len);
    case BSON_TYPE_DOCUMENT:
      return tagged('d', v->value.v_doc.data, v->value.v_doc.data_len);
    case BSON_TYPE_ARRAY:
      return tagged('a', v->value.v_doc.data, v->value.v_doc.data_len);
    case BSON_TYPE_BOOL:
      return v->value.v_bool ? "b1" : "b0";
    case BSON_TYPE_NULL:
      return "z";
    case BSON_TYPE_UNDEFINED:
      return "u";
    case BSON_TYPE_OID:
      return tagged('o', v->value.v_oid.bytes, sizeof v->value.v_oid.bytes);
    case BSON_TYPE_DATE_TIME:
      return "t" + std::to_string(v->value.v_datetime);
    case BSON_TYPE_BINARY:
      return tagged('x', v->value.v_binary.data, v->value.v_binary.data_len);
    // Types that SameValue does not compare, where a key would claim an equality that function
    // denies.
    default:
      return std::nullopt;
  }
}

// The stored documents of one collection: BSON bytes in insertion order, each validated when it
// was stored, and an index of them by `_id`.
struct Mongo::Collection {
  using Docs = std::list<std::string>;
  // A list, because by_id holds iterators into it: adding or erasing one document leaves the
  // iterators to the others valid, which a vector would not promise.
  Docs docs;
  // The documents whose `_id` has a key (IdKey); the others are found by visiting every one.
  std::unordered_map<std::string, Docs::iterator> by_id;

  // Appends a document (it has an `_id`); false, nothing stored, when its bytes are not valid.
  bool Add(std::string bytes) {
    if (!View(bytes).ok) return false;
    docs.push_back(std::move(bytes));
    // Indexed after the push, since the index needs the iterator of the stored copy.
    Index(std::prev(docs.end()));
    return true;
  }
  // Replaces a stored document's bytes by valid ones (the same `_id` by value).
  bool Replace(Docs::iterator at, std::string bytes) {
    if (!View(bytes).ok) return false;
    // Has to happen before the bytes are overwritten, because Unindex reads the old key from them.
    Unindex(at);
    *at = std::move(bytes);
    Index(at);
    return true;
  }
  // Returns the position after the erased document, so a loop can go on from there. The index
  // entry goes first, while the iterator can still be read.
  Docs::iterator Erase(Docs::iterator at) {
    Unindex(at);
    return docs.erase(at);
  }
  // The stored document whose `_id` is SameValue with id, or end.
  Docs::iterator WithId(const bson_iter_t* id) {
    // When id has a key, a miss in the index is final: documents left out of the index have no key
    // and cannot be equal to it. The scan below thus serves ids such as 0.5 or integers beyond
    // 2^52.
    if (std::optional<std::string> key = IdKey(id)) {
      auto found = by_id.find(*key);
      return found == by_id.end() ? docs.end() : found->second;
    }
    for (auto at = docs.begin(); at != docs.end(); ++at) {
      View v(*at, View::Stored{});
      bson_iter_t other;
      if (bson_iter_init_find(&other, &v.b, "_id") && SameValue(id, &other)) return at;
    }
    return docs.end();
  }
  // The only document a filter can match when its first condition is a plain equality on `_id`
  // (a value other than null, which also matches a missing field, and not a document of
  // operators): that condition holds for one stored document at most, and a document failing it
  // never reaches the later conditions. nullopt when every document has to be visited.
  std::optional<Docs::iterator> OnlyCandidate(const bson_t* filter) {
    bson_iter_t f;
    if (!bson_iter_init(&f, filter) || !bson_iter_next(&f)) return std::nullopt;
    // Just the first condition counts. {_id: 5, a: 1} leads to one candidate, while {a: 1, _id: 5}
    // visits every document, so a bad operator under a is still met and reported.
    if (std::strcmp(bson_iter_key(&f), "_id") != 0) return std::nullopt;
    if (BSON_ITER_HOLDS_NULL(&f)) return std::nullopt;
    if (BSON_ITER_HOLDS_DOCUMENT(&f)) {
      bson_iter_t inner;
      if (bson_iter_recurse(&f, &inner) && bson_iter_next(&inner) &&
          bson_iter_key(&inner)[0] == '$') {
        return std::nullopt;
      }
    }
    // The caller still has to run Matches on the candidate, as later conditions may fail. An end
    // iterator inside the optional means that nothing can match, unlike nullopt, which asks for a
    // scan.
    return WithId(&f);
  }

 private:
  static std::optional<std::string> KeyOf(const std::string& bytes) {
    // These bytes are in the collection already, so they are read without validating them again.
    View v(bytes, View::Stored{});
    bson_iter_t id;
    if (!bson_iter_init_find(&id, &v.b, "_id")) return std::nullopt;
    return IdKey(&id);
  }
  void Index(Docs::iterator at) {
    if (std::optional<std::string> key = KeyOf(*at)) by_id.insert_or_assign(*std::move(key), at);
  }
  void Unindex(Docs::iterator at) {
    std::optional<std::string> key = KeyOf(*at);
    if (!key) return;
    auto found = by_id.find(*key);
    // Removes the entry only when it points at this very document, so an entry that belongs to
    // another one with the same key stays.
    if (found != by_id.end() && found->second == at) by_id.erase(found);
  }
};

struct Mongo::Connection {
  explicit Connection(std::unique_ptr<net::Conn> c) : conn(std::move(c)) {}
  std::unique_ptr<net::Conn> conn;
  // Set by the server callback before the session starts; Hello reports it as "connectionId".
  int id = 0;
};

namespace {

ScramKeys MakeKeys(const EVP_MD* md, std::string_view password, int iterations) {
  ScramKeys k;
  // 20 for SHA-1 and 32 for SHA-256, which makes salts of 16 and 28 bytes. It is also the length
  // asked of PBKDF2 below, as SCRAM takes one digest's worth of output.
  const int n = EVP_MD_get_size(md);
  // A server's salt is four bytes shorter than the digest, and the driver insists on that.
  k.salt = RandomBytes(static_cast<size_t>(n - 4));
  k.iterations = iterations;
  unsigned char salted[EVP_MAX_MD_SIZE];
  // The deliberately slow step, its cost growing with iterations. AddUser runs it without holding
  // the lock.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(k.salt.data()),
                    static_cast<int>(k.salt.size()), iterations, md, n, salted);
  std::string salted_password(reinterpret_cast<char*>(salted), n);
  // The client proves that it knows the inner HMAC, the client key; SaslContinue recovers that key
  // from the proof and compares its hash with this one.
  k.stored_key = Hash(md, Hmac(md, salted_password, "Client Key"));
  // Signs the last server message, by which the client in turn checks that the server knows the
  // user's keys.
  k.server_key = Hmac(md, salted_password, "Server Key");
  return k;
}

}  // namespace

// One client connection: reads messages, runs commands against the server's state, answers.
class MongoSession {
 public:
  MongoSession(Mongo& server, Mongo::Connection& c) : s_(server), c_(c) {}

  // Handles one request at a time, so answers leave in the order of the requests. Every return
  // ends the session: a failed read or write, a length out of bounds, a malformed message or an
  // opcode not spoken here.
  void Run() {
    std::string header(kHeaderSize, '\0');
    for (;;) {
      if (!c_.conn->ReadFull(header.data(), header.size())) return;
      const int32_t length = ReadI32(header.data());
      const int32_t request_id = ReadI32(header.data() + 4);
      const int32_t op = ReadI32(header.data() + 12);
      // The peer's length is bounded before the body is allocated.
      if (length < kHeaderSize + 5 || length > kMaxMessageSize) return;
      // The length on the wire counts the header: 100 means a body of 84 bytes. The lower bound
      // above keeps this subtraction positive.
      std::string body(static_cast<size_t>(length - kHeaderSize), '\0');
      if (!c_.conn->ReadFull(body.data(), body.size())) return;
      std::optional<std::string> reply;
      if (op == kOpMsg) {
        if (!HandleMsg(body, request_id, reply)) return;
      } else if (op == kOpQuery) {
        if (!HandleQuery(body, request_id, reply)) return;
      } else {
        return;  // compressed or legacy operations: not spoken here
      }
      // reply stays empty when the client asked for no answer, and the loop goes straight on to
      // the next message.
      if (reply && !c_.conn->WriteAll(*reply)) return;
    }
  }

 private:
  // OP_MSG: flags, then sections; kind 0 is the command, kind 1 a document sequence that joins
  // it as an array. False ends the connection.
  bool HandleMsg(std::string_view body, int32_t request_id, std::optional<std::string>& reply) {
    if (body.size() < 4) return false;
    const uint32_t flags = static_cast<uint32_t>(ReadI32(body.data()));
    size_t end = body.size();
    // The last four bytes are then the checksum, and the sections stop before it; otherwise the
    // loop would take it for another section. Flags and checksum together need eight bytes.
    if (flags & 1u) {  // checksum present
      if (end < 8) return false;
      end -= 4;
    }
    size_t at = 4;
    std::optional<std::string_view> command;
    std::vector<std::pair<std::string, std::vector<std::string_view>>> sequences;
    while (at < end) {
      const char kind = body[at++];
      if (kind == 0) {
        // Cutting the body at end bounds the document by the sections, while offsets still count
        // from the start of the body.
        std::optional<std::string_view> doc = Document(body.substr(0, end), at);
        if (!doc) return false;
        command = doc;
      } else if (kind == 1) {
        if (end - at < 4) return false;
        const int32_t size = ReadI32(body.data() + at);
        // The size counts its own four bytes but not the kind byte. A size of 30 leaves 26 bytes
        // of name and documents, and `at` moves on by 30.
        if (size < 5 || static_cast<size_t>(size) > end - at) return false;
        std::string_view section = body.substr(at + 4, size - 4);
        at += size;
        size_t zero = section.find('\0');
        if (zero == std::string_view::npos) return false;
        // The name becomes a field of the command, such as "documents" for an insert. The
        // collected views point into body, which lives until the answer is built.
        sequences.push_back({std::string(section.substr(0, zero)), {}});
        size_t pos = zero + 1;
        while (pos < section.size()) {
          std::optional<std::string_view> doc = Document(section, pos);
          if (!doc) return false;
          sequences.back().second.push_back(*doc);
        }
      } else {
        return false;
      }
    }
    if (!command) return false;
    Doc result;
    // Checked after the whole message has been parsed: the command is refused with an error, but
    // the connection stays usable. The size is cleared so that the next command is not refused as
    // well.
    if (too_large_) {
      result = ErrorReply(10334, "BSONObjectTooLarge",
                          "BSONObj size: " + std::to_string(too_large_) +
                              " is invalid. Size must be between 0 and 16793600(16MB)");
      too_large_ = 0;
    } else {
      View cmd(*command);
      if (!cmd.ok) return false;
      // bson_copy, not bson_copy_to into a new document: bson_copy_to re-initialises its target
      // as a caller-owned struct, so the heap struct of bson_new would never be freed.
      Doc full(bson_copy(&cmd.b));
      // Joining the sequences to the command as arrays lets the handlers read their documents one
      // way, whether a client sent them inline or as a separate section.
      for (const auto& [name, docs] : sequences) {
        bson_t array;
        bson_append_array_begin(full.get(), name.c_str(), -1, &array);
        int i = 0;
        for (std::string_view d : docs) {
          View v(d);
          if (!v.ok) return false;
          // BSON arrays are documents whose keys are the decimal indexes "0", "1" and so on.
          bson_append_document(&array, std::to_string(i++).c_str(), -1, &v.b);
        }
        bson_append_array_end(full.get(), &array);
      }
      result = Run(full.get());
    }
    // The command has already run by now; just its answer is dropped.
    if (flags & 2u) return true;  // moreToCome: the client wants no answer
    std::string out;
    // Room for the length, filled in below once the size of the whole message is known.
    PutI32(out, 0);
    PutI32(out, next_request_id_++);
    // Tells the driver which of its requests this answers.
    PutI32(out, request_id);
    PutI32(out, kOpMsg);
    PutI32(out, 0);
    out.push_back('\0');
    out += Bytes(result.get());
    const int32_t n = static_cast<int32_t>(out.size());
    std::string len;
    PutI32(len, n);
    out.replace(0, 4, len);
    reply = std::move(out);
    return true;
  }

  // OP_QUERY, as drivers send their first handshake: flags, "db.$cmd", skip, count, the command
  // (possibly wrapped in $query). Answered with OP_REPLY.
  bool HandleQuery(std::string_view body, int32_t request_id, std::optional<std::string>& reply) {
    if (body.size() < 4) return false;
    size_t zero = body.find('\0', 4);
    if (zero == std::string_view::npos) return false;
    std::string ns(body.substr(4, zero - 4));
    // Skips the terminator and the two int32s for skip and count. The bound that follows is needed
    // because Document subtracts this offset from the size.
    size_t at = zero + 1 + 8;
    if (at > body.size()) return false;
    std::optional<std::string_view> query = Document(body, at);
    if (!query) return false;
    Doc result;
    View q(*query);
    if (!q.ok) return false;
    Doc cmd;
    bson_iter_t it;
    if (bson_iter_init_find(&it, &q.b, "$query") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t n = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &n, &data);
      bson_t inner;
      // The outer document's check leaves the end of an embedded one unchecked.
      if (!bson_init_static(&inner, data, n)) return false;
      // A deep copy, because "$db" is appended to the command below, which a read-only view of the
      // message does not allow.
      cmd = Doc(bson_copy(&inner));
    } else {
      cmd = Doc(bson_copy(&q.b));
    }
    bson_iter_t first;
    std::string name;
    if (bson_iter_init(&first, cmd.get()) && bson_iter_next(&first)) name = bson_iter_key(&first);
    // Only the handshake is accepted in this old form; whatever else arrives gets an error reply
    // and the connection stays open.
    if (ns.size() >= 5 && ns.ends_with(".$cmd") &&
        (name == "isMaster" || name == "ismaster" || name == "hello")) {
      // An OP_MSG command carries "$db" itself; here it comes from the namespace, so that Run
      // finds it in the same place. "admin.$cmd" less its last five characters is "admin".
      BSON_APPEND_UTF8(cmd.get(), "$db", ns.substr(0, ns.size() - 5).c_str());
      result = Run(cmd.get());
    } else {
      result = ErrorReply(
          352, "UnsupportedOpQueryCommand",
          "Unsupported OP_QUERY command: " + name + ". The client driver may require an upgrade.");
    }
    std::string out;
    PutI32(out, 0);
    PutI32(out, next_request_id_++);
    PutI32(out, request_id);
    PutI32(out, kOpReply);
    PutI32(out, 0);  // response flags
    PutI64(out, 0);  // cursor id
    PutI32(out, 0);  // starting from
    PutI32(out, 1);  // documents returned
    out += Bytes(result.get());
    std::string len;
    PutI32(len, static_cast<int32_t>(out.size()));
    out.replace(0, 4, len);
    reply = std::move(out);
    return true;
  }

  // The BSON document at `at` of data, its declared length bounded by what data holds; moves
  // `at` past it. A document above the largest size is skipped and remembered, so the command
  // is refused as a server refuses it.
  std::optional<std::string_view> Document(std::string_view data, size_t& at) {
    // The caller must pass an `at` no greater than the size, or this unsigned subtraction wraps.
    // Both callers test or keep that bound before the call.
    if (data.size() - at < 5) return std::nullopt;
    const int32_t n = ReadI32(data.data() + at);
    if (n < 5 || static_cast<size_t>(n) > data.size() - at) return std::nullopt;
    std::string_view doc = data.substr(at, n);
    at += n;
    // The limit is 16777216 + 16384 = 16793600 bytes. The document is still returned, so the
    // caller can finish parsing the message before it refuses the command.
    if (n > kMaxDocumentSize + kCommandSlack) too_large_ = n;
    return doc;
  }

  std::string Db(const bson_t* cmd) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, cmd, "$db")) return IterText(&it);
    return "admin";
  }

  // The order matters: record, injected failure, stall, handshake and SASL, the authentication
  // gate, then the data commands. What stands above the gate works for a client that has not
  // logged in.
  Doc Run(const bson_t* cmd) {
    bson_iter_t first;
    if (!bson_iter_init(&first, cmd) || !bson_iter_next(&first)) {
      return ErrorReply(59, "CommandNotFound", "no such command: ''");
    }
    // A command's name is the key of its first field; for the data commands the value of that same
    // field is the collection.
    const std::string name = bson_iter_key(&first);
    const std::string db = Db(cmd);
    const bool handshake = name == "hello" || name == "isMaster" || name == "ismaster";
    const bool auth = name == "saslStart" || name == "saslContinue";
    {
      std::lock_guard lock(s_.mu_);
      // Recorded before anything can refuse or delay the command, so the log also holds commands
      // that failed or are still stalled.
      if (s_.commands_.size() < kMaxRecorded) s_.commands_.push_back(name);
      // Handshake and SASL commands are exempt, so a driver can still connect while failures are
      // pending. An empty fail_command_ hits any other command; a named one lets the rest through
      // without using up the count.
      if (!handshake && !auth && s_.fail_next_ > 0 &&
          (s_.fail_command_.empty() || s_.fail_command_ == name)) {
        --s_.fail_next_;
        return ErrorReply(s_.fail_code_, "StandInFailure", s_.fail_message_);
      }
    }
    {
      // Waiting releases mu_, so other sessions and the Mongo methods carry on while this command
      // is held.
      std::unique_lock lock(s_.mu_);
      s_.unstalled_.wait(lock, [&] { return !s_.stalled_; });  // a test's stall; Stop ends it
    }
    if (handshake) return Hello(cmd, name);
    if (name == "saslStart") return SaslStart(cmd, db);
    if (name == "saslContinue") return SaslContinue(cmd);
    if (name == "ping" || name == "endSessions") return OkReply();
    if (name == "buildInfo" || name == "buildinfo") return BuildInfo();
    if (NeedsAuth()) {
      return ErrorReply(13, "Unauthorized", "command " + name + " requires authentication");
    }
    const std::string coll = IterText(&first);
    if (name == "find") return Find(cmd, db, coll);
    if (name == "insert") return Insert(cmd, db, coll);
    if (name == "update") return UpdateCmd(cmd, db, coll);
    if (name == "delete") return Delete(cmd, db, coll);
    return ErrorReply(59, "CommandNotFound", "no such command: '" + name + "'");
  }

  // With no users added, authentication is off and every connection may use the data commands.
  bool NeedsAuth() {
    std::lock_guard lock(s_.mu_);
    return !s_.users_.empty() && !authenticated_;
  }

  Doc Hello(const bson_t* cmd, const std::string& name) {
    Doc d = NewDoc();
    bson_iter_t it;
    if (bson_iter_init_find(&it, cmd, "helloOk")) BSON_APPEND_BOOL(d.get(), "helloOk", true);
    // The primary flag is named after the command the client used: "isWritablePrimary" for
    // "hello", "ismaster" for the older spellings.
    BSON_APPEND_BOOL(d.get(), name == "hello" ? "isWritablePrimary" : "ismaster", true);
    BSON_APPEND_INT32(d.get(), "maxBsonObjectSize", kMaxDocumentSize);
    BSON_APPEND_INT32(d.get(), "maxMessageSizeBytes", kMaxMessageSize);
    BSON_APPEND_INT32(d.get(), "maxWriteBatchSize", 100000);
    BSON_APPEND_DATE_TIME(d.get(), "localTime",
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
    BSON_APPEND_INT32(d.get(), "logicalSessionTimeoutMinutes", 30);
    BSON_APPEND_INT32(d.get(), "connectionId", c_.id);
    BSON_APPEND_INT32(d.get(), "minWireVersion", 0);
    // Wire version 13 belongs to MongoDB 5.0, the version that BuildInfo reports; the two should
    // change together.
    BSON_APPEND_INT32(d.get(), "maxWireVersion", 13);
    BSON_APPEND_BOOL(d.get(), "readOnly", false);
    if (bson_iter_init_find(&it, cmd, "saslSupportedMechs")) {
      std::lock_guard lock(s_.mu_);
      // The client sends "database.user", the same form as the keys of users_, so it can be looked
      // up as it is. An unknown user gets no list of mechanisms.
      if (s_.users_.count(IterText(&it))) {
        bson_t mechs;
        bson_append_array_begin(d.get(), "saslSupportedMechs", -1, &mechs);
        BSON_APPEND_UTF8(&mechs, "0", "SCRAM-SHA-1");
        BSON_APPEND_UTF8(&mechs, "1", "SCRAM-SHA-256");
        bson_append_array_end(d.get(), &mechs);
      }
    }
    BSON_APPEND_DOUBLE(d.get(), "ok", 1.0);
    return d;
  }

  Doc BuildInfo() {
    Doc d = NewDoc();
    BSON_APPEND_UTF8(d.get(), "version", "5.0.0");
    bson_t v;
    bson_append_array_begin(d.get(), "versionArray", -1, &v);
    // Yields [5, 0, 0, 0], in line with the version string above.
    for (int i = 0; i < 4; ++i) BSON_APPEND_INT32(&v, std::to_string(i).c_str(), i == 0 ? 5 : 0);
    bson_append_array_end(d.get(), &v);
    BSON_APPEND_INT32(d.get(), "maxBsonObjectSize", kMaxDocumentSize);
    BSON_APPEND_DOUBLE(d.get(), "ok", 1.0);
    return d;
  }

  // Takes the payload as binary or as text. A missing one becomes an empty string, which the
  // callers then refuse as a failed authentication.
  static std::string Payload(const bson_t* cmd) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, cmd, "payload")) return "";
    if (BSON_ITER_HOLDS_BINARY(&it)) {
      bson_subtype_t sub;
      uint32_t n = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &sub, &n, &data);
      return std::string(reinterpret_cast<const char*>(data), n);
    }
    return IterText(&it);
  }

  Doc SaslReply(bool done, std::string_view payload) {
    Doc d = NewDoc();
    // A fixed id will do, because a session holds one conversation at a time and SaslContinue does
    // not look at it.
    BSON_APPEND_INT32(d.get(), "conversationId", 1);
    BSON_APPEND_BOOL(d.get(), "done", done);
    bson_append_binary(d.get(), "payload", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(payload.data()),
                       static_cast<uint32_t>(payload.size()));
    BSON_APPEND_DOUBLE(d.get(), "ok", 1.0);
    return d;
  }

  static Doc AuthFailed() {
    return ErrorReply(18, "AuthenticationFailed", "Authentication failed.");
  }

  Doc SaslStart(const bson_t* cmd, const std::string& db) {
    // A new start drops whatever was left of an earlier exchange.
    scram_ = {};
    bson_iter_t it;
    std::string mechanism;
    if (bson_iter_init_find(&it, cmd, "mechanism")) mechanism = IterText(&it);
    if (mechanism != "SCRAM-SHA-1" && mechanism != "SCRAM-SHA-256") {
      return ErrorReply(
          334, "MechanismUnavailable",
          "Received authentication for mechanism " + mechanism + " which is not enabled");
    }
    if (bson_iter_init_find(&it, cmd, "options") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_t o;
      bson_iter_recurse(&it, &o);
      while (bson_iter_next(&o)) {
        if (std::strcmp(bson_iter_key(&o), "skipEmptyExchange") == 0) {
          scram_.skip_empty = bson_iter_as_bool(&o);
        }
      }
    }
    const std::string first = Payload(cmd);
    // gs2 header "n,," (no channel binding), then the bare message "n=user,r=nonce".
    if (!first.starts_with("n,")) return AuthFailed();
    // The search starts after "n,", so an authorization name between the commas is skipped. In
    // "n,,n=ann,r=abc" it finds offset 2, and the bare message starts at 3.
    size_t bare_at = first.find(',', 2);
    if (bare_at == std::string::npos) return AuthFailed();
    // Kept byte for byte, because both sides compute their signatures over this exact text.
    scram_.client_first_bare = first.substr(bare_at + 1);
    std::optional<std::string> user = Attribute(scram_.client_first_bare, 'n');
    std::optional<std::string> nonce = Attribute(scram_.client_first_bare, 'r');
    if (!user || !nonce || nonce->empty()) return AuthFailed();
    {
      std::lock_guard lock(s_.mu_);
      auto found = s_.users_.find(db + "." + SaslName(*user));
      if (found == s_.users_.end()) return AuthFailed();
      // The keys are copied, so the exchange needs no lock later and goes on with the same keys
      // even if AddUser replaces the user meanwhile.
      scram_.keys = mechanism == "SCRAM-SHA-1" ? found->second->sha1 : found->second->sha256;
    }
    scram_.md = mechanism == "SCRAM-SHA-1" ? EVP_sha1() : EVP_sha256();
    // The client's nonce extended by the server's part. Eighteen bytes make 24 base64 characters,
    // with no padding and no comma that would end the attribute early.
    scram_.nonce = *nonce + common::utils::Base64Encode(RandomBytes(18));
    scram_.server_first = "r=" + scram_.nonce +
                          ",s=" + common::utils::Base64Encode(scram_.keys.salt) +
                          ",i=" + std::to_string(scram_.keys.iterations);
    // Set last, so that any refusal above leaves the step at 0 and a saslContinue after it finds
    // no session.
    scram_.step = 1;
    return SaslReply(false, scram_.server_first);
  }

  Doc SaslContinue(const bson_t* cmd) {
    // The proof was already checked in the round before; this one merely closes the exchange.
    if (scram_.step == 2) {  // the empty last round of a client that does not skip it
      scram_.step = 0;
      authenticated_ = true;
      return SaslReply(true, "");
    }
    if (scram_.step != 1) {
      return ErrorReply(17, "ProtocolError", "No SASL session state found");
    }
    // Cleared before the checks, so one start allows one attempt at a proof; after a failure the
    // client has to begin again with saslStart.
    scram_.step = 0;
    const std::string final_msg = Payload(cmd);
    size_t proof_at = final_msg.rfind(",p=");
    if (proof_at == std::string::npos) return AuthFailed();
    // The proof is the last attribute and cannot cover itself, so the signed text ends before
    // ",p=". In "c=X,r=N,p=P" that text is "c=X,r=N", and the proof starts three characters after
    // the comma.
    const std::string without_proof = final_msg.substr(0, proof_at);
    std::optional<std::string> nonce = Attribute(without_proof, 'r');
    if (!nonce || *nonce != scram_.nonce) return AuthFailed();
    const std::string proof = common::utils::Base64Decode(final_msg.substr(proof_at + 3));
    // The three messages in order, joined by commas. A single changed byte on either side gives
    // another signature and the proof fails.
    const std::string auth_message =
        scram_.client_first_bare + "," + scram_.server_first + "," + without_proof;
    const std::string signature = Hmac(scram_.md, scram_.keys.stored_key, auth_message);
    // Equal sizes are a precondition of the loop below, which indexes both strings by the length
    // of proof.
    if (proof.size() != signature.size()) return AuthFailed();
    std::string client_key(proof.size(), '\0');
    // The client sent its key XORed with this signature, so applying the XOR again gives the key
    // back, and its hash has to equal the stored one.
    for (size_t i = 0; i < proof.size(); ++i) client_key[i] = proof[i] ^ signature[i];
    if (Hash(scram_.md, client_key) != scram_.keys.stored_key) return AuthFailed();
    const std::string server_final =
        "v=" + common::utils::Base64Encode(Hmac(scram_.md, scram_.keys.server_key, auth_message));
    // With the empty round skipped, this answer is the last and the session counts as logged in
    // now; otherwise that waits for step 2.
    if (scram_.skip_empty) {
      authenticated_ = true;
      return SaslReply(true, server_final);
    }
    scram_.step = 2;
    return SaslReply(false, server_final);
  }

  // The documents of an array field of the command, as bytes inside it.
  static std::vector<std::string_view> Array(const bson_t* cmd, const char* field) {
    std::vector<std::string_view> out;
    bson_iter_t it, child;
    if (!bson_iter_init_find(&it, cmd, field) || !BSON_ITER_HOLDS_ARRAY(&it)) return out;
    bson_iter_recurse(&it, &child);
    while (bson_iter_next(&child)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
      uint32_t n = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&child, &n, &data);
      out.emplace_back(reinterpret_cast<const char*>(data), n);
    }
    return out;
  }

  // The bytes of an embedded document of the command; an empty document when it has none.
  static std::string_view SubDocument(std::string_view cmd, const char* field) {
    View v(cmd);
    return SubDocument(v.ok ? &v.b : nullptr, field);
  }
  static std::string_view SubDocument(const bson_t* cmd, const char* field) {
    // Static, so the view returned stays valid after the call.
    static const char kEmpty[5] = {5, 0, 0, 0, 0};
    bson_iter_t it;
    if (cmd != nullptr && bson_iter_init_find(&it, cmd, field) && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t n = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &n, &data);
      return std::string_view(reinterpret_cast<const char*>(data), n);
    }
    return std::string_view(kEmpty, 5);
  }

  // The caller must hold mu_ and keep holding it while it uses the reference. A collection comes
  // into being on first use, even by a read.
  Mongo::Collection& CollectionLocked(const std::string& db, const std::string& coll) {
    auto& c = s_.collections_[db + "." + coll];
    if (!c) c = std::make_shared<Mongo::Collection>();
    return *c;
  }

  Doc Find(const bson_t* cmd, const std::string& db, const std::string& coll) {
    View filter(SubDocument(cmd, "filter"));
    int64_t limit = 0;
    bson_iter_t it;
    // Zero, like a missing limit, means no limit.
    if (bson_iter_init_find(&it, cmd, "limit") && IsNumber(&it)) limit = bson_iter_as_int64(&it);
    if (limit < 0) limit = -limit;
    Doc d = NewDoc();
    bson_t cursor, batch;
    bson_append_document_begin(d.get(), "cursor", -1, &cursor);
    bson_append_array_begin(&cursor, "firstBatch", -1, &batch);
    std::string error;
    {
      std::lock_guard lock(s_.mu_);
      Mongo::Collection& c = CollectionLocked(db, coll);
      int n = 0;
      // Gives true to stop.
      auto visit = [&](const std::string& bytes) {
        View v(bytes, View::Stored{});
        // A plain mismatch leaves error empty and the scan goes on; a bad filter fills it and the
        // scan stops.
        if (!Matches(&v.b, &filter.b, &error)) return !error.empty();
        bson_append_document(&batch, std::to_string(n++).c_str(), -1, &v.b);
        return limit > 0 && n >= limit;
      };
      // A filter that starts with an `_id` takes one index lookup in place of a walk over the
      // collection. An end iterator means that no document matches.
      if (std::optional<Mongo::Collection::Docs::iterator> one = c.OnlyCandidate(&filter.b)) {
        if (*one != c.docs.end()) visit(**one);
      } else {
        for (const std::string& bytes : c.docs) {
          if (visit(bytes)) break;
        }
      }
    }
    if (!error.empty()) return ErrorReply(2, "BadValue", error);
    bson_append_array_end(&cursor, &batch);
    // A cursor id of 0 tells the driver that the first batch is the whole result, so it does not
    // ask for more.
    BSON_APPEND_INT64(&cursor, "id", 0);
    BSON_APPEND_UTF8(&cursor, "ns", (db + "." + coll).c_str());
    bson_append_document_end(d.get(), &cursor);
    BSON_APPEND_DOUBLE(d.get(), "ok", 1.0);
    return d;
  }

  // errors must be an array that the caller has begun and not yet ended.
  static void AppendWriteError(bson_t* errors, int index, int code, const std::string& msg) {
    bson_t e;
    bson_append_document_begin(errors, std::to_string(index).c_str(), -1, &e);
    BSON_APPEND_INT32(&e, "index", index);
    BSON_APPEND_INT32(&e, "code", code);
    BSON_APPEND_UTF8(&e, "errmsg", msg.c_str());
    bson_append_document_end(errors, &e);
  }

  // The server's text for a second document with an `_id` already stored.
  static std::string DuplicateKey(const std::string& ns, const bson_t* doc) {
    bson_iter_t id;
    std::string shown;
    if (bson_iter_init_find(&id, doc, "_id")) {
      // The id is rendered through a document of its own, so the text shows the field name and the
      // value together.
      Doc one = NewDoc();
      bson_append_iter(one.get(), "_id", 3, &id);
      char* json = bson_as_relaxed_extended_json(one.get(), nullptr);
      shown = json ? json : "";
      bson_free(json);
    }
    return "E11000 duplicate key error collection: " + ns + " index: _id_ dup key: " + shown;
  }

  // Whether a stored document has the same `_id` as doc.
  static bool HasId(Mongo::Collection& c, const bson_t* doc) {
    bson_iter_t id;
    if (!bson_iter_init_find(&id, doc, "_id")) return false;
    return c.WithId(&id) != c.docs.end();
  }

  Doc Insert(const bson_t* cmd, const std::string& db, const std::string& coll) {
    std::vector<std::string_view> docs = Array(cmd, "documents");
    Doc d = NewDoc();
    bson_t errors;
    bool any_error = false;
    int n = 0;
    {
      std::lock_guard lock(s_.mu_);
      Mongo::Collection& c = CollectionLocked(db, coll);
      // Stops at the first error and keeps what was stored before it: ids 1, 2, 2, 3 give n = 2
      // and an error with index 2, and the last document is not tried.
      for (size_t i = 0; i < docs.size(); ++i) {
        View given(docs[i]);
        std::string stored = WithId(&given.b);
        View v(stored);
        const bool duplicate = HasId(c, &v.b);
        // stored is moved away only when there is no duplicate, so v, which looks into its bytes,
        // is still good for the duplicate message below.
        if (duplicate || !c.Add(std::move(stored))) {
          if (!any_error) bson_append_array_begin(d.get(), "writeErrors", -1, &errors);
          any_error = true;
          if (duplicate) {
            AppendWriteError(&errors, static_cast<int>(i), 11000,
                             DuplicateKey(db + "." + coll, &v.b));
          } else {
            AppendWriteError(&errors, static_cast<int>(i), 2, "invalid BSON document");
          }
          break;  // ordered
        }
        ++n;
      }
    }
    if (any_error) bson_append_array_end(d.get(), &errors);
    BSON_APPEND_INT32(d.get(), "n", n);
    // Write errors do not make the command itself fail: "ok" stays 1 and the driver reads
    // "writeErrors".
    BSON_APPEND_DOUBLE(d.get(), "ok", 1.0);
    return d;
  }

  Doc UpdateCmd(const bson_t* cmd, const std::string& db, const std::string& coll) {
    std::vector<std::string_view> updates = Array(cmd, "updates");
    int64_t matched = 0, modified = 0;
    Doc upserted = NewDoc();
    int upserts = 0;
    // The index of the failing statement and its error. Setting it ends the loop over the
    // statements, and the changes made before it stay.
    std::optional<std::pair<int, UpdateError>> failure;
    {
      std::lock_guard lock(s_.mu_);
      Mongo::Collection& c = CollectionLocked(db, coll);
      for (size_t i = 0; i < updates.size() && !failure; ++i) {
        View spec(updates[i]);
        View qv(SubDocument(updates[i], "q"));
        View uv(SubDocument(updates[i], "u"));
        const bson_t* q = &qv.b;
        const bson_t* u = &uv.b;
        bson_iter_t it;
        const bool multi = bson_iter_init_find(&it, &spec.b, "multi") && bson_iter_as_bool(&it);
        const bool upsert = bson_iter_init_find(&it, &spec.b, "upsert") && bson_iter_as_bool(&it);
        bool found = false;
        // Gives true to stop.
        auto visit = [&](Mongo::Collection::Docs::iterator at) {
          std::string error;
          View v(*at, View::Stored{});
          if (!Matches(&v.b, q, &error)) {
            if (error.empty()) return false;
            failure = {static_cast<int>(i), UpdateError{2, "BadValue", error}};
            return true;
          }
          found = true;
          ++matched;
          auto next = ApplyUpdate(&v.b, u, false);
          if (auto* e = std::get_if<UpdateError>(&next)) {
            failure = {static_cast<int>(i), *e};
            return true;
          }
          std::string& now = std::get<std::string>(next);
          if (now.size() > static_cast<size_t>(kMaxDocumentSize)) {
            failure = {static_cast<int>(i), UpdateError{10334, "BSONObjectTooLarge",
                                                        "Resulting document after update is "
                                                        "larger than 16777216"}};
            return true;
          }
          // An update that produces the same bytes counts as matched but not as modified, such as
          // setting a to 1 where it is already 1.
          if (now != *at) {
            // The view v looks into the old bytes and must not be read after this call.
            if (!c.Replace(at, std::move(now))) {
              failure = {static_cast<int>(i), UpdateError{2, "BadValue", "invalid BSON document"}};
              return true;
            }
            ++modified;
          }
          return !multi;
        };
        if (std::optional<Mongo::Collection::Docs::iterator> one = c.OnlyCandidate(q)) {
          if (*one != c.docs.end()) visit(*one);
        } else {
          for (auto at = c.docs.begin(); at != c.docs.end(); ++at) {
            if (visit(at)) break;
          }
        }
        // A bad filter also leaves found false, so failure has to be tested too, or the error
        // would go on to insert a document.
        if (found || !upsert || failure) continue;
        Doc base = NewDoc();
        // The new document starts from the filter's equalities: the filter {_id: 7} with {$inc:
        // {n: 1}} gives {_id: 7} first and then {_id: 7, n: 1}.
        EqualityFields(q, base.get());
        auto next = ApplyUpdate(base.get(), u, true);
        if (auto* e = std::get_if<UpdateError>(&next)) {
          failure = {static_cast<int>(i), *e};
          break;
        }
        View made(std::get<std::string>(next));
        // Adds an id when neither the filter nor the update gave one; the reply reports it to the
        // client under "upserted".
        std::string stored = WithId(&made.b);
        View v(stored);
        // The filter can miss a document that has this very `_id`: with {_id: 7, a: 1} stored, an
        // upsert on {_id: 7, a: 2} finds nothing and then collides here.
        if (HasId(c, &v.b)) {
          failure = {static_cast<int>(i),
                     UpdateError{11000, "DuplicateKey", DuplicateKey(db + "." + coll, &v.b)}};
          break;
        }
        bson_iter_t id;
        bson_iter_init_find(&id, &v.b, "_id");
        bson_t entry;
        // The entry is written before Add, because Add moves stored away and the id iterator reads
        // from those bytes.
        bson_append_document_begin(upserted.get(), std::to_string(upserts++).c_str(), -1, &entry);
        BSON_APPEND_INT32(&entry, "index", static_cast<int32_t>(i));
        bson_append_iter(&entry, "_id", 3, &id);
        bson_append_document_end(upserted.get(), &entry);
        if (!c.Add(std::move(stored))) {
          failure = {static_cast<int>(i), UpdateError{2, "BadValue", "invalid BSON document"}};
          break;
        }
      }
    }
    Doc d = NewDoc();
    // "n" counts the inserted documents as well as the matched ones: two matches and one upsert
    // give 3.
    BSON_APPEND_INT32(d.get(), "n", static_cast<int32_t>(matched + upserts));
    BSON_APPEND_INT32(d.get(), "nModified", static_cast<int32_t>(modified));
    // upserted was filled under the keys "0", "1" and so on, so its bytes already have the form of
    // an array.
    if (upserts > 0) BSON_APPEND_ARRAY(d.get(), "upserted", upserted.get());
    if (failure) {
      bson_t errors;
      bson_append_array_begin(d.get(), "writeErrors", -1, &errors);
      AppendWriteError(&errors, failure->first, failure->second.code, failure->second.message);
      bson_append_array_end(d.get(), &errors);
    }
    BSON_APPEND_DOUBLE(d.get(), "ok", 1.0);
    return d;
  }

  Doc Delete(const bson_t* cmd, const std::string& db, const std::string& coll) {
    std::vector<std::string_view> deletes = Array(cmd, "deletes");
    int n = 0;
    std::string error;
    {
      std::lock_guard lock(s_.mu_);
      Mongo::Collection& c = CollectionLocked(db, coll);
      for (std::string_view del : deletes) {
        View spec(del);
        View q(SubDocument(del, "q"));
        bson_iter_t it;
        // Without a numeric limit the statement removes every match; a limit of 1 stops after the
        // first.
        const int64_t limit = bson_iter_init_find(&it, &spec.b, "limit") && IsNumber(&it)
                                  ? bson_iter_as_int64(&it)
                                  : 0;
        int removed = 0;
        for (auto doc = c.docs.begin(); doc != c.docs.end();) {
          View v(*doc, View::Stored{});
          if (!Matches(&v.b, &q.b, &error)) {
            if (!error.empty()) break;
            ++doc;
            continue;
          }
          // Erase gives the next position, so the loop must not advance on its own. v pointed into
          // the erased bytes and is dead from here.
          doc = c.Erase(doc);
          ++removed;
          if (limit == 1) break;
        }
        n += removed;
        if (!error.empty()) break;
      }
    }
    if (!error.empty()) return ErrorReply(2, "BadValue", error);
    Doc d = NewDoc();
    BSON_APPEND_INT32(d.get(), "n", n);
    BSON_APPEND_DOUBLE(d.get(), "ok", 1.0);
    return d;
  }

  // The state of one SASL conversation, carried from saslStart to the saslContinue rounds and
  // replaced as a whole by the next start.
  struct Scram {
    int step = 0;  // 1: server-first sent; 2: server-final sent, an empty round to come
    bool skip_empty = false;
    // The digest of the chosen mechanism; it has to match the one that keys were derived with.
    const EVP_MD* md = nullptr;
    ScramKeys keys;
    std::string client_first_bare, server_first, nonce;
  };

  Mongo& s_;
  Mongo::Connection& c_;
  int32_t next_request_id_ = 1;
  // Size of an oversized document seen while parsing the current message, or 0. Document sets it
  // and HandleMsg turns it into an error.
  int32_t too_large_ = 0;
  // Belongs to the connection, so a client has to log in on each one it opens.
  bool authenticated_ = false;
  Scram scram_;
};

Mongo::Mongo()
    : server_("mongo", [this](const std::shared_ptr<Connection>& c, int number) {
        // Set before the session runs, because the handshake reply reads it.
        c->id = number;
        MongoSession(*this, *c).Run();
      }) {}

// Sessions refer to this object's state, so the server is stopped before the members are
// destroyed.
Mongo::~Mongo() { Stop(); }

void Mongo::AddUser(const std::string& database, const std::string& user,
                    const std::string& password) {
  auto u = std::make_shared<User>();
  u->name = user;
  int iterations = 0;
  {
    std::lock_guard lock(mu_);
    // The count is read under the lock, but the keys are derived after releasing it, as PBKDF2 is
    // slow and would hold up every session. The lock is then taken again just to publish the user;
    // adding the same name once more replaces the old entry.
    iterations = iterations_;
  }
  // SCRAM-SHA-1 hashes the MD5 digest text of "user:mongo:password", as the driver does.
  u->sha1 = MakeKeys(EVP_sha1(), common::utils::Md5Sum(user + ":mongo:" + password), iterations);
  u->sha256 = MakeKeys(EVP_sha256(), password, iterations);
  std::lock_guard lock(mu_);
  users_[database + "." + user] = std::move(u);
}

void Mongo::SetScramIterations(int iterations) {
  std::lock_guard lock(mu_);
  // Values below 4096 are raised to it, so 1000 becomes 4096. The setting is read by AddUser, so
  // users already added keep their count.
  iterations_ = std::max(iterations, 4096);
}

base::Status Mongo::Start(int port) { return server_.Start(port); }

void Mongo::Stop() {
  // Comes first, so that sessions waiting in a stalled command wake up and can end.
  Stall(false);
  server_.Stop();
}

void Mongo::Stall(bool stalled) {
  {
    std::lock_guard lock(mu_);
    // Changed under the mutex that the waiting sessions use, so none can test the old value and
    // then miss the notification below.
    stalled_ = stalled;
  }
  unstalled_.notify_all();
}

std::string Mongo::Address() const { return server_.Address(); }

base::Status Mongo::SetListening(bool listening) { return server_.SetListening(listening); }

base::Status Mongo::Seed(const std::string& database, const std::string& collection,
                         std::string_view json) {
  bson_error_t error;
  // Reads extended JSON, so typed values such as {"$oid": ...} may be seeded. On failure the
  // pointer is null and error holds the reason.
  Doc doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                             static_cast<ssize_t>(json.size()), &error));
  if (!doc) return base::Fail(std::string("mongo stand-in: ") + error.message);
  std::string stored = WithId(doc.get());
  View v(stored);
  std::lock_guard lock(mu_);
  auto& c = collections_[database + "." + collection];
  if (!c) c = std::make_shared<Collection>();
  bson_iter_t id;
  bson_iter_init_find(&id, &v.b, "_id");
  // Checked and added under one hold of the lock, so no session can insert the same `_id` in
  // between.
  if (c->WithId(&id) != c->docs.end()) return base::Fail("mongo stand-in: duplicate _id");
  if (!c->Add(std::move(stored))) return base::Fail("mongo stand-in: invalid document");
  return {};
}

// Returns the first match in insertion order. Invalid JSON, an unknown collection and no match all
// give nullopt, and a lookup here does not create the collection.
std::optional<std::string> Mongo::Find(const std::string& database, const std::string& collection,
                                       std::string_view filter_json) const {
  bson_error_t error;
  Doc filter(bson_new_from_json(reinterpret_cast<const uint8_t*>(filter_json.data()),
                                static_cast<ssize_t>(filter_json.size()), &error));
  if (!filter) return std::nullopt;
  std::lock_guard lock(mu_);
  auto c = collections_.find(database + "." + collection);
  if (c == collections_.end()) return std::nullopt;
  for (const std::string& bytes : c->second->docs) {
    View v(bytes, View::Stored{});
    std::string ignored;
    // An operator that Matches does not know reads as no match here, since the error text is
    // dropped.
    if (!Matches(&v.b, filter.get(), &ignored)) continue;
    // Canonical extended JSON spells out the number types, so an int32 1 appears as {"$numberInt":
    // "1"} and can be told from a double.
    char* json = bson_as_canonical_extended_json(&v.b, nullptr);
    std::string out = json ? json : "";
    bson_free(json);
    return out;
  }
  return std::nullopt;
}

size_t Mongo::Count(const std::string& database, const std::string& collection) const {
  std::lock_guard lock(mu_);
  auto c = collections_.find(database + "." + collection);
  return c == collections_.end() ? 0 : c->second->docs.size();
}

void Mongo::FailNextCommands(int n, int code, std::string message, std::string command) {
  std::lock_guard lock(mu_);
  // Replaces any count still pending, so n of 0 cancels the failures. The count is shared by all
  // connections, not kept for each.
  fail_next_ = n;
  fail_command_ = std::move(command);
  fail_code_ = code;
  fail_message_ = std::move(message);
}

void Mongo::DropConnections() { server_.DropConnections(); }

std::vector<std::string> Mongo::Commands() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can look through it while sessions go on recording. Handshake
  // and SASL commands are in it too.
  return commands_;
}

int Mongo::Accepted() const { return server_.Accepted(); }

int Mongo::OpenConnections() const { return server_.OpenConnections(); }

}  // namespace standins
