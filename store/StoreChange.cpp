#include "store/StoreChange.h"

#include <cstring>

namespace tarn {
namespace {

// Read as bytes: a colour of no value must not be loaded as the enum. The
// checkers have refused a tree holding one before any change runs.
std::_Rb_tree_color colourAt(const std::_Rb_tree_node_base *x) {
  int bytes;
  static_assert(sizeof bytes == sizeof x->_M_color, "the colour's own bytes");
  std::memcpy(&bytes, &x->_M_color, sizeof bytes);
  return bytes == std::_S_black ? std::_S_black : std::_S_red;
}

}  // namespace

const Rebalance::Links &Rebalance::get(Base *x) const {
  for (std::size_t i = 0; i < count_; ++i)
    if (nodes_[i] == x) return links_[i];
  read_ = Links{colourAt(x), x->_M_parent, x->_M_left, x->_M_right};
  return read_;
}

Rebalance::Links &Rebalance::set(Base *x) {
  for (std::size_t i = 0; i < count_; ++i)
    if (nodes_[i] == x) return links_[i];
  if (count_ == kMost) throw std::length_error("a rebalance past the deepest tree");
  nodes_[count_] = x;
  links_[count_] = Links{colourAt(x), x->_M_parent, x->_M_left, x->_M_right};
  return links_[count_++];
}

// The header's parent is the root, as in libstdc++.
void Rebalance::rotateLeft(Base *x, Base &header) {
  Base *const y = get(x).right;
  right(x) = get(y).left;
  if (get(y).left != nullptr) parent(get(y).left) = x;
  parent(y) = get(x).parent;
  if (x == get(&header).parent)
    parent(&header) = y;
  else if (x == get(get(x).parent).left)
    left(get(x).parent) = y;
  else
    right(get(x).parent) = y;
  left(y) = x;
  parent(x) = y;
}

void Rebalance::rotateRight(Base *x, Base &header) {
  Base *const y = get(x).left;
  left(x) = get(y).right;
  if (get(y).right != nullptr) parent(get(y).right) = x;
  parent(y) = get(x).parent;
  if (x == get(&header).parent)
    parent(&header) = y;
  else if (x == get(get(x).parent).right)
    right(get(x).parent) = y;
  else
    left(get(x).parent) = y;
  right(y) = x;
  parent(x) = y;
}

void Rebalance::insert(bool insertLeft, Base *x, Base *p, Base &header) {
  set(x) = Links{std::_S_red, p, nullptr, nullptr};
  if (insertLeft) {
    left(p) = x;  // the leftmost too when p is the header
    if (p == &header) {
      parent(&header) = x;
      right(&header) = x;
    } else if (p == get(&header).left) {
      left(&header) = x;
    }
  } else {
    right(p) = x;
    if (p == get(&header).right) right(&header) = x;
  }
  while (x != get(&header).parent && red(get(x).parent)) {
    Base *const xp = get(x).parent;
    Base *const xpp = get(xp).parent;
    if (xp == get(xpp).left) {
      Base *const y = get(xpp).right;
      if (red(y)) {
        color(xp) = std::_S_black;
        color(y) = std::_S_black;
        color(xpp) = std::_S_red;
        x = xpp;
      } else {
        if (x == get(xp).right) {
          x = xp;
          rotateLeft(x, header);
        }
        color(get(x).parent) = std::_S_black;
        color(xpp) = std::_S_red;
        rotateRight(xpp, header);
      }
    } else {
      Base *const y = get(xpp).left;
      if (red(y)) {
        color(xp) = std::_S_black;
        color(y) = std::_S_black;
        color(xpp) = std::_S_red;
        x = xpp;
      } else {
        if (x == get(xp).left) {
          x = xp;
          rotateRight(x, header);
        }
        color(get(x).parent) = std::_S_black;
        color(xpp) = std::_S_red;
        rotateLeft(xpp, header);
      }
    }
  }
  color(get(&header).parent) = std::_S_black;
}

Rebalance::Base *Rebalance::erase(Base *z, Base &header) {
  Base *y = z;
  Base *x = nullptr;
  Base *xParent = nullptr;
  if (get(y).left == nullptr) {
    x = get(y).right;
  } else if (get(y).right == nullptr) {
    x = get(y).left;
  } else {
    // Two children: z's successor takes its place.
    y = get(y).right;
    while (get(y).left != nullptr) y = get(y).left;
    x = get(y).right;
  }
  if (y != z) {
    parent(get(z).left) = y;
    left(y) = get(z).left;
    if (y != get(z).right) {
      xParent = get(y).parent;
      if (x != nullptr) parent(x) = get(y).parent;
      left(get(y).parent) = x;
      right(y) = get(z).right;
      parent(get(z).right) = y;
    } else {
      xParent = y;
    }
    if (get(&header).parent == z)
      parent(&header) = y;
    else if (get(get(z).parent).left == z)
      left(get(z).parent) = y;
    else
      right(get(z).parent) = y;
    parent(y) = get(z).parent;
    const std::_Rb_tree_color yColor = get(y).color;
    color(y) = get(z).color;
    color(z) = yColor;
    y = z;
  } else {
    xParent = get(y).parent;
    if (x != nullptr) parent(x) = get(y).parent;
    if (get(&header).parent == z)
      parent(&header) = x;
    else if (get(get(z).parent).left == z)
      left(get(z).parent) = x;
    else
      right(get(z).parent) = x;
    if (get(&header).left == z) {
      if (get(z).right == nullptr) {
        left(&header) = get(z).parent;
      } else {
        Base *m = x;
        while (get(m).left != nullptr) m = get(m).left;
        left(&header) = m;
      }
    }
    if (get(&header).right == z) {
      if (get(z).left == nullptr) {
        right(&header) = get(z).parent;
      } else {
        Base *m = x;
        while (get(m).right != nullptr) m = get(m).right;
        right(&header) = m;
      }
    }
  }
  if (get(y).color != std::_S_red) {
    while (x != get(&header).parent && !red(x)) {
      if (x == get(xParent).left) {
        Base *w = get(xParent).right;
        if (red(w)) {
          color(w) = std::_S_black;
          color(xParent) = std::_S_red;
          rotateLeft(xParent, header);
          w = get(xParent).right;
        }
        if (!red(get(w).left) && !red(get(w).right)) {
          color(w) = std::_S_red;
          x = xParent;
          xParent = get(xParent).parent;
        } else {
          if (!red(get(w).right)) {
            color(get(w).left) = std::_S_black;
            color(w) = std::_S_red;
            rotateRight(w, header);
            w = get(xParent).right;
          }
          color(w) = get(xParent).color;
          color(xParent) = std::_S_black;
          if (get(w).right != nullptr) color(get(w).right) = std::_S_black;
          rotateLeft(xParent, header);
          break;
        }
      } else {
        Base *w = get(xParent).left;
        if (red(w)) {
          color(w) = std::_S_black;
          color(xParent) = std::_S_red;
          rotateRight(xParent, header);
          w = get(xParent).left;
        }
        if (!red(get(w).right) && !red(get(w).left)) {
          color(w) = std::_S_red;
          x = xParent;
          xParent = get(xParent).parent;
        } else {
          if (!red(get(w).left)) {
            color(get(w).right) = std::_S_black;
            color(w) = std::_S_red;
            rotateLeft(w, header);
            w = get(xParent).left;
          }
          color(w) = get(xParent).color;
          color(xParent) = std::_S_black;
          if (get(w).left != nullptr) color(get(w).left) = std::_S_black;
          rotateRight(xParent, header);
          break;
        }
      }
    }
    if (x != nullptr) color(x) = std::_S_black;
  }
  return y;
}

}  // namespace tarn
