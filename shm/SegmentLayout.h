// Where every process maps a store's segment, and how large it is. Both are
// part of the kernel objects' names (ShmContext::mutexName), so processes
// that disagree on them never meet; and because the base is the same in every
// process, objects in the segment point at each other with plain pointers.
#pragma once

#include <cstdint>

#include "platform/address_hold.h"

constexpr std::uintptr_t kSegmentBase = 0x40000000;
constexpr std::uint32_t kSegmentSize = 0x08000000;  // 128 MiB
static_assert(kSegmentBase == kHeldAddressBase && kSegmentSize == kHeldAddressSize,
              "the platform holds the segment's range from the start");
