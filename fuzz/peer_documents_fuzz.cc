// Documents the service reads from its peers: a MongoDB document, a fishing catalogue and the
// fishing rules, a naming server's instance list and the Vantu service's player record. The
// first byte picks the reader, the rest is the document.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "configs/fish.h"
#include "fuzz/fuzz_check.h"
#include "platform/mongo/client.h"
#include "platform/nacos/model.h"
#include "vantuclient/records.h"

namespace {

// The catalogue readers take a file: the input is written to one of this process's own.
const std::string& ScratchFile() {
  static const std::string path = "/tmp/peer_documents_fuzz." + std::to_string(::getpid()) + ".yaml";
  return path;
}

void Fishing(std::string_view doc) {
  {
    std::ofstream out(ScratchFile(), std::ios::binary | std::ios::trunc);
    out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
  }
  (void)configs::InitFishGoodsByFile(ScratchFile());
  (void)configs::InitFishConfigByFile(ScratchFile());
}

void InstanceList(std::string_view doc) {
  platform::nacos::wire::ServiceAnswer answer;
  if (!base::DecodeJson(doc, answer)) return;
  for (const auto& h : answer.hosts) (void)h.ToInstance();
  // What was read encodes and reads back the same.
  auto text = base::EncodeJson(answer);
  if (!text) return;
  platform::nacos::wire::ServiceAnswer again;
  FUZZ_CHECK(base::DecodeJson(*text, again));
  FUZZ_CHECK(again.hosts.size() == answer.hosts.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view doc = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)platform::mongo::DecodeDocument(doc);
      break;
    case 1:
      Fishing(doc);
      break;
    case 2:
      InstanceList(doc);
      break;
    default:
      (void)vantuclient::DecodeUser(doc);
      break;
  }
  return 0;
}
