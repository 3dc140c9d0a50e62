// Scratch folders for tests.
#pragma once

#include <string>

namespace tarn {
namespace test {

// A new empty folder under $TMPDIR (or /tmp), "<prefix>-XXXXXX", removed at
// the end with everything in it, also what a test made unwritable. Keep the
// prefix short: the kernel object names of stores inside the folder carry its
// path.
class TempFolder {
 public:
  explicit TempFolder(const std::string &prefix = "tarn");
  ~TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  const std::string &path() const { return path_; }
  const char *c_str() const { return path_.c_str(); }
  std::string str() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace test
}  // namespace tarn
