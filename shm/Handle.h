// Ownership of one kernel handle of the platform layer.
#pragma once

#include "platform/win.h"

// Owns one handle and closes it when it dies. INVALID_HANDLE_VALUE until the
// owner stores a handle, 0 once closed; neither counts as valid. Process-local.
class CHandle {
 public:
  CHandle() = default;
  virtual ~CHandle();
  CHandle(const CHandle &) = delete;
  CHandle &operator=(const CHandle &) = delete;

  // Closes a valid handle (its result is not examined) and leaves 0 behind.
  void Close();
  bool IsValid() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle; }
  // Takes ownership of h; a handle already held is not closed.
  void Set(HANDLE h) { handle = h; }

 private:
  HANDLE handle = INVALID_HANDLE_VALUE;
};
