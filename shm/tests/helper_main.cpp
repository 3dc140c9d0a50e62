// Attaches to the store of a path and drops the last owner of the Tracked
// object held by the root object at the given address.
// Usage: shm_test_helper <path> <root address>. Exit code 0 on success.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shm/ShmContext.h"
#include "shm/tests/TestObjects.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const auto expected = reinterpret_cast<void *>(std::strtoull(argv[2], nullptr, 0));
  int result = 0;
  try {
    g_shmContext = new ShmContext(argv[1]);
    {
      ShmLock lock;
      auto *root = static_cast<tarn::TestRoot *>(ShmContext::rootObject());
      if (root != expected) {
        std::printf("root object %p, expected %p\n", static_cast<void *>(root), expected);
        result = 3;
      } else if (root->owner.use_count() != 1 || root->destroyed != 0) {
        std::printf("use count %ld, destroyed %d\n", root->owner.use_count(), root->destroyed);
        result = 4;
      } else {
        root->owner.reset();
        if (root->destroyed != 1) result = 5;
      }
    }
  } catch (const std::exception &e) {
    std::printf("%s\n", e.what());
    result = 6;
  }
  delete g_shmContext;
  g_shmContext = nullptr;
  return result;
}
