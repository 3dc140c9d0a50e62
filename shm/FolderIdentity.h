// A store folder as the system knows it and in full, and the store path it
// was opened by, as a hash: what the segment's folder record keeps, so that
// one spelling from two working directories never shares one segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct FolderIdentity {
  // As much of the full path as a record keeps, its NUL included.
  static constexpr unsigned kPathBytes = 4056;

  std::uint64_t device = 0;  // 0: no folder
  std::uint64_t inode = 0;
  std::string path;
  std::uint64_t spelling = 0;
  // False for a record read back that fails its check.
  bool sound = true;

  bool operator==(const FolderIdentity &o) const { return device == o.device && inode == o.inode; }
  // Whether the full paths are one, as far as a record keeps them.
  bool samePath(const FolderIdentity &o) const;
  // The hash a store path is kept as.
  static std::uint64_t spellingOf(const std::string &storePath);
  // FNV-1a of n bytes, going on from hash (kHashBasis to start): the hash of
  // a spelling and of the record that keeps an identity.
  static constexpr std::uint64_t kHashBasis = 0xcbf29ce484222325ull;
  static std::uint64_t hash(std::uint64_t hash, const void *bytes, std::size_t n);
};
