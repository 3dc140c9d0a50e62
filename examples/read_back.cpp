// Reads values of a store back through libtarnMt4, the way a terminal program
// does: load the library, look the exports up by name, call them.
//
//   tarnReadBack LIBRARY STORE DELTA TICKER SUBKIND FROM COUNT
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using InitFn = int (*)(const char *, double);
using DeinitFn = int (*)(int);
using RegisterKindFn = int (*)(int, const char *, double);
using RegisterSubKindFn = int (*)(int, int, const char *, double);
using GetValuesFn = int (*)(int, int, double, double, int, double *);

template <class Fn>
Fn lookup(void *library, const char *name) {
  void *symbol = dlsym(library, name);
  if (!symbol) {
    std::printf("missing export %s\n", name);
    std::exit(1);
  }
  return reinterpret_cast<Fn>(symbol);
}

void print(const char *what, int count, const std::vector<double> &values, double from,
           double step) {
  std::printf("%s:\n", what);
  for (int i = 0; i < count; ++i) {
    // Slots never written hold a negative marker; show them as blanks.
    if (values[i] < 0)
      std::printf("  %.0f  -\n", from + i * step);
    else
      std::printf("  %.0f  %.5f\n", from + i * step, values[i]);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 8) {
    std::printf("usage: %s LIBRARY STORE DELTA TICKER SUBKIND FROM COUNT\n", argv[0]);
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::printf("cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  auto init = lookup<InitFn>(library, "tarn_init");
  auto deinit = lookup<DeinitFn>(library, "tarn_deinit");
  auto registerKind = lookup<RegisterKindFn>(library, "tarn_registerKind");
  auto registerSubKind = lookup<RegisterSubKindFn>(library, "tarn_registerSubKind");
  auto kindValues = lookup<GetValuesFn>(library, "tarn_getTimedValuesKind");
  auto subKindValues = lookup<GetValuesFn>(library, "tarn_getTimedValuesSubKind");

  const double delta = std::atof(argv[3]);
  const double from = std::atof(argv[6]);
  const int count = std::atoi(argv[7]);
  int rc = 1;
  const int handle = init(argv[2], delta);
  if (handle < 0) {
    std::printf("tarn_init failed\n");
  } else {
    // Registering a known name gives its id back; the shift of a new one is
    // the import's (the delta).
    const int kind = registerKind(handle, argv[4], delta);
    const int subKind = kind < 0 ? -1 : registerSubKind(handle, kind, argv[5], delta);
    std::vector<double> values(count > 0 ? count : 0);
    const int n =
        subKind < 0 ? -1 : subKindValues(handle, subKind, from, delta, count, values.data());
    if (n >= 0) {
      std::printf("%s kind %d, sub-kind %s %d\n", argv[4], kind, argv[5], subKind);
      print("sub-kind values", n, values, from, delta);
      const int k = kindValues(handle, kind, from, delta, count, values.data());
      if (k >= 0) print("kind values (folded)", k, values, from, delta);
      rc = 0;
    } else {
      std::printf("reading failed\n");
    }
    deinit(handle);
  }
  dlclose(library);
  return rc;
}
