// A scratch folder for one benchmark run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

// Made fresh by mkdtemp; gone with everything in it when destroyed.
class TempFolder {
 public:
  // The pattern ends in "XXXXXX".
  explicit TempFolder(std::string pattern) : path(std::move(pattern)) {
    if (!::mkdtemp(path.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  std::string file(const std::string &name) const { return path + "/" + name; }

  // A pattern for a folder in $TMPDIR, or in /tmp when that is not set.
  static std::string inTmpDir(const std::string &prefix) {
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  }

  std::string path;
};

}  // namespace bench
