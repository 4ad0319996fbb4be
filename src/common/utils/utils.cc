#include "common/utils/utils.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.h"
#include "base/sprintf.h"
#include "base/stdlog.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace common::utils {

std::string Md5Sum(std::string_view text) {
  // The algorithm is looked up once: a digest named by EVP_md5() is looked up again in the
  // provider tables, under their lock, at every call (every signed Vantu request makes one).
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, md5 != nullptr ? md5 : EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

namespace {

// Converts depth first, calling itself for each array element and object member. Numbers of all
// three JSON kinds go through double, so an integer beyond 2^53 in magnitude may be rounded.
base::Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return base::Value();
    case nlohmann::json::value_t::boolean:
      return base::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return base::Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return base::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      base::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJson(e));
      return base::Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      base::Map m;
      for (const auto& [k, v] : j.items()) m[base::Value(k)] = FromJson(v);
      return base::Value(std::move(m));
    }
    case nlohmann::json::value_t::binary:
      return base::Value();
  }
  return base::Value();
}

}  // namespace

base::Result<base::Value> JsonDecodeWithError(std::string_view text) {
  // The parser reports malformed text by throwing; catching the library's base exception turns
  // that into an error value, so callers need no try block of their own.
  try {
    return FromJson(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

void LogJsonDecodeError(std::string_view text, const base::Error& err) {
  base::StdLog(base::Sprintf("Json Decode[%s] Error:%s", text, err.Text()));
}

std::optional<base::Value> JsonDecode(std::string_view text) {
  auto r = JsonDecodeWithError(text);
  if (!r) {
    LogJsonDecodeError(text, r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

std::string ReadTextFile(const std::string& path) {
  std::string line = "path: " + path + "\n";
  // Written before the file is opened, so the path shows up even when the read then gives "".
  std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cout.flush();
  return ReadFileBytes(path);
}

std::string ReadFileBytes(const std::string& path) { return base::ReadFile(path).value_or(""); }

std::string ReadConfFile(const std::string& name) { return ReadTextFile(GetConfPath(name)); }

namespace {

bool IsAbsolute(const std::string& name) {
  // The size test also guards name[1]. A two-byte name such as "/a" counts as relative, while
  // "c:x" counts as absolute.
  return name.size() >= 3 && (name[0] == '/' || name[1] == ':');
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  // Directories usually carry execute bits too, so the regular-file test is what rules them out.
  // One execute bit of owner, group or others is enough.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The executable's path: argument zero when it holds a slash, else the first PATH directory
// that has an executable of that name; "" when nothing is found.
std::string ExecutablePath() {
  std::string arg0 = Argv0();
  if (arg0.empty()) return "";
  if (arg0.find('/') != std::string::npos) return IsExecutableFile(arg0) ? arg0 : "";
  const char* path_env = std::getenv("PATH");
  std::string paths = path_env ? path_env : "";
  size_t start = 0;
  for (;;) {
    size_t colon = paths.find(':', start);
    std::string dir = paths.substr(start, colon == std::string::npos ? colon : colon - start);
    // An empty PATH entry means the current directory. An unset PATH arrives here as one empty
    // entry, so the current directory is still tried once.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + arg0;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

std::mutex g_argv0_mu;
std::optional<std::string> g_argv0_override;

}  // namespace

std::string Argv0() {
  {
    // The lock covers only the override and is released before the file under /proc is read.
    std::lock_guard lock(g_argv0_mu);
    if (g_argv0_override) return *g_argv0_override;
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  // Arguments in this file each end with a zero byte, so reading up to the first one gives
  // argument zero. If the file cannot be opened arg0 stays empty, and ExecutablePath then finds
  // nothing.
  std::getline(in, arg0, '\0');
  return arg0;
}

// Passing no value removes the override, and Argv0 reads the process's own command line again.
void SetArgv0ForTest(std::optional<std::string> argv0) {
  std::lock_guard lock(g_argv0_mu);
  g_argv0_override = std::move(argv0);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is inclusive because a path ending in "/" leaves i equal to the size; that last
  // segment is empty and gets dropped. "/a/./b//../c" collects a and b, removes b at "..", adds c
  // and gives "/a/c".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string seg(path.substr(i, slash - i));
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // A kept ".." must not be cancelled by the next one, or "../../x" would wrongly become "x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string GetFilePathBaseExe(const std::string& name) {
  if (IsAbsolute(name)) return name;
  std::string exe = ExecutablePath();
  // With no executable found, the name is resolved against the working directory. An executable
  // directly under the root needs its own case, as the text before its slash is empty.
  std::string dir = ".";
  size_t slash = exe.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : exe.substr(0, slash);
  return CleanPath(dir + "/" + name);
}

std::string GetConfPath(const std::string& name) {
  if (IsAbsolute(name)) return name;
  return GetFilePathBaseExe("./" + name);
}

int64_t Atoi(std::string_view text, std::initializer_list<int64_t> defaults) {
  if (auto v = base::ParseInt64(text, base::PlusSign::kAllowed)) return *v;
  return defaults.size() > 0 ? *defaults.begin() : 0;
}

int64_t Atoi64(std::string_view text, std::initializer_list<int64_t> defaults) {
  return Atoi(text, defaults);
}

// "-1" gives 18446744073709551615. Text above the signed 64-bit maximum does not parse and gives
// 0.
uint64_t AtoUi(std::string_view text) { return static_cast<uint64_t>(Atoi64(text)); }

std::string Itoa(int64_t v) { return std::to_string(v); }
std::string I64toA(int64_t v) { return std::to_string(v); }
std::string UitoA(uint64_t v) { return std::to_string(v); }
std::string Ui32toA(uint32_t v) { return std::to_string(v); }
std::string Ui64toA(uint64_t v) { return std::to_string(v); }

std::vector<int64_t> Range(int64_t m, int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = m; i < n; ++i) out.push_back(i);
  return out;
}

std::string SubstrImpl(std::string_view s, int64_t start, std::optional<int64_t> length) {
  std::vector<size_t> offs = base::RuneOffsets(s);
  // Relies on RuneOffsets giving one offset more than there are characters, the last being the end
  // of s; offs[end] below needs it when end is n.
  int64_t n = static_cast<int64_t>(offs.size()) - 1;
  if (start > n) return "";
  // A start reaching back past the beginning is held at 0. For "hello", start -3 becomes 2, and
  // with length 2 the piece is "ll".
  if (start < 0) start = -start < n ? n + start : 0;
  int64_t end = n;
  if (length && *length > 0) {
    end = std::min(start + *length, n);
  } else if (length && *length < 0) {
    // A negative length takes the characters before start, or before the end of the text when
    // start is 0: for "hello", start 4 with length -2 gives "ll", and start 0 with length -2 gives
    // "lo".
    end = start == 0 ? n : start;
    start = end + *length;
    if (start < 0) start = 0;
  }
  if (end <= start) return "";
  return std::string(s.substr(offs[start], offs[end] - offs[start]));
}

}  // namespace common::utils
