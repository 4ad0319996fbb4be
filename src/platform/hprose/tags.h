// The one-byte tags of the Hprose 2.0 wire format.
#pragma once

namespace platform::hprose::tags {

// Single digits 0 to 9 are written with no tag at all, so this one starts at 10 and at negatives,
// as in i10; or i-1;.
inline constexpr char kInteger = 'i';
inline constexpr char kLong = 'l';
inline constexpr char kDouble = 'd';
inline constexpr char kNaN = 'N';
// The sign follows as kPos or kNeg and nothing closes the value: I+ or I-.
inline constexpr char kInfinity = 'I';
inline constexpr char kTrue = 't';
inline constexpr char kFalse = 'f';
inline constexpr char kNull = 'n';
inline constexpr char kEmpty = 'e';
inline constexpr char kUTF8Char = 'u';
inline constexpr char kString = 's';
inline constexpr char kBytes = 'b';
inline constexpr char kGuid = 'g';
inline constexpr char kDate = 'D';
inline constexpr char kTime = 'T';
// Ends a date or time in place of kSemicolon, so the closing byte itself says whether the value is
// UTC.
inline constexpr char kUTC = 'Z';
inline constexpr char kList = 'a';
inline constexpr char kMap = 'm';
inline constexpr char kClass = 'c';
inline constexpr char kObject = 'o';
// Followed by a decimal slot number and kSemicolon, as in r2;.
inline constexpr char kRef = 'r';
inline constexpr char kPos = '+';
inline constexpr char kNeg = '-';
inline constexpr char kSemicolon = ';';
inline constexpr char kOpenbrace = '{';
inline constexpr char kClosebrace = '}';
inline constexpr char kQuote = '"';
inline constexpr char kPoint = '.';
inline constexpr char kFunctions = 'F';
inline constexpr char kCall = 'C';
inline constexpr char kResult = 'R';
inline constexpr char kArgument = 'A';
inline constexpr char kError = 'E';
inline constexpr char kEnd = 'z';

}  // namespace platform::hprose::tags
