/*
 * Reads a file in binary mode, 4096 bytes at a time, until a read yields nothing, and then asks
 * ferror whether that was the end or a failure.
 */
#include "base/file.h"

#include <cerrno>
#include <cstdio>

#include "base/strings.h"

namespace base {

const Error& ErrCannotOpen() {
  static const Error e = Error::Sentinel("open");
  return e;
}

Result<std::string> ReadFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return Fail(ErrCannotOpen().WithText("open " + path + ": " + ErrnoText(errno)));
  }
  std::string bytes;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) bytes.append(buf, n);
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may itself change errno.
  const int err = errno;
  std::fclose(file);
  if (failed) return Fail("read " + path + ": " + ErrnoText(err));
  return bytes;
}

}  // namespace base
