// The confirmation side's item operation on the prop server as a value: give (positive amounts)
// or take (negative amounts) items of one user, true when the prop server accepted it. The steps
// that give or take items are handed the one operation the confirmation host uses, so they carry
// no prop-client wiring of their own and tests can point them at a prop server of their own.
//
//   options::ItemOperation op = ...;  // the host's item operation
//   bool ok = op(user_id, "recharge", {{19, 5}}, {from_type, goods_tag, "experience"}, 0);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace options {

// Item id to amount.
using ItemAmounts = std::map<int64_t, int64_t>;

// (user id, operation type, items, ext texts, options) -> accepted. Only the first three ext
// texts travel; a refusal has been logged by the operation itself.
using ItemOperation =
    std::function<bool(uint32_t userID, const std::string& opType, const ItemAmounts& props,
                       const std::vector<std::string>& ext, int extArg)>;

}  // namespace options
