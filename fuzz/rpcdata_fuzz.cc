// The platform schema's records: the first input byte picks the record, the rest is decoded into
// it. A record that decodes must encode to Size() bytes that decode to the same encoding and text
// form; the body reader of the platform is driven over the same bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "ziruvar/protocol/reader.h"
#include "ziruvar/protocol/rpcdata.h"

namespace {

namespace zp = ziruvar::protocol;

template <class T>
std::unique_ptr<zp::RpcdataMessage> Make() {
  return std::make_unique<T>();
}

using Factory = std::unique_ptr<zp::RpcdataMessage> (*)();
constexpr Factory kRecords[] = {
    Make<zp::DataValue>,
    Make<zp::FromHall>,
    Make<zp::ToHall>,
    Make<zp::ToHallReply>,
    Make<zp::ReplyCommon>,
    Make<zp::ArgSmsCaptcha>,
    Make<zp::ArgKafka>,
    Make<zp::ArgPromotionUpdateData>,
    Make<zp::ArgSLS>,
    Make<zp::ArgWhereUser>,
    Make<zp::ReplyWhereUser>,
    Make<zp::ArgCmdMsg>,
    Make<zp::ArgAddUserRelation>,
    Make<zp::ArgGetProp>,
    Make<zp::ReplyGetProp>,
    Make<zp::ArgOpData>,
    Make<zp::ReplyOpData>,
};

void DriveReader(std::string_view body) {
  zp::Reader r(body);
  // Each byte of the body picks the next read, so every read kind meets every position.
  while (r.Remaining() > 0) {
    size_t before = r.Offset();
    switch (r.ReadUint8() % 8) {
      case 0:
        r.ReadUint16();
        break;
      case 1:
        r.ReadUint32();
        break;
      case 2:
        r.ReadUint64();
        break;
      case 3:
        r.ReadBytes(r.ReadUint8());
        break;
      case 4:
        r.ReadString('\0');
        break;
      case 5:
        r.ReadUint16Slice();
        break;
      case 6:
        r.ReadUTF16String();
        break;
      default:
        r.ReadInt8();
        break;
    }
    FUZZ_CHECK(r.Offset() > before && r.Offset() <= body.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  DriveReader(body);
  const Factory make = kRecords[data[0] % std::size(kRecords)];
  std::unique_ptr<zp::RpcdataMessage> m = make();
  if (!m->Unmarshal(body)) return 0;
  base::Result<std::string> once = m->Marshal();
  FUZZ_CHECK(once.has_value() && once->size() == m->Size());
  std::unique_ptr<zp::RpcdataMessage> back = make();
  FUZZ_CHECK(back->Unmarshal(*once).has_value());
  base::Result<std::string> twice = back->Marshal();
  FUZZ_CHECK(twice.has_value() && *twice == *once);
  FUZZ_CHECK(back->String() == m->String());
  std::unique_ptr<zp::RpcdataMessage> merged = make();
  merged->MergeFrom(*m);
  FUZZ_CHECK(merged->Marshal().value() == *once);
  return 0;
}
