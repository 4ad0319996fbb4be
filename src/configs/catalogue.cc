/*
 * Loads catalogues through ReadConfFile, so each load also prints the resolved path on standard
 * output before the text is stripped and parsed.
 */
#include "configs/catalogue.h"

#include "common/utils/utils.h"

namespace configs {

std::string ReadCatalogue(const std::string& name) {
  return base::RemoveBlockComments(common::utils::ReadConfFile(name));
}

base::Result<base::Doc> ParseCatalogue(const std::string& name) {
  auto doc = base::ParseYaml(ReadCatalogue(name));
  if (!doc) return base::Fail(base::Error::Wrap(name, doc.error()));
  return doc;
}

}  // namespace configs
