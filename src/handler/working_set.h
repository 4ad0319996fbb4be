// The request working set of the order-side handlers: filling it from a request's fields, and
// the forms in which it (and texts that may carry its secrets) appear in log lines, with app
// keys, tokens and every key-carrying header replaced by "******".
//
//   handler::ParmMap parm;
//   handler::AddFields(parm, c.PostFormValues());  // over-long names: request_authcode_body
//   handler::Info("请求参数:", handler::MaskedText(parm));
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http/url.h"

namespace handler {

using ParmMap = std::map<std::string, std::string>;

// The key under which the encrypted body travels.
inline constexpr char kAuthcodeBodyKey[] = "request_authcode_body";
// A field name longer than this is the encrypted body itself.
inline constexpr size_t kMaxFieldName = 32;

// Stores the first value of every field under its name; a field whose name is longer than
// kMaxFieldName is stored instead under kAuthcodeBodyKey, the name being the value (of several,
// the last in name order wins).
void AddFields(ParmMap& parm, const platform::http::Values& fields);

// Whether a working-set key carries a secret: "appkey", "token", "authorization", "cookie" and
// every name that holds "key" or "token", compared without regard to case.
bool SecretKey(std::string_view name);

// The working set with every secret value (non-empty) replaced by "******".
ParmMap Masked(const ParmMap& parm);
// Masked(parm) in the default text form: "map[a:1 appkey:****** b:2]".
std::string MaskedText(const ParmMap& parm);
// A query text with the value of every pair whose name is a secret replaced by "******"; the
// separators and every other byte stay as they are.
std::string MaskedQuery(std::string_view query);

}  // namespace handler
