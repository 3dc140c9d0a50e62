// Segment types shared by the tests and the helper executable.
#pragma once

#include <cstdint>

#include "shm/SegmentPtr.h"

namespace tarn {

// Counts its destructions in a word of the segment.
struct Tracked final : shmObject {
  explicit Tracked(std::int32_t *destroyed) : destroyed(destroyed) {}
  ~Tracked() { ++*destroyed; }
  std::int32_t *destroyed;
  std::int64_t payload[4] = {};
};

using TrackedPtr = shmSharedPtr<Tracked>;

// The root object of the object tests.
struct TestRoot final : shmObject {
  TrackedPtr owner;
  std::int32_t destroyed = 0;
};

static_assert(!std::is_polymorphic<TestRoot>::value && !std::is_polymorphic<Tracked>::value,
              "segment types must not be polymorphic");

}  // namespace tarn
