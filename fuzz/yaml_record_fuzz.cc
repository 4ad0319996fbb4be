// The YAML record decoder over catalogue and configuration text, with and without the block
// comments of catalogue files (the first input byte chooses).
#include <cstdint>
#include <string>
#include <vector>

#include "base/yaml.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(fuzz::AsText(data + 1, size - 1));
  if (data[0] & 1) text = base::RemoveBlockComments(text);
  fuzz::FuzzRecord r;
  (void)base::DecodeYaml(text, r);
  std::vector<fuzz::FuzzItem> list;
  (void)base::DecodeYaml(text, list);
  return 0;
}
