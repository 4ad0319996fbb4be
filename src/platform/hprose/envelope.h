// The Hprose call and reply envelopes: 'C' name [arguments ['t']] ... 'z' on the way out,
// 'R' result ['A' arguments] or 'E' message ... 'z' on the way back, and the function list.
// Both sides are here: the client encodes calls and decodes replies, a server (or a stand-in
// of one) decodes calls and encodes replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hprose/reader.h"
#include "platform/hprose/value.h"

namespace platform::hprose {

struct Call {
  std::string name;
  List args;
  // The caller wants its arguments back (possibly changed) in the reply.
  bool by_ref = false;
};

// One answer of a reply: a result, or the error text the server sent.
struct Reply {
  Value result;
  std::optional<List> args;  // the by-reference arguments, when the reply carries them
  std::optional<std::string> error;

  static Reply Result(Value v) { return Reply{std::move(v), std::nullopt, std::nullopt}; }
  static Reply Error(std::string text) { return Reply{Value(), std::nullopt, std::move(text)}; }
};

// One call and the end tag. The name is always an `s` string; the argument list is left out
// when it is empty and the call is not by reference.
std::string EncodeCall(std::string_view name, const List& args, bool by_ref = false);
// Several calls (a batch) and the end tag.
std::string EncodeCalls(const std::vector<Call>& calls);
// The calls of a request; an empty vector for the function-list request "z".
base::Result<std::vector<Call>> DecodeCalls(std::string_view data, ReaderOptions options = {});

// A reply of one answer per call and the end tag.
std::string EncodeReply(const std::vector<Reply>& replies);
// The answers of a reply, in order; the last byte must be the end tag.
base::Result<std::vector<Reply>> DecodeReply(std::string_view data, ReaderOptions options = {});

// 'F' and the list of function names, then the end tag.
std::string EncodeFunctionList(const std::vector<std::string>& names);
base::Result<std::vector<std::string>> DecodeFunctionList(std::string_view data);

}  // namespace platform::hprose
