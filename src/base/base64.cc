/*
 * Converts bytes to standard Base64 text and back, with one alphabet table for encoding and its
 * inverse, Sextet, for both decoders. The lenient decoder keeps what it read before the first bad
 * group, while the strict one returns either the whole result or nullopt.
 */
#include "base/base64.h"

#include <cstdint>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet; -1 marks a character outside it, '=' included, so callers must handle
// padding first.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without the unsigned cast, a byte of 0x80 or more could turn negative and spread its sign over
  // the other bits of v.
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left fills two characters: "M" (77) gives sextets 19 and 16, so "TQ==".
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string padded(text);
  size_t r = padded.size() % 4;
  if (r == 2) padded += "==";
  if (r == 3) padded += "=";
  // Line feeds and carriage returns are skipped; groups of four are formed from the rest.
  std::string chars;
  chars.reserve(padded.size());
  for (char c : padded) {
    if (c != '\n' && c != '\r') chars += c;
  }
  std::string out;
  for (size_t i = 0; i + 4 <= chars.size(); i += 4) {
    int v[4];
    int pad = 0;
    bool bad = false;
    for (int k = 0; k < 4; ++k) {
      char c = chars[i + k];
      if (c == '=') {
        // Padding is only valid at the end of the last group, as "x=" or "==".
        if (k < 2) bad = true;
        ++pad;
        v[k] = 0;
      } else {
        if (pad > 0) bad = true;
        v[k] = Sextet(c);
        if (v[k] < 0) bad = true;
      }
    }
    // Leaves before the shifts below, so a -1 from Sextet never reaches them; padding also ends
    // the text here unless this is the last group.
    if (bad || (pad > 0 && i + 4 != chars.size())) break;
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::optional<std::string> Base64DecodeStrict(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      int v;
      // Elsewhere '=' falls through to Sextet and is refused, as are line breaks.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        v = Sextet(c);
        if (v < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace base
