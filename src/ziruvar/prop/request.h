// The bodies of item operations sent to the prop server (message 4001, and 4000 with a hall id
// and a session) and of the results it sends back (message 4002). All integers little-endian.
//
// Item operation, 4001:
//   0 user id u32 | 4 entry count N u32 | 8, 72, 136 ext texts 1-3, 64 bytes each |
//   200 operation type, 64 bytes | 264 64 zero bytes | 328 request id: 32 hex digits, 4 zeros |
//   364 options (bit 0 only) | 365 N entries: item id i32, amount i64, ascending by amount
// 4000 inserts the hall id (u32, at 365) and the session (16 bytes, at 369); entries from 385.
//
// Result, 4002:
//   0 u32 (unused) | 4 entry count u32 | 8 request id field, 36 bytes (id in the first 32) |
//   44 code i8 | 45 entries of 20 bytes: item id i32, an unused i64, amount i64
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ziruvar/prop/result.h"

namespace ziruvar::prop {

inline constexpr uint16_t kActionWithSessionMsgID = 4000;
inline constexpr uint16_t kActionMsgID = 4001;
inline constexpr uint16_t kResultMsgID = 4002;

inline constexpr size_t kTextFieldSize = 64;
inline constexpr size_t kRequestIDFieldSize = 36;
inline constexpr size_t kRequestIDSize = 32;
// Body size before the entries.
inline constexpr size_t kActionHeadSize = 365;
inline constexpr size_t kActionWithSessionHeadSize = 385;
inline constexpr size_t kRequestEntrySize = 12;
inline constexpr size_t kResultHeadSize = 45;
inline constexpr size_t kResultEntrySize = 20;

// One item entry of a request; requests carry them ordered by Value.
struct SortItem {
  int32_t DataID = 0;
  int64_t Value = 0;
};
using SortList = std::vector<SortItem>;
inline bool Less(const SortItem& a, const SortItem& b) { return a.Value < b.Value; }

// What every item operation carries. Only the first three ext texts are sent, each only when it
// fits its field with a zero byte after it (at most 63 bytes); the operation type is cut to 64
// bytes; of options only bit 0 is sent.
struct ActionFields {
  std::string_view RequestID;  // 32 lowercase hexadecimal digits
  std::string_view OpType;
  uint32_t UserID = 0;
  const ItemMap* Data = nullptr;  // nullptr: no entries
  uint8_t Options = 0;
  const std::vector<std::string>* Ext = nullptr;  // nullptr: no ext texts
};

// Appends the body of message 4001.
void AppendActionBody(std::string& buf, const ActionFields& f);
// Appends the body of message 4000. The session is decoded as 32 hexadecimal digits; a text that
// does not give exactly 16 bytes is sent as 16 zero bytes.
void AppendActionWithSessionBody(std::string& buf, const ActionFields& f, uint32_t hallID,
                                 std::string_view session);

// A result body read: the request id it answers and the result, its Err from the code table.
// Fields past the end of the body read as 0, and reading the entries stops at the end of the
// body; entries of item id 0 are left out.
struct ResultBody {
  std::string RequestID;
  Result Res;
};
// nullopt when the body is too short to hold the request id.
std::optional<ResultBody> ReadResultBody(std::string_view body);

}  // namespace ziruvar::prop
