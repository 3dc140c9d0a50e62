#include "shm/FolderIdentity.h"

bool FolderIdentity::samePath(const FolderIdentity &o) const {
  const std::size_t kept = kPathBytes - 1;
  return path.compare(0, kept, o.path, 0, kept) == 0;
}

std::uint64_t FolderIdentity::spellingOf(const std::string &storePath) {
  // FNV-1a.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : storePath) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}
