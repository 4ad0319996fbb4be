/*
 * Requests and replies are written and parsed as runs of tagged sections closed by one end tag.
 * The encoders append to a single string through a Writer bound to it; the decoders check the last
 * byte first and then loop over the sections with a Reader. Both sides reset at the same points,
 * before a name or result and again before an argument list, because reference numbers start over
 * there. Moving a reset on one side alone would make references point to the wrong values.
 */
#include "platform/hprose/envelope.h"

#include "platform/hprose/tags.h"
#include "platform/hprose/writer.h"

namespace platform::hprose {
namespace {

void AppendCall(std::string& out, std::string_view name, const List& args, bool by_ref) {
  out += tags::kCall;
  Writer w(out);
  w.WriteStringWithTag(name);
  // The by-reference flag has its place after the list, so a by-reference call without arguments
  // still writes an empty list. Without arguments and flag, the call is just its tag and name.
  if (!args.empty() || by_ref) {
    w.Reset();
    w.WriteList(args);
    if (by_ref) out += tags::kTrue;
  }
}

base::Error WrongEnd(std::string_view what) {
  return base::Error("hprose: " + std::string(what) + " does not end with 'z'");
}

}  // namespace

std::string EncodeCall(std::string_view name, const List& args, bool by_ref) {
  std::string out;
  out.reserve(256);
  AppendCall(out, name, args, by_ref);
  out += tags::kEnd;
  return out;
}

std::string EncodeCalls(const std::vector<Call>& calls) {
  std::string out;
  for (const Call& c : calls) AppendCall(out, c.name, c.args, c.by_ref);
  out += tags::kEnd;
  return out;
}

base::Result<std::vector<Call>> DecodeCalls(std::string_view data, ReaderOptions options) {
  if (data.empty() || data.back() != tags::kEnd) return base::Fail(WrongEnd("request"));
  Reader r(data, options);
  std::vector<Call> calls;
  // Each pass consumes a call tag or returns an error, so the loop ends.
  while (!r.Skip(tags::kEnd)) {
    if (!r.Skip(tags::kCall)) return base::Fail(r.ErrorHere("request expects 'C'"));
    r.Reset();
    auto name = r.ReadValue();
    if (!name) return base::Fail(name.error());
    Call call;
    if (const std::string* s = name->AsString()) {
      call.name = *s;
    } else if (const Bytes* b = name->AsBytes()) {
      call.name = b->data;
    } else {
      return base::Fail(r.ErrorHere("function name is a " + name->KindName()));
    }
    // Peeks because ReadValue needs the list tag itself. Since that tag yields a list or an error,
    // AsList below needs no null check.
    if (r.Peek() == tags::kList) {
      r.Reset();
      auto args = r.ReadValue();
      if (!args) return base::Fail(args.error());
      call.args = *args->AsList();
      call.by_ref = r.Skip(tags::kTrue);
    }
    calls.push_back(std::move(call));
  }
  // The check at the top looks at the last byte only. With "zz" the loop stops at the first end
  // tag, and the second one is caught here at offset 1.
  if (!r.AtEnd()) return base::Fail(r.ErrorHere("data after the end tag"));
  return calls;
}

std::string EncodeReply(const std::vector<Reply>& replies) {
  std::string out;
  out.reserve(256);
  for (const Reply& reply : replies) {
    // A new Writer for each answer, matching the Reset that DecodeReply does after the result or
    // error tag.
    Writer w(out);
    if (reply.error) {
      out += tags::kError;
      w.WriteString(*reply.error);
      // An error answer carries its text alone; any result or arguments set in the same Reply are
      // not sent.
      continue;
    }
    out += tags::kResult;
    w.Write(reply.result);
    if (reply.args) {
      out += tags::kArgument;
      w.Reset();
      w.WriteList(*reply.args);
    }
  }
  out += tags::kEnd;
  return out;
}

base::Result<std::vector<Reply>> DecodeReply(std::string_view data, ReaderOptions options) {
  if (data.empty() || data.back() != tags::kEnd) return base::Fail(WrongEnd("reply"));
  Reader r(data, options);
  std::vector<Reply> replies;
  while (!r.Skip(tags::kEnd)) {
    // A function list section is read as a plain result, so its names arrive as one list value.
    if (r.Skip(tags::kResult) || r.Skip(tags::kFunctions)) {
      r.Reset();
      auto v = r.ReadValue();
      if (!v) return base::Fail(v.error());
      Reply reply = Reply::Result(std::move(*v));
      if (r.Skip(tags::kArgument)) {
        r.Reset();
        auto args = r.ReadValue();
        if (!args) return base::Fail(args.error());
        // Any value can follow the argument tag, so unlike in DecodeCalls the kind has to be
        // checked.
        if (args->AsList() == nullptr) {
          return base::Fail(r.ErrorHere("by-reference arguments are a " + args->KindName()));
        }
        reply.args = *args->AsList();
      }
      replies.push_back(std::move(reply));
    } else if (r.Skip(tags::kError)) {
      r.Reset();
      auto v = r.ReadValue();
      if (!v) return base::Fail(v.error());
      auto text = v->ToText();
      if (!text) return base::Fail(r.ErrorHere("error message is a " + v->KindName()));
      replies.push_back(Reply::Error(std::move(*text)));
    } else {
      return base::Fail(r.ErrorHere("reply expects 'R', 'E' or 'z'"));
    }
  }
  if (!r.AtEnd()) return base::Fail(r.ErrorHere("data after the end tag"));
  return replies;
}

std::string EncodeFunctionList(const std::vector<std::string>& names) {
  std::string out(1, tags::kFunctions);
  Writer w(out);
  List list(names.begin(), names.end());
  w.WriteList(list);
  out += tags::kEnd;
  return out;
}

base::Result<std::vector<std::string>> DecodeFunctionList(std::string_view data) {
  if (data.empty() || data.back() != tags::kEnd) return base::Fail(WrongEnd("function list"));
  Reader r(data);
  if (!r.Skip(tags::kFunctions)) return base::Fail(r.ErrorHere("function list expects 'F'"));
  auto v = r.ReadValue();
  if (!v) return base::Fail(v.error());
  // The end tag must directly follow the list and be the last byte. The null test comes first
  // because the loop below dereferences the list.
  if (v->AsList() == nullptr || !r.Skip(tags::kEnd) || !r.AtEnd()) {
    return base::Fail(r.ErrorHere("malformed function list"));
  }
  std::vector<std::string> names;
  for (const Value& e : *v->AsList()) {
    auto t = e.ToText();
    if (!t) return base::Fail(t.error());
    names.push_back(std::move(*t));
  }
  return names;
}

}  // namespace platform::hprose
