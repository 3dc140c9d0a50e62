// Test-only reach into the libstdc++ layouts of the segment's containers, to
// damage a live Manager as a stray write or a process dying mid-change could.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>

namespace tarn {
namespace test {

// The count a map keeps beside its header node; size() returns it.
template <class Map>
std::size_t &nodeCount(Map &map) {
  return reinterpret_cast<std::_Rb_tree_header *>(map.end()._M_node)->_M_node_count;
}

// The header node of a map: its root (_M_parent), leftmost and rightmost.
template <class Map>
std::_Rb_tree_node_base &treeHeader(Map &map) {
  return *map.end()._M_node;
}

// An object's bytes as pointer-sized words: a string's are its text pointer,
// its length and its capacity (or text in place); a vector's its begin, end
// and end of storage.
template <class T>
using Words = std::array<std::uintptr_t, sizeof(T) / sizeof(std::uintptr_t)>;

template <class T>
Words<T> wordsOf(const T &object) {
  Words<T> words;
  std::memcpy(words.data(), static_cast<const void *>(&object), sizeof words);
  return words;
}

template <class T>
void setWords(T &object, const Words<T> &words) {
  std::memcpy(static_cast<void *>(&object), words.data(), sizeof words);
}

}  // namespace test
}  // namespace tarn
