// Whole files as bytes, for tests that compare what a store left on disk.
#pragma once

#include <cstdio>
#include <string>

namespace tarn {
namespace test {

// The file's bytes, or "<missing>" when it cannot be opened, so that a file
// that vanished never equals one that was empty.
inline std::string readAll(const std::string &path) {
  std::string bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

// Replaces the file with the bytes; false when it could not be written.
inline bool writeAll(const std::string &path, const std::string &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace test
}  // namespace tarn
