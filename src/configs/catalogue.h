// Reading of the catalogue files under yamls/: every catalogue of the service is a YAML file
// beside the executable whose /* ... */ block comments are removed before it is decoded.
#pragma once

#include <string>

#include "base/error.h"
#include "base/yaml.h"

namespace configs {

// The text of a catalogue file, the name taken relative to the executable's directory, with its
// block comments removed (base::RemoveBlockComments); "" when the file cannot be read.
std::string ReadCatalogue(const std::string& name);

// The parsed document of a catalogue file; an unreadable file is the null document. A parse
// error reads "<name>: <reader's text>".
base::Result<base::Doc> ParseCatalogue(const std::string& name);

// Decodes a catalogue file into target by the YAML keys of its field tables. An unreadable
// file is the null document, which leaves target empty. An error reads "<name>: <reader's
// text>", the reader naming the line.
template <class T>
base::Status DecodeCatalogue(const std::string& name, T& target) {
  base::Status s = base::DecodeYaml(ReadCatalogue(name), target);
  if (!s) return base::Fail(base::Error::Wrap(name, s.error()));
  return s;
}

}  // namespace configs
