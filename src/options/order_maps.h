// The two maps that travel along the order path: the request working set (field name to text,
// filled by the order handler and read by every purchase rule) and an order's item map (item id
// to amount, filled by the checks and stored with the order).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace options {

using ParmMap = std::map<std::string, std::string>;
using PropMap = std::map<int64_t, int64_t>;

}  // namespace options
