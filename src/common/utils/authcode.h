// The keyed, reversible text cipher of encrypted order bodies (the auth-code scheme): a token
// carries a key prefix that changes every second, an optional expiry time and an integrity
// check; decoding with the same key gives the text back, or "" when the key is wrong, the token
// was altered or it has expired.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace common::utils {

// One optional argument of Authcode. Keeps apart the kinds Authcode checks: a flag, a text, a
// plain int; any other kind (int64_t included) is a wrong kind.
class AuthcodeParam {
 public:
  struct Other {};

  AuthcodeParam(bool b) : v_(b) {}
  AuthcodeParam(int i) : v_(i) {}
  AuthcodeParam(const char* s) : v_(std::string(s)) {}
  AuthcodeParam(std::string s) : v_(std::move(s)) {}
  AuthcodeParam(std::string_view s) : v_(std::string(s)) {}
  template <class T>
  AuthcodeParam(const T&) : v_(Other{}) {}

  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int* AsInt() const { return std::get_if<int>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }

 private:
  std::variant<Other, bool, int, std::string> v_;
};

// Authcode with its optional arguments as a list.
std::string AuthcodeWith(std::string_view text, std::span<const AuthcodeParam> params);

// Authcode(text, encode, key, lifetime, key_prefix_length), every argument after text optional:
// encode (flag, default false: decode), key (text, default AuthcodeDefaultKey() also when
// empty), lifetime in seconds when encoding (int, 0 or less: no expiry), key-prefix length (int,
// default 10, negative as 0, above 32 as 32). Gives the token, the decoded text, or "" on any
// failure, which is written to the plain logger as "authcode error:" and the quoted reason.
// Arguments after the fourth are ignored. Reads the process clock once.
template <class... P>
std::string Authcode(std::string_view text, const P&... params) {
  const AuthcodeParam list[] = {AuthcodeParam(params)..., AuthcodeParam(AuthcodeParam::Other{})};
  return AuthcodeWith(text, std::span<const AuthcodeParam>(list, sizeof...(P)));
}

// The key used when the caller passes none or an empty one; preset "ZK-Lanternix".
std::string AuthcodeDefaultKey();
void SetAuthcodeDefaultKey(std::string key);

}  // namespace common::utils
