// What /proc says about another process (the service under a bench): a memory figure of its
// status file and the number of its open descriptors.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace bench {

// A "kB" line of /proc/<pid>/status ("VmRSS", "VmHWM") in MiB; 0 when it cannot be read.
inline double ProcStatusMiB(int pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::atof(line.c_str() + name.size() + 1) / 1024.0;
  }
  return 0;
}

// The descriptors the process holds open; 0 when they cannot be listed.
inline int OpenDescriptors(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace bench
