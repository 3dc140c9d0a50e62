// The rebalance run beforehand on a copy of the links must write exactly
// what libstdc++'s own writes, or a kill inside a map change could leave a
// word nobody recorded: every node the real insert or erase changes is one
// the copy wrote, and with the same links.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "store/StoreChange.h"

namespace tarn {
namespace {

using Base = std::_Rb_tree_node_base;
using Map = std::map<int, int>;

struct Links {
  std::_Rb_tree_color color;
  Base *parent, *left, *right;
  bool operator==(const Links &o) const {
    return color == o.color && parent == o.parent && left == o.left && right == o.right;
  }
};

Links linksOf(const Base *x) {
  return Links{x->_M_color, x->_M_parent, x->_M_left, x->_M_right};
}

// Every node of the map and its header, with their links.
std::map<Base *, Links> snapshot(Map &map) {
  std::map<Base *, Links> links;
  Base *header = map.end()._M_node;
  links[header] = linksOf(header);
  for (auto it = map.begin(); it != map.end(); ++it) links[it._M_node] = linksOf(it._M_node);
  return links;
}

// Checks one change: the nodes whose links differ afterwards (the new or
// erased node aside) are among those the copy wrote, with what it wrote.
void expectSameWrites(const Rebalance &r, const std::map<Base *, Links> &before,
                      const std::map<Base *, Links> &after, const Base *aside,
                      const std::string &what) {
  std::map<Base *, Links> predicted;
  for (std::size_t i = 0; i < r.size(); ++i)
    predicted[r.node(i)] = Links{r.color(i), r.parent(i), r.left(i), r.right(i)};
  for (const auto &node : after) {
    if (node.first == aside) continue;
    const auto was = before.find(node.first);
    const bool changed = was == before.end() || !(was->second == node.second);
    const auto guess = predicted.find(node.first);
    if (changed) {
      ASSERT_NE(guess, predicted.end()) << what << ": a node changed that was not recorded";
    }
    if (guess != predicted.end()) {
      ASSERT_TRUE(guess->second == node.second) << what << ": recorded links differ";
    }
  }
}

TEST(StoreChangeTest, TheCopyWritesWhatLibstdcxxWrites) {
  std::mt19937 random(20261215);
  int inserts = 0, erases = 0;
  for (int round = 0; round < 60; ++round) {
    Map map;
    const int keys = 1 + round * 7;
    std::vector<int> order(keys);
    for (int i = 0; i < keys; ++i) order[i] = i * 2;
    // Ascending, descending and shuffled orders give every rotation.
    if (round % 3 == 1) std::reverse(order.begin(), order.end());
    if (round % 3 == 2) std::shuffle(order.begin(), order.end(), random);
    for (int key : order) {
      const auto next = map.lower_bound(key);
      Base *const header = map.end()._M_node;
      Base *parent;
      bool left;
      if (header->_M_parent == nullptr) {
        parent = header, left = true;
      } else if (next == map.end()) {
        parent = header->_M_right, left = false;
      } else if (next._M_node->_M_left == nullptr) {
        parent = next._M_node, left = true;
      } else {
        parent = std::prev(next)._M_node, left = false;
      }
      Base phantom{};
      Rebalance r;
      r.insert(left, &phantom, parent, *header);
      const auto before = snapshot(map);
      const auto made = map.try_emplace(key, key).first;
      // The new node stands in the copy as the phantom: compare its place.
      auto after = snapshot(map);
      for (auto &node : after) {
        Links &l = node.second;
        for (Base **link : {&l.parent, &l.left, &l.right})
          if (*link == made._M_node) *link = &phantom;
      }
      expectSameWrites(r, before, after, made._M_node, "insert " + std::to_string(key));
      if (HasFatalFailure()) return;
      ++inserts;
    }
    // Erase in another order, down to empty.
    std::shuffle(order.begin(), order.end(), random);
    for (int key : order) {
      const auto it = map.find(key);
      Rebalance r;
      EXPECT_EQ(r.erase(it._M_node, *map.end()._M_node), it._M_node);
      const auto before = snapshot(map);
      Base *const gone = it._M_node;
      map.erase(it);
      expectSameWrites(r, before, snapshot(map), gone, "erase " + std::to_string(key));
      if (HasFatalFailure()) return;
      ++erases;
    }
  }
  EXPECT_GT(inserts, 10000);
  EXPECT_EQ(erases, inserts);
}

}  // namespace
}  // namespace tarn
