/*
 * Walks UTF-8 text one character at a time: the counting, checking, cutting and escaping functions
 * step through s by the length DecodeRune returns. That length is at least 1 for a non-empty s, so
 * their loops end on damaged input too. A bad byte comes back as kRuneError with length 1, while a
 * real U+FFFD has length 3, so callers that care test both parts. AppendRune goes the other way,
 * from a number to bytes.
 */
#include "base/utf8.h"

namespace base {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 could start only overlong forms and 80 to BF are continuation bytes, so multi-byte
  // leads begin at C2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut off by the end of s gives up one byte, not the rest: E2 82 counts as two
  // characters.
  if (s.size() < need + 1) return {kRuneError, 1};
  for (size_t i = 1; i <= need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 gives 0, below min; ED A0 80 gives
  // 0xD800, a surrogate; F4 90 80 80 gives 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).second;
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string RunePrefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s.substr(i)).second;
  return std::string(s.substr(0, i));
}

std::vector<size_t> RuneOffsets(std::string_view s) {
  std::vector<size_t> offs;
  size_t i = 0;
  while (i < s.size()) {
    offs.push_back(i);
    i += DecodeRune(s.substr(i)).second;
  }
  // With the end offset, character k spans offs[k] to offs[k + 1], the last one included; an empty
  // s gives just {0}.
  offs.push_back(s.size());
  return offs;
}

size_t AppendEscaped(std::string& out, std::string_view s, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  char buf[8];
  while (i < s.size()) {
    auto [r, len] = DecodeRune(s.substr(i));
    std::string_view form;
    if (r == kRuneError && len == 1) {
      const auto b = static_cast<unsigned char>(s[i]);
      buf[0] = '\\', buf[1] = 'x', buf[2] = kHex[b >> 4], buf[3] = kHex[b & 15];
      form = std::string_view(buf, 4);
    } else if (r == '\n') {
      form = "\\n";
    } else if (r == '\r') {
      form = "\\r";
    } else if (r == '\t') {
      form = "\\t";
    } else if (r < 0x20 || r == 0x7f) {
      buf[0] = '\\', buf[1] = 'x', buf[2] = kHex[r >> 4], buf[3] = kHex[r & 15];
      form = std::string_view(buf, 4);
    } else if ((r >= 0x80 && r < 0xa0) || r == 0x2028 || r == 0x2029) {
      buf[0] = '\\', buf[1] = 'u';
      for (int k = 0; k < 4; ++k) buf[2 + k] = kHex[(r >> (12 - 4 * k)) & 15];
      form = std::string_view(buf, 6);
    } else {
      form = s.substr(i, len);
    }
    // The limit counts what out held before the call, and a form goes in whole or not at all, so a
    // caller can resume at the returned offset.
    if (limit != std::string::npos && out.size() + form.size() > limit) break;
    out.append(form);
    i += len;
  }
  return i;
}

std::string Escaped(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

std::string CutMark(size_t left_out) { return "...(+" + std::to_string(left_out) + " bytes)"; }

std::string CutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t keep = 0;
  while (keep < s.size()) {
    size_t len = DecodeRune(s.substr(keep, 4)).second;
    if (keep + len > max) break;
    keep += len;
  }
  // max bounds only the kept part and the mark comes on top: "aé" is 3 bytes, so max 2 gives
  // "a...(+2 bytes)".
  return std::string(s.substr(0, keep)) + CutMark(s.size() - keep);
}

}  // namespace base
