// Small text helpers on bytes.
#pragma once

#include <openssl/crypto.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Whether a and b are equal when ASCII letters are compared without regard to case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// n (at least 0) written as exactly width decimal digits (width at most 19), zeros in front;
// digits beyond width are dropped.
inline void AppendZeroPadded(std::string& out, int64_t n, int width) {
  char buf[19];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Whether a and b are equal, in time that does not depend on where they differ (only on their
// lengths): for comparing secrets a caller sent.
inline bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The pieces of text between the separators, empty pieces included ("" gives one empty piece).
// The pieces are copies, so they outlive a temporary text.
inline std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The text with every ASCII capital letter turned into its small letter; other bytes stay.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text with its first byte lower-cased when it is an ASCII capital ("Connection refused"
// becomes "connection refused"), as error texts are written here.
inline std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The system's text for an errno value, first letter lower-cased ("no such file or directory").
inline std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

// Whether a number's text may lead with '+'.
enum class PlusSign { kRefused, kAllowed };

// The whole text as a base-10 signed 64-bit number: an optional '-' (or, when allowed, '+') and
// digits, nothing before or after (no blanks); none when it is not one or does not fit.
inline std::optional<int64_t> ParseInt64(std::string_view text,
                                         PlusSign plus = PlusSign::kRefused) {
  if (plus == PlusSign::kAllowed && text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace base
