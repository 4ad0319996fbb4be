/*
 * Encodes a text into a keyed token and decodes it again, both in AuthcodeWith. The key is hashed
 * into two parts: one, mixed with the token's prefix, gives the cipher key, and the other goes
 * into the integrity check. The decoder reads the prefix back from the token, so both sides must
 * use the same key and prefix length. Failures are logged by Failed and come back as an empty
 * string.
 */
#include "common/utils/authcode.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/clock.h"
#include "base/no_destructor.h"
#include "base/sprintf.h"
#include "base/stdlog.h"
#include "common/utils/utils.h"

namespace common::utils {

namespace {

struct DefaultKey {
  std::mutex mu;
  std::string key = "ZK-Lanternix";
};

DefaultKey& Default() {
  static base::NoDestructor<DefaultKey> d;
  return *d;
}

// RC4 keyed with the 64 bytes of the cipher key; the same call enciphers and deciphers.
std::string Rc4(std::string_view key, std::string_view data) {
  std::array<uint8_t, 256> box;
  for (int i = 0; i < 256; ++i) box[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    // The key must not be empty, as its size is the divisor here.
    j = (j + box[i] + static_cast<uint8_t>(key[i % key.size()])) % 256;
    std::swap(box[i], box[j]);
  }
  std::string out(data.size(), '\0');
  for (size_t k = 0, a = 0, j = 0; k < data.size(); ++k) {
    a = (a + 1) % 256;
    j = (j + box[a]) % 256;
    std::swap(box[a], box[j]);
    out[k] = static_cast<char>(static_cast<uint8_t>(data[k]) ^ box[(box[a] + box[j]) % 256]);
  }
  return out;
}

std::string Failed(std::string_view reason) {
  base::StdLog("authcode error:" + base::Quote(reason));
  return "";
}

}  // namespace

std::string AuthcodeDefaultKey() {
  std::lock_guard lock(Default().mu);
  return Default().key;
}

void SetAuthcodeDefaultKey(std::string key) {
  std::lock_guard lock(Default().mu);
  Default().key = std::move(key);
}

std::string AuthcodeWith(std::string_view text, std::span<const AuthcodeParam> params) {
  bool encode = false;
  std::string key;
  int lifetime = 0;
  int key_len = 10;
  static constexpr const char* kWant[] = {"a flag", "a text", "an int", "an int"};
  for (size_t i = 0; i < params.size() && i < 4; ++i) {
    const AuthcodeParam& p = params[i];
    // The kind is checked by position, and the first mismatch ends the call before any work on the
    // text.
    bool ok = (i == 0 && p.AsBool()) || (i == 1 && p.AsString()) || (i >= 2 && p.AsInt());
    if (!ok) return Failed(base::Sprintf("parameter %d is not %s", i + 1, kWant[i]));
    if (i == 0) encode = *p.AsBool();
    if (i == 1) key = *p.AsString();
    if (i == 2) lifetime = *p.AsInt();
    if (i == 3) key_len = *p.AsInt();
  }
  const int64_t now = base::UnixSeconds(base::Now());
  if (key.empty()) key = AuthcodeDefaultKey();
  // The range matches the 32 hex digits of an MD5 sum; a larger value would make 32 - key_len
  // negative below.
  key_len = std::clamp(key_len, 0, 32);

  const std::string m_key = Md5Sum(key);
  const std::string key_a = Md5Sum(m_key.substr(0, 16));
  const std::string key_b = Md5Sum(m_key.substr(16, 16));
  std::string key_c;
  if (encode) {
    key_c = Md5Sum(std::to_string(now)).substr(32 - key_len);
  } else {
    // Without this check, text.substr(key_len) further down would throw for a short token.
    if (text.size() < static_cast<size_t>(key_len)) {
      return Failed("token shorter than its key prefix");
    }
    key_c = text.substr(0, key_len);
  }
  const std::string crypt_key = key_a + Md5Sum(key_a + key_c);

  if (encode) {
    int64_t expiry = lifetime > 0 ? now + lifetime : 0;
    std::string check = Md5Sum(std::string(text) + key_b).substr(0, 16);
    // Ten digits of expiry, 16 of check, then the text: at time 1000 a lifetime of 60 gives
    // "0000001060", and "abc" makes a payload of 29 bytes.
    std::string payload = base::Sprintf("%010d%s%s", expiry, check, text);
    std::string token = Base64Encode(Rc4(crypt_key, payload));
    token.erase(std::remove(token.begin(), token.end(), '='), token.end());
    return key_c + token;
  }

  std::string payload = Base64Decode(text.substr(key_len));
  if (payload.empty()) return Failed(base::Sprintf("auth[%s]textLen<=0", payload));
  std::string plain = Rc4(crypt_key, payload);
  // 26 is the fixed head of 10 + 16 bytes. An empty text encodes to just that and decodes to "",
  // the same result as a failure but without a log line.
  if (plain.size() < 26) return Failed("payload shorter than 26 bytes");
  int64_t expiry = Atoi64(std::string_view(plain).substr(0, 10), {0});
  // An expiry of 0 means no limit; otherwise the token already fails in the second equal to its
  // expiry.
  bool fresh = expiry == 0 || expiry > now;
  bool intact = plain.compare(10, 16, Md5Sum(plain.substr(26) + key_b), 0, 16) == 0;
  if (!fresh || !intact)
    return Failed("check failed: token expired, altered or made with another key");
  return plain.substr(26);
}

}  // namespace common::utils
