// libtarnMt4 loaded by path and its exports looked up by name, the way a
// terminal program uses it.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "terminal/tarnMt4.h"

// Holds one dlopen reference to the library. The eight pointers stay callable only while this or
// another reference keeps the library loaded.
class TarnLibrary {
 public:
  explicit TarnLibrary(const std::string &libraryPath) : path(libraryPath) {
    // RTLD_NOW resolves every symbol now, so a missing dependency fails here rather than at the
    // first call. RTLD_LOCAL keeps the library's symbols out of later lookups by other loads.
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    // A constructor that throws gets no destructor call, so a failed lookup drops the reference
    // here before passing the error on.
    try {
      resolve();
    } catch (...) {
      dlclose(module);
      throw;
    }
  }
  ~TarnLibrary() {
    if (module) dlclose(module);
  }
  TarnLibrary(const TarnLibrary &) = delete;
  TarnLibrary &operator=(const TarnLibrary &) = delete;

  // Unloads the library; true when it has really left the process.
  bool close() {
    // When dlclose fails, module stays set and the destructor tries again.
    if (module && dlclose(module) != 0) return false;
    module = nullptr;
    // RTLD_NOLOAD gives a handle only when the library is still mapped, and loads nothing. Getting
    // that handle adds a reference, so it is dropped again.
    void *still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!still) return true;
    dlclose(still);
    return false;
  }

  // Leaves the library loaded for the rest of the process.
  void keepLoaded() { module = nullptr; }

  // These are set by resolve(), which the constructor runs, and are uninitialized until then.
  tarn_init_fn init;
  tarn_deinit_fn deinit;
  tarn_registerKind_fn registerKind;
  tarn_registerSubKind_fn registerSubKind;
  tarn_setTimedValue_fn setTimedValueKind;
  tarn_setTimedValue_fn setTimedValueSubKind;
  tarn_getTimedValues_fn getTimedValuesKind;
  tarn_getTimedValues_fn getTimedValuesSubKind;

 private:
  void resolve() {
    init = find<tarn_init_fn>("tarn_init");
    deinit = find<tarn_deinit_fn>("tarn_deinit");
    registerKind = find<tarn_registerKind_fn>("tarn_registerKind");
    registerSubKind = find<tarn_registerSubKind_fn>("tarn_registerSubKind");
    setTimedValueKind = find<tarn_setTimedValue_fn>("tarn_setTimedValueKind");
    setTimedValueSubKind = find<tarn_setTimedValue_fn>("tarn_setTimedValueSubKind");
    getTimedValuesKind = find<tarn_getTimedValues_fn>("tarn_getTimedValuesKind");
    getTimedValuesSubKind = find<tarn_getTimedValues_fn>("tarn_getTimedValuesSubKind");
  }

  template <class F>
  F find(const char *name) {
    void *symbol = dlsym(module, name);
    if (!symbol) throw std::runtime_error(std::string("dlsym: ") + name);
    // POSIX lets a dlsym result be converted to a function pointer.
    return reinterpret_cast<F>(symbol);
  }

  std::string path;
  void *module = nullptr;
};
