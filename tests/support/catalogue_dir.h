// A catalogue directory of one test: yamls/ beside a stand-in executable in a temporary
// directory, which the catalogue readers then take as the executable's directory.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/utils/utils.h"
#include "support/temp_dir.h"

namespace testsupport {

class CatalogueDir {
 public:
  CatalogueDir() {
    std::filesystem::create_directories(dir_.File("yamls"));
    std::string exe = dir_.File("pay-service");
    WriteFile(exe, "#!/bin/sh\n");
    chmod(exe.c_str(), 0755);
    common::utils::SetArgv0ForTest(exe);
  }
  ~CatalogueDir() { common::utils::SetArgv0ForTest(std::nullopt); }
  CatalogueDir(const CatalogueDir&) = delete;
  CatalogueDir& operator=(const CatalogueDir&) = delete;

  // Writes yamls/<name>.
  void Write(const std::string& name, const std::string& text) {
    WriteFile(dir_.File("yamls/" + name), text);
  }

 private:
  TempDir dir_;
};

}  // namespace testsupport
