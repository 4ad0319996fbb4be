// The request working set of the order-side handlers: filling it from a request's fields, and
// the forms in which it (and texts that may carry its secrets) appear in log lines: the value of
// every secret-like name replaced by "******", every value cut as a value from outside.
//
//   handler::ParmMap parm;
//   handler::AddFields(parm, c.PostFormValues());  // over-long names: request_authcode_body
//   common::logs::Info("请求参数:", handler::MaskedText(parm));
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/value.h"
#include "options/order_maps.h"
#include "platform/http/url.h"

namespace handler {

// The working set is the one the purchase rules read.
using options::ParmMap;

// The key under which the encrypted body travels.
inline constexpr char kAuthcodeBodyKey[] = "request_authcode_body";
// A field name longer than this is the encrypted body itself.
inline constexpr size_t kMaxFieldName = 32;

// Stores the first value of every field under its name; a field whose name is longer than
// kMaxFieldName is stored instead under kAuthcodeBodyKey, the name being the value (of several,
// the last in name order wins).
void AddFields(ParmMap& parm, const platform::http::Values& fields);

// Whether a parameter, header or field name carries a secret: it holds one of key, token,
// secret, pass, pwd, sign, auth, cookie or session, compared without regard to ASCII case. The
// one test of every log line that masks by name (request lines, working sets, peer replies).
bool SecretKey(std::string_view name);

// How the value of name appears in a log line: "******" when the name is a secret and the value
// not empty; otherwise the value with the secrets of a query in it masked (an address may carry
// a token), cut to logs::kMaxValue bytes.
std::string LoggedValue(std::string_view name, std::string_view value);
// The working set with every name cut and every value as LoggedValue gives it.
ParmMap Masked(const ParmMap& parm);
// Masked(parm) in the default text form: "map[a:1 appkey:****** b:2]", written without building
// the masked copy.
std::string MaskedText(const ParmMap& parm);
// A map of values (a reply) with every text entry as LoggedValue gives it, maps in it masked the
// same way; other entries stay.
base::Map Masked(const base::Map& values);
// Masked(values) in the default text form, written without building the masked copy.
std::string MaskedText(const base::Map& values);
// A query text with the value of every pair whose name is a secret replaced by "******"; the
// separators and every other byte stay as they are.
std::string MaskedQuery(std::string_view query);
// A request target or address with the secrets of its query masked, cut to logs::kMaxValue.
std::string MaskedTarget(std::string_view target);

}  // namespace handler
