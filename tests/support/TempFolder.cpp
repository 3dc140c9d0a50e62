#include "tests/support/TempFolder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tarn {
namespace test {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string &prefix) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern + " failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // A folder a test left without write or search permission would keep its
  // contents; give every folder back to its owner first.
  std::error_code ec;
  ::chmod(path_.c_str(), S_IRWXU);
  for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), S_IRWXU);
  }
  fs::remove_all(path_, ec);
}

}  // namespace test
}  // namespace tarn
