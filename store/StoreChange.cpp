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

// Where x hangs (its parent's child, or the root), with now in its place.
void Rebalance::replace(Base *x, Base *now, Base &header) {
  if (x == get(&header).parent)
    parent(&header) = now;
  else if (x == get(get(x).parent).left)
    left(get(x).parent) = now;
  else
    right(get(x).parent) = now;
}

// Turns x down to side: its child on the other side takes its place. The
// header's parent is the root, as in libstdc++.
void Rebalance::rotate(Base *x, int side, Base &header) {
  Base *const y = child(x, 1 - side);
  child(x, 1 - side) = get(y).*kChild[side];
  if (get(y).*kChild[side] != nullptr) parent(get(y).*kChild[side]) = x;
  parent(y) = get(x).parent;
  replace(x, y, header);
  child(y, side) = x;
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
    const int side = xp == get(xpp).left ? kLeft : kRight;  // xp's, under xpp
    Base *const y = get(xpp).*kChild[1 - side];
    if (red(y)) {
      color(xp) = std::_S_black;
      color(y) = std::_S_black;
      color(xpp) = std::_S_red;
      x = xpp;
    } else {
      if (x == get(xp).*kChild[1 - side]) {
        x = xp;
        rotate(x, side, header);
      }
      color(get(x).parent) = std::_S_black;
      color(xpp) = std::_S_red;
      rotate(xpp, 1 - side, header);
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
    replace(z, y, header);
    parent(y) = get(z).parent;
    const std::_Rb_tree_color yColor = get(y).color;
    color(y) = get(z).color;
    color(z) = yColor;
    y = z;
  } else {
    xParent = get(y).parent;
    if (x != nullptr) parent(x) = get(y).parent;
    replace(z, x, header);
    // The leftmost and rightmost: z's parent, or the end of x's side.
    for (const int side : {kLeft, kRight}) {
      if (get(&header).*kChild[side] != z) continue;
      Base *end = get(z).parent;
      if (get(z).*kChild[1 - side] != nullptr)
        for (end = x; get(end).*kChild[side] != nullptr;) end = get(end).*kChild[side];
      child(&header, side) = end;
    }
  }
  if (get(y).color != std::_S_red) {
    while (x != get(&header).parent && !red(x)) {
      const int side = x == get(xParent).left ? kLeft : kRight;  // x's, under xParent
      Base *w = get(xParent).*kChild[1 - side];
      if (red(w)) {
        color(w) = std::_S_black;
        color(xParent) = std::_S_red;
        rotate(xParent, side, header);
        w = get(xParent).*kChild[1 - side];
      }
      if (!red(get(w).left) && !red(get(w).right)) {
        color(w) = std::_S_red;
        x = xParent;
        xParent = get(xParent).parent;
        continue;
      }
      if (!red(get(w).*kChild[1 - side])) {
        color(get(w).*kChild[side]) = std::_S_black;
        color(w) = std::_S_red;
        rotate(w, 1 - side, header);
        w = get(xParent).*kChild[1 - side];
      }
      color(w) = get(xParent).color;
      color(xParent) = std::_S_black;
      if (get(w).*kChild[1 - side] != nullptr) color(get(w).*kChild[1 - side]) = std::_S_black;
      rotate(xParent, side, header);
      break;
    }
    if (x != nullptr) color(x) = std::_S_black;
  }
  return y;
}

}  // namespace tarn
