/*
 * Makes 16-byte identifiers from OpenSSL's random source and converts them to and from text and
 * raw bytes. Both text forms share AppendHex, and parsing goes through HexValue. Malformed input
 * to the converters yields the zero UUID rather than an error, so callers detect it with IsZero.
 */
#include "ziruvar/protocol/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace ziruvar::protocol {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes bytes from up to but not including to, high half first: 0x4F becomes "4f".
void AppendHex(std::string& out, const std::array<uint8_t, 16>& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    out.push_back(kHexDigits[b[i] >> 4]);
    out.push_back(kHexDigits[b[i] & 0x0F]);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  // Exclusive end of each byte group; the groups give 8, 4, 4, 4 and 12 digits, which with four
  // hyphens make the 36 reserved characters.
  static constexpr size_t kGroupEnds[] = {4, 6, 8, 10, 16};
  size_t from = 0;
  for (size_t end : kGroupEnds) {
    if (from != 0) out.push_back('-');
    AppendHex(out, b_, from, end);
    from = end;
  }
  return out;
}

std::string UUID::Str() const {
  std::string out;
  out.reserve(32);
  AppendHex(out, b_, 0, 16);
  return out;
}

// Tests from the highest bit down, so the first set bit decides; a successful GenerateUUID gives
// 0x40.
uint8_t UUID::Variant() const {
  if (b_[8] & 0x80) return 0x80;
  if (b_[8] & 0x40) return 0x40;
  if (b_[8] & 0x20) return 0x20;
  return 0;
}

std::pair<UUID, base::Status> GenerateUUID() {
  UUID u;
  std::array<uint8_t, 16>& b = u.MutableBytes();
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
    return {u, base::Fail(std::string("failed to read random bytes: ") + reason)};
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // Setting bit 6 and clearing bit 7 keeps the low six random bits: 0xB3 becomes 0x73.
  b[8] = static_cast<uint8_t>((b[8] | 0x40) & 0x7F);
  return {u, {}};
}

UUID GetUUID() { return GenerateUUID().first; }

// Reads back the Str form. The String form stops at its first hyphen after 4 bytes and so gives
// the zero UUID.
UUID StringToUUID(std::string_view text) {
  std::array<uint8_t, 16> b{};
  size_t decoded = 0;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    // Tested only once a further full pair has been read, so 33 digits still give a UUID while 34
    // give zero.
    if (decoded == b.size()) return UUID();  // more than 16 bytes
    b[decoded++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return decoded == b.size() ? UUID(b) : UUID();
}

UUID BytesToUUID(std::string_view bytes) {
  std::array<uint8_t, 16> b{};
  if (bytes.size() != b.size()) return UUID();
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(bytes[i]);
  return UUID(b);
}

}  // namespace ziruvar::protocol
