// YAML documents for the field tables (base/record.h): parsing with yaml-cpp, the scalar
// resolution the catalogues rely on, and the block-comment removal their files pass through.
//
// A plain scalar resolves (YAML 1.1) to null (~, null, empty), a flag (true/false, yes/no,
// on/off, y/n in their three spellings), an integer (decimal, 0x hex, 0o or leading-0 octal, 0b
// binary, "_" separators), a float (with "." or an exponent, .inf, .nan) or otherwise a text;
// a quoted or block scalar is always a text. Into a record: keys match a field's YAML key
// exactly first, then without regard to case; unknown keys are ignored; absent keys keep the
// member; a null sets it to zero. Text members take any scalar as written; integer members take
// only integers, float members integers and floats, flag members only flags; anything else is
// an error naming the line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/record.h"

namespace YAML {
class Node;
}

namespace base {

// Removes every match of the RE2 pattern "\/\*[^(\*\/)]*\*\/": "/*", characters none of which is
// "(", "*", "/" or ")", and "*/". A comment holding one of those four characters stays.
std::string RemoveBlockComments(std::string_view text);

// Parses the first document of a YAML text (the empty text is a null document).
Result<Doc> ParseYaml(std::string_view text);
// The node of a yaml-cpp node; fails for documents whose aliases expand beyond a million nodes.
Result<Doc> YamlDoc(const YAML::Node& node);

template <class T>
Status DecodeYaml(std::string_view text, T& target) {
  auto doc = ParseYaml(text);
  if (!doc) return Fail(doc.error());
  return DecodeDoc(*doc, target, KeyTag::kYaml);
}

template <class T>
Status DecodeYamlNode(const YAML::Node& node, T& target) {
  auto doc = YamlDoc(node);
  if (!doc) return Fail(doc.error());
  return DecodeDoc(*doc, target, KeyTag::kYaml);
}

// The untyped value of a YAML text: resolved scalars, maps keyed by values of any kind.
Result<Value> YamlValue(std::string_view text);

}  // namespace base
