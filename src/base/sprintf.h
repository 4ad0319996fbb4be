// printf-style formatting with the verbs, flags and error forms the service's messages use
// (%s %d %v %+v %q %x %X %f %e %g %t %c %U %T, width, precision, '-', '+', '0', ' ', '#').
#pragma once

#include <concepts>
#include <source_location>
#include <string>
#include <string_view>

#include "base/value.h"

namespace base {

// Formats the arguments by the format text. A verb that does not fit its argument is written
// as "%!d(string=hi)", a verb without argument as "%!d(MISSING)", arguments left over as
// "%!(EXTRA int=1, string=a)" and a lone "%" at the end as "%!(NOVERB)".
std::string SprintfList(std::string_view format, const List& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfList(format, List{Value(args)...});
}

// A format text that records where the call was made: a logger's parameter, so that its line
// can name the calling place.
struct FormatAt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> FormatAt(
      const S& s, std::source_location w = std::source_location::current())
      : format(s), where(w) {}
  std::string_view format;
  std::source_location where;
};

// A text quoted with double quotes, escapes as a Go string literal writes them.
std::string Quote(std::string_view s);

}  // namespace base
