// Fills a single variable from an SQL column text by the rules the field tables apply to record
// members, for readers that scan a row into separate variables rather than into a record.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/record.h"

namespace base {

// out takes the column text (nullopt = NULL) under the fill rules; M is any member type a field
// table accepts.
template <class M>
Status SetSqlValue(M& out, std::optional<std::string_view> text, SqlFill fill) {
  return detail::SetSql(out, text, fill);
}

}  // namespace base
