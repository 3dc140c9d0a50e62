/*
 * Closes the owned handle once; the 0 left behind makes any later Close do nothing.
 */
#include "shm/Handle.h"

CHandle::~CHandle() {
  Close();
}

void CHandle::Close() {
  if (!IsValid()) return;
  CloseHandle(handle);
  handle = nullptr;
}
