// Small helpers of the order and confirmation paths: a unique id in the uniqid form, MD5 in hex,
// a pseudo-random number in a range, membership tests and the date of this week's Monday.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace payutils {

// "%08x%05x" of the Unix time in seconds and the Unix time in nanoseconds modulo 1048576, then
// the prefix.
std::string Uniqid(std::string_view prefix);

// The MD5 digest of the bytes of s as 32 lower-case hexadecimal characters.
std::string Md5(std::string_view s);

// min when min equals max; otherwise min plus a uniform draw from 0 to max - min - 1 of the
// process-wide generator, re-seeded with the current Unix second on every call (so calls within
// one second give the same value). The caller guarantees min <= max.
int64_t GenerateRangeNum(int64_t min, int64_t max);

bool StringInArr(std::string_view str, const std::vector<std::string>& arr);
bool InIntArray(int64_t need, const std::vector<int64_t>& needArr);

// The local date ("YYYY-MM-DD") of the Monday of the week of `now`; weeks run Monday to Sunday.
std::string GetMondayDate(base::SysTime now = base::Now());

}  // namespace payutils
