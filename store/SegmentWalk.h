// What the checker and the mender of the Manager share: reading a segment
// that nobody vouches for. Nothing is followed before the bytes it leads to
// are found in the committed segment and, when the heap is known, inside one
// block the heap has handed out: a pointer into a freed block (left by a
// process that died between freeing a buffer and taking its new one) is as
// wrong as one outside the segment.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "shm/Memory.h"
#include "shm/SegmentLayout.h"
#include "shm/ShmHeap.h"

namespace tarn {

class SegmentCheck {
 public:
  // heap: the segment's heap, already found sound, or null to check against
  // the committed pages alone.
  explicit SegmentCheck(const ShmHeap *heap) {
    const auto base = static_cast<std::uintptr_t>(kSegmentBase);
    const std::size_t readable = readableSegmentBytes();
    begin_ = base + 64;
    end_ = readable != 0 ? base + readable : begin_;
    budget_ = room();
    if (heap != nullptr && heap->checkInvariants(&blocks_).empty()) byBlock_ = true;
  }

  bool holds(const void *p, std::size_t bytes, std::size_t align = 8) const {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    if (at < begin_ || at > end_ || bytes > end_ - at || at % align != 0) return false;
    if (!byBlock_) return true;
    const auto offset = static_cast<std::uint32_t>(at - kSegmentBase);
    auto next = std::upper_bound(blocks_.begin(), blocks_.end(), ShmHeap::Range{offset, ~0u});
    if (next == blocks_.begin()) return false;
    --next;
    return offset < next->second && bytes <= next->second - offset;
  }

  // Bytes the segment can hold for objects.
  std::size_t room() const { return end_ - begin_; }
  // More nodes of that size than the segment can hold: a cycle.
  std::size_t most(std::size_t nodeBytes) const { return room() / nodeBytes + 1; }

  // Sizes and links are as untrusted as the rest: a size of 2^64 over a
  // cycle would keep a walk going for ever. Every node and text the walk
  // reads is a distinct allocation in a sound segment, so together they fit
  // in it; reading more means some were read twice.
  bool spend(std::size_t bytes) {
    if (bytes > budget_) return false;
    budget_ -= bytes;
    return true;
  }

  bool fail(const std::string &why) {
    if (error.empty()) error = why;
    return false;
  }

  std::string error;

 private:
  std::uintptr_t begin_;
  std::uintptr_t end_;
  std::size_t budget_;
  std::vector<ShmHeap::Range> blocks_;
  bool byBlock_ = false;
};

// A bool of the segment as its byte holds it: 0 or 1, or -1 for any other
// byte (a load of one as a bool is undefined).
inline int markOf(const bool &mark) {
  unsigned char byte;
  static_assert(sizeof byte == sizeof mark, "a mark of one byte");
  std::memcpy(&byte, &mark, sizeof byte);
  return byte <= 1 ? byte : -1;
}

// A node's colour as the bytes hold it: any bytes are read, and only the two
// colours' own values are one (a load of any other as the enum is undefined).
inline int colourOf(const std::_Rb_tree_node_base *node) {
  std::underlying_type_t<std::_Rb_tree_color> bytes;
  static_assert(sizeof bytes == sizeof node->_M_color, "the colour's own bytes");
  std::memcpy(&bytes, &node->_M_color, sizeof bytes);
  return bytes == std::_S_red ? std::_S_red : bytes == std::_S_black ? std::_S_black : -1;
}

// The black height of a map's tree whose links are sound, or -1 when its
// colours are wrong (a rebalance cut short, or bytes of no colour): a later
// insert or erase would unbalance it.
inline int redBlackHeight(const std::_Rb_tree_node_base *root) {
  if (colourOf(root) != std::_S_black) return -1;
  // Iterative: a tree grown into a long path costs no deep recursion.
  struct Visit {
    const std::_Rb_tree_node_base *node;
    int blacks;
  };
  std::vector<Visit> stack{{root, 1}};
  int height = -1;
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    for (const std::_Rb_tree_node_base *child : {v.node->_M_left, v.node->_M_right}) {
      if (child == nullptr) {
        if (height < 0) height = v.blacks;
        if (height != v.blacks) return -1;
        continue;
      }
      const int colour = colourOf(child);
      if (colour < 0) return -1;
      const bool red = colour == std::_S_red;
      if (red && colourOf(v.node) == std::_S_red) return -1;
      stack.push_back({child, v.blacks + (red ? 0 : 1)});
    }
  }
  return height;
}

}  // namespace tarn
