// This layer's own: the address range where the store's segment is mapped,
// held back from the moment the layer is loaded, so that the process's heap
// and later mappings do not grow into it. The hold is an inaccessible mapping
// that a view at a fixed address inside the range replaces, and that comes
// back when the view is unmapped (see MapViewOfFileEx in win.h). Every copy of
// the layer in one process (a program and a library it loads) knows the hold
// by its name, whichever copy placed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::uintptr_t kHeldAddressBase = 0x40000000;
constexpr std::size_t kHeldAddressSize = 0x08000000;

// What the process has mapped in [base, base + bytes) besides the hold, from
// /proc/self/maps: the first such mapping's name ("[heap]", a file's path, or
// "anonymous") and its range, as "[heap] at 0x43a21000–0x43c42000". Empty
// when there is nothing else, or the system does not say.
std::string describeAddressUse(std::uintptr_t base, std::size_t bytes);
