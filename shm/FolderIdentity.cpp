/*
 * Compares paths as far as a folder record keeps them, and hashes raw bytes or a store path into
 * the values that the journal's folder record stores and checks.
 */
#include "shm/FolderIdentity.h"

bool FolderIdentity::samePath(const FolderIdentity &o) const {
  // A record keeps kPathBytes - 1 path bytes before its NUL, so two paths that differ only after
  // the first 4055 bytes compare as the same.
  const std::size_t kept = kPathBytes - 1;
  return path.compare(0, kept, o.path, 0, kept) == 0;
}

std::uint64_t FolderIdentity::hash(std::uint64_t hash, const void *bytes, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  for (std::size_t i = 0; i < n; ++i) {
    hash ^= p[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::uint64_t FolderIdentity::spellingOf(const std::string &storePath) {
  return hash(kHashBasis, storePath.data(), storePath.size());
}
