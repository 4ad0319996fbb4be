/*
 * Builds the bodies of item requests and reads the bodies of their results, as little-endian
 * integers and fixed-width, zero-padded text fields. Both request builders write the same head
 * through AppendHead and finish with the sorted entries from AppendEntries; the session form puts
 * its hall id and session between the two. Scratch fields and sort lists are borrowed from shared
 * pools, so they are cleared before use and given back afterwards.
 */
#include "ziruvar/prop/request.h"

#include <algorithm>
#include <cstring>

#include "base/no_destructor.h"
#include "pelmar/util/object_pool.h"
#include "ziruvar/prop/pools.h"
#include "ziruvar/protocol/reader.h"
#include "ziruvar/protocol/uuid.h"

namespace ziruvar::prop {
namespace {

inline constexpr size_t kSortListRoom = 10;

template <class T>
void PutLE(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  // Shifting the unsigned form keeps negative values well defined; an int32_t of 1000 goes out as
  // E8 03 00 00, and -1 as four FF bytes.
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// Scratch lists for sorting the entries of a request.
pelmar::util::ObjectPool<SortList>& sortListPool() {
  static base::NoDestructor<pelmar::util::ObjectPool<SortList>> pool(1024);
  return *pool;
}

// Appends a 64-byte text field assembled in field, a pooled 64-byte field cleared first: the
// text when fits is true, then zero bytes.
void AppendTextField(std::string& buf, std::string& field, std::string_view text, bool fits) {
  std::memcpy(field.data(), cleanArr.data(), kTextFieldSize);
  if (fits) std::memcpy(field.data(), text.data(), std::min(text.size(), kTextFieldSize));
  buf.append(field.data(), kTextFieldSize);
}

void AppendHead(std::string& buf, const ActionFields& f) {
  const size_t n = f.Data ? f.Data->size() : 0;
  PutLE(buf, f.UserID);
  // The entry count comes from the same map AppendEntries walks, so the two agree; a null map
  // counts as 0 and adds no entries.
  PutLE(buf, static_cast<uint32_t>(n));
  // One pooled field serves the four text fields in turn.
  RatedBytePool& pool = ExtArrPool();
  std::string field = pool.Get();
  for (size_t i = 0; i < 3; ++i) {
    const bool given = f.Ext && f.Ext->size() > i;
    const std::string_view text = given ? std::string_view((*f.Ext)[i]) : std::string_view();
    // A text of 64 bytes or more is sent as an all-zero field rather than cut, whereas the
    // operation type below is cut to the field's width.
    AppendTextField(buf, field, text, given && text.size() < kTextFieldSize);
  }
  AppendTextField(buf, field, f.OpType, true);
  pool.Put(std::move(field));
  buf.append(cleanArr.data(), kTextFieldSize);

  RatedBytePool& ids = UUIDArrPool();
  std::string id = ids.Get();
  // A pooled field may still hold an earlier id, which would show behind a shorter one.
  std::memset(id.data(), 0, kRequestIDFieldSize);
  std::memcpy(id.data(), f.RequestID.data(), std::min(f.RequestID.size(), kRequestIDSize));
  buf.append(id.data(), kRequestIDFieldSize);
  ids.Put(std::move(id));

  // Only the lowest bit is sent: options 3 goes out as 1.
  buf.push_back(static_cast<char>(f.Options & 1));
}

void AppendEntries(std::string& buf, const ItemMap* data) {
  if (data == nullptr || data->empty()) return;
  buf.reserve(buf.size() + data->size() * kRequestEntrySize);
  if (data->size() == 1) {
    PutLE(buf, data->begin()->first);
    PutLE(buf, data->begin()->second);
    return;
  }
  SortList list;
  if (!sortListPool().TryTake(list)) list.reserve(kSortListRoom);
  list.clear();
  for (const auto& [id, value] : *data) list.push_back(SortItem{id, value});
  // The order on the wire follows Less, not the map's iteration order.
  std::sort(list.begin(), list.end(), Less);
  for (const SortItem& item : list) {
    PutLE(buf, item.DataID);
    PutLE(buf, item.Value);
  }
  // A list grown far beyond its usual room is not kept.
  if (list.capacity() <= 16 * kSortListRoom) sortListPool().Give(std::move(list));
}

}  // namespace

void AppendActionBody(std::string& buf, const ActionFields& f) {
  buf.reserve(buf.size() + kActionHeadSize);
  AppendHead(buf, f);
  AppendEntries(buf, f.Data);
}

void AppendActionWithSessionBody(std::string& buf, const ActionFields& f, uint32_t hallID,
                                 std::string_view session) {
  buf.reserve(buf.size() + kActionWithSessionHeadSize);
  AppendHead(buf, f);
  PutLE(buf, hallID);
  const protocol::UUID s = protocol::StringToUUID(session);
  buf.append(reinterpret_cast<const char*>(s.Bytes().data()), s.Bytes().size());
  AppendEntries(buf, f.Data);
}

// Gives nullopt when the body ends before a full request id, since no caller could be matched.
std::optional<ResultBody> ReadResultBody(std::string_view body) {
  protocol::Reader r(body);
  r.ReadUint32();
  const uint32_t count = r.ReadUint32();
  std::string_view id = r.ReadBytes(kRequestIDFieldSize);
  if (id.size() < kRequestIDSize) return std::nullopt;

  ResultBody out;
  out.RequestID = std::string(id.substr(0, kRequestIDSize));
  out.Res.Code = r.ReadInt8();
  out.Res.Err = CodeErr(out.Res.Code);
  // The announced count is only an upper limit; reading also stops when the body runs out.
  for (uint32_t i = 0; i < count && r.Remaining() > 0; ++i) {
    const int32_t item = r.ReadInt32();
    // Read only to step over it; the second 64-bit value is the amount kept.
    r.ReadInt64();
    const int64_t amount = r.ReadInt64();
    // Entries with id 0 are skipped, and a repeated id keeps its last amount.
    if (item != 0) out.Res.Data[item] = amount;
    if (r.LastErr()) break;
  }
  return out;
}

}  // namespace ziruvar::prop
