// UTF-8 helpers: texts are byte strings; a byte that is not part of valid UTF-8 counts as one
// character, U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first character of s and its length in bytes; {kRuneError, 1} for a byte that does not
// start valid UTF-8, {kRuneError, 0} for an empty s.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 form of r (U+FFFD for a value that is not a character).
void AppendRune(std::string& out, char32_t r);

// The number of characters of s.
size_t RuneCount(std::string_view s);

// Whether s is valid UTF-8 throughout (no stray byte, overlong form or surrogate).
bool ValidUTF8(std::string_view s);

// The first n characters of s (as bytes of s).
std::string RunePrefix(std::string_view s, size_t n);

// The byte offsets at which each character of s starts, plus s.size() at the end.
std::vector<size_t> RuneOffsets(std::string_view s);

// Appends s to out so that it stays on one line: line feed, carriage return and tab as "\n",
// "\r" and "\t", every other C0 control, DEL and every byte that is not part of valid UTF-8 as
// "\xHH", the C1 controls and the line and paragraph separators U+2028 and U+2029 as "\uHHHH".
// Printable text, the backslash included, is appended as it is. Stops before the first character
// whose written form would make out longer than limit; gives the number of bytes of s taken.
size_t AppendEscaped(std::string& out, std::string_view s, size_t limit = std::string::npos);
// s as AppendEscaped writes it.
std::string Escaped(std::string_view s);

// s cut to at most max bytes at a character boundary, followed by "...(+N bytes)" with the number
// of bytes left out; s itself when it is not longer than max.
std::string CutText(std::string_view s, size_t max);
// The "...(+N bytes)" that ends a cut text.
std::string CutMark(size_t left_out);

}  // namespace base
