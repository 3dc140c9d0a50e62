// Value types of the store, shared by both deliverables and the files.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <cstring>
#include <string>

#include "shm/ShmObject.h"

namespace tarn {

// A slot that holds nothing: the bits 0xB810000000000000.
inline double emptyValue() {
  const std::uint64_t bits = 0xB810000000000000ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
#define EMPTY_VALUE (::tarn::emptyValue())

// Ids are counted from two bases: kinds from kKindIdBase + 1 up to
// kSubKindIdBase, sub-kinds from kSubKindIdBase + 1 on. Both kinds of id name
// series folders ("series/<id>"), so the ranges must never meet; and ids are
// kept in "manager.ser" and in folder names, so the bases are those of every
// store on disk and never change.
constexpr std::int32_t kKindIdBase = 256;
constexpr std::int32_t kSubKindIdBase = 32768;

struct Kind {
  std::int32_t id = 0;
  Kind() = default;
  explicit Kind(std::int32_t i) : id(i) {}
  bool operator<(const Kind &o) const { return id < o.id; }
  bool operator==(const Kind &o) const { return id == o.id; }
  bool operator!=(const Kind &o) const { return id != o.id; }
};

struct SubKind {
  std::int32_t id = 0;
  SubKind() = default;
  explicit SubKind(std::int32_t i) : id(i) {}
  bool operator<(const SubKind &o) const { return id < o.id; }
  bool operator==(const SubKind &o) const { return id == o.id; }
  bool operator!=(const SubKind &o) const { return id != o.id; }
};

// Seconds since 1970-01-01 00:00 UTC; also deltas, shifts and block starts.
struct Time {
  std::int64_t value = 0;
  Time() = default;
  Time(std::int64_t v) : value(v) {}  // NOLINT: used as a number throughout
  operator std::int64_t() const { return value; }
};

using ShmString = std::basic_string<char, std::char_traits<char>, shmAallocator<char>>;

// A filesystem path whose characters live in the segment. Path operations go
// through boost::filesystem::path so every process builds the same strings.
class ShmPath {
 public:
  ShmPath() = default;
  explicit ShmPath(const char *s) : text(s ? s : "") {}
  explicit ShmPath(const boost::filesystem::path &p) : text(p.string().c_str()) {}

  bool empty() const { return text.empty(); }
  std::string string() const { return std::string(text.data(), text.size()); }
  const ShmString &native() const { return text; }
  ShmString &native() { return text; }
  boost::filesystem::path toBoost() const { return boost::filesystem::path(string()); }

  ShmPath &operator/=(const char *element) {
    assign(toBoost() / element);
    return *this;
  }
  ShmPath operator/(const char *element) const {
    ShmPath r(*this);
    r /= element;
    return r;
  }
  ShmPath parent_path() const { return ShmPath(toBoost().parent_path()); }
  // Element by element, as boost::filesystem compares paths.
  bool operator==(const ShmPath &o) const { return toBoost() == o.toBoost(); }
  bool operator!=(const ShmPath &o) const { return !(*this == o); }

  void clear() { text.clear(); }
  void assign(const boost::filesystem::path &p) {
    const std::string s = p.string();
    text.assign(s.data(), s.size());
  }

 private:
  ShmString text;
};

}  // namespace tarn
