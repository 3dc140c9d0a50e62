// A separate process for the store tests: reads one command per line on
// standard input, answers one line on standard output. Values travel as
// hexadecimal floats so they come back bit for bit.
//
//   attach <path|-> <delta>       getInstance; "-" is a null path
//   release                       drops the newest ManagerPtr
//   users                         the Manager's attachment count
//   kind <name> <shift>           registerKind
//   sub <kind> <name> <shift>     registerSubKind
//   setk|sets <id> <time> <value> setTimedValueKind / setTimedValueSubKind
//   fill <sub> <from> <count> <first> <step>
//                                 count sub-kind writes at consecutive slots,
//                                 values first, first + step, ...
//   getk|gets <id> <from> <step> <count>
//   attempt <path> <n>            getInstance with its n-th process allocation
//                                 failing: "ok <reached> <succeeded>
//                                 <a Manager published> <users after>"
//   context                       whether the process has a segment context
//   nosync                        store files are not synced
//   clock <seconds>               checkpoints go by this clock from now on
//   die <step> <name> <byte>      ends the process (exit 3) at that step of
//                                 writing the store file whose path ends in
//                                 name: write (at byte), sync, rename, renamed
//   full <name>                   writes of that file fail with ENOSPC
//   invariants                    Manager::checkInvariants
//   heap                          ShmHeap::checkInvariants
//   killword <n>                  the process kills itself at the n-th heap
//                                 word an operation changes from now on
//   words                         heap words changed so far
//   damage                        leaves the store as a process that died
//                                 inside a change past mending would: the
//                                 change mark set, a kind's list of sub-kind
//                                 series longer than its buffer
//   damageheap                    leaves the store as a process that died
//                                 inside a change with the heap's free
//                                 bytes off by 8 (the Manager sound)
//   layout <file>                 writes one line "<offset> <bytes> <what>"
//                                 to the file for every part of the store in
//                                 the segment: fields of the Manager, series,
//                                 blocks and count blocks; nodes; texts;
//                                 buffers
//   stderr <file>                 standard error goes to that file from now on
//   confine <folder>              every store file write outside the folder
//                                 fails (EPERM) and is named on standard error
//                                 as "write outside the store folder: <path>"
//   exit
//
// Answers: "ok ...", or "error <text>".

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "shm/SegmentLayout.h"
#include "shm/ShmContext.h"
#include "shm/ShmHeap.h"
#include "store/Manager.h"

namespace {

// Process allocations, with one of them made to fail on request.
long g_failCountdown = 0;  // 0: nothing armed
bool g_failed = false;

void *allocate(std::size_t n) {
  if (g_failCountdown > 0 && --g_failCountdown == 0) {
    g_failed = true;
    throw std::bad_alloc();
  }
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void *operator new(std::size_t n) {
  return allocate(n);
}
void *operator new[](std::size_t n) {
  return allocate(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}

namespace {

std::vector<tarn::ManagerPtr> g_held;

std::int64_t g_clock = 0;
std::int64_t fakeClock() {
  return g_clock;
}

std::string g_faultName;
FileStep g_faultStep = FileStep::kWrite;
unsigned long long g_faultByte = 0;
bool g_faultFull = false;
boost::filesystem::path g_confine;

bool endsWith(const std::string &s, const std::string &end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Element by element, after "." and ".." are resolved: a path a damaged
// segment spells may climb out of the folder it starts in.
bool below(const boost::filesystem::path &path, const boost::filesystem::path &folder) {
  const auto p = boost::filesystem::absolute(path).lexically_normal();
  const auto f = boost::filesystem::absolute(folder).lexically_normal();
  auto at = p.begin();
  for (const auto &element : f) {
    if (element.empty() || element == ".") continue;
    if (at == p.end() || *at != element) return false;
    ++at;
  }
  return true;
}

int fileFault(FileStep step, const char *path, unsigned long long offset, unsigned long *length) {
  if (!g_confine.empty() && !below(path, g_confine)) {
    if (step == FileStep::kWrite) {
      std::fprintf(stderr, "write outside the store folder: %s\n", path);
      std::fflush(stderr);
    }
    return EPERM;
  }
  if (g_faultName.empty() || !endsWith(path, g_faultName)) return 0;
  if (g_faultFull) return step == FileStep::kWrite ? ENOSPC : 0;
  if (step != g_faultStep) return 0;
  if (step == FileStep::kWrite) {
    if (g_faultByte > offset + *length) return 0;
    if (g_faultByte > offset) {
      *length = static_cast<unsigned long>(g_faultByte - offset);  // the bytes before the cut
      return 0;
    }
  }
  std::fflush(stdout);
  ::_exit(3);
}

tarn::Manager &current() {
  if (g_held.empty()) throw std::runtime_error("not attached");
  return *g_held.back();
}

std::uint32_t usersOf(tarn::Manager &manager) {
  ShmLock lock;
  return manager.users;
}

std::string hex(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

// getInstance with the n-th process allocation failing. Answers whether that
// allocation was reached, and the attachment count a further getInstance
// then finds (the attempt's own attachment released again first).
std::string attempt(const std::string &path, long n) {
  tarn::ManagerPtr attached;
  g_failed = false;
  g_failCountdown = n;
  std::string error;
  try {
    attached = tarn::Manager::getInstance(path.c_str(), 60);
  } catch (const std::exception &e) {
    error = e.what();
  }
  g_failCountdown = 0;
  if (!error.empty() && !g_failed) return "error getInstance failed by itself: " + error;
  const bool succeeded = attached != nullptr;
  bool published = false;
  if (g_shmContext != nullptr) {
    ShmLock lock;
    published = ShmContext::rootObject() != nullptr;
  }
  attached.reset();
  tarn::ManagerPtr check = tarn::Manager::getInstance(path.c_str(), 60);
  return std::string("ok ") + (g_failed ? "1 " : "0 ") + (succeeded ? "1 " : "0 ") +
         (published ? "1 " : "0 ") + std::to_string(usersOf(*check));
}

// The store's parts in the segment, by offset, for tests that change chosen
// bytes of a segment left over.
class Layout {
 public:
  std::string text() const {
    std::string out;
    for (const auto &part : parts_) out += part + "\n";
    return out;
  }

  void add(const std::string &what, const void *p, std::size_t bytes) {
    const auto at = reinterpret_cast<std::uintptr_t>(p) - kSegmentBase;
    parts_.insert(std::to_string(at) + " " + std::to_string(bytes) + " " + what);
  }

  void text(const std::string &what, const tarn::ShmString &s) {
    const auto at = reinterpret_cast<std::uintptr_t>(s.data());
    const auto self = reinterpret_cast<std::uintptr_t>(&s);
    if (at < self || at >= self + sizeof s) add(what + " text", s.data(), s.capacity() + 1);
  }

  template <class Map, class Name>
  void tree(const std::string &what, const Map &map, Name name) {
    using Node = std::_Rb_tree_node<typename Map::value_type>;
    for (auto it = map.begin(); it != map.end(); ++it)
      add(what + " node " + name(*it), it._M_node, sizeof(Node));
  }

  template <class T>
  void shared(const std::string &what, const tarn::shmSharedPtr<T> &p) {
    const void *words[2];
    std::memcpy(words, static_cast<const void *>(&p), sizeof words);
    add(what + " count", words[1], sizeof(tarn::shmCountBlock<T>));
  }

  void serie(const std::string &what, const tarn::Serie &s) {
    add(what + " path", &s.path, sizeof s.path);
    text(what + " path", s.path.native());
    add(what + " delta", &s.delta, sizeof s.delta);
    add(what + " shift", &s.shift, sizeof s.shift);
    add(what + " span", &s.span, sizeof s.span);
    add(what + " firstBlock", &s.firstBlock, sizeof s.firstBlock);
    add(what + " blocks", &s.blocks, sizeof s.blocks);
    add(what + " recentBlocks", &s.recentBlocks, sizeof s.recentBlocks);
    add(what + " lastBlock", &s.lastBlock, sizeof s.lastBlock);
    add(what + " lastStart", &s.lastStart, sizeof s.lastStart);
    add(what + " lastUse", &s.lastUse, sizeof s.lastUse);
    tree(what + " blocks", s.blocks, [](const auto &e) { return std::to_string(e.first.value); });
    using ListNode = std::_List_node<tarn::Time>;
    for (auto it = s.recentBlocks.begin(); it != s.recentBlocks.end(); ++it)
      add(what + " recent node " + std::to_string(it->value), it._M_node, sizeof(ListNode));
    for (const auto &held : s.blocks) {
      const std::string block = what + " block " + std::to_string(held.first.value);
      const tarn::SerieBlock &b = *held.second;
      add(block, &b, sizeof b);
      shared(block, held.second);
      add(block + " fileName", &b.fileName, sizeof b.fileName);
      text(block + " fileName", b.fileName.native());
      add(block + " values", &b.values, sizeof b.values);
      add(block + " changed", &b.changed, sizeof b.changed);
    }
  }

 private:
  std::set<std::string> parts_;
};

std::string layout(const tarn::Manager &m) {
  Layout l;
  l.add("manager", &m, sizeof m);
  const auto id = [](const auto &e) { return std::to_string(e.first.id); };
#define TARN_FIELD(f) l.add("manager " #f, &m.f, sizeof m.f)
  TARN_FIELD(stamp);
  TARN_FIELD(users);
  TARN_FIELD(changing);
  TARN_FIELD(useClock);
  TARN_FIELD(checkpointDue);
  TARN_FIELD(checkpointCursor);
  TARN_FIELD(lastKind);
  TARN_FIELD(lastSubKind);
  TARN_FIELD(path);
  TARN_FIELD(delta);
  TARN_FIELD(kindIds);
  TARN_FIELD(subKindIds);
  TARN_FIELD(subKindSeries);
  TARN_FIELD(kindSeries);
  TARN_FIELD(subKindKinds);
  TARN_FIELD(kindSubSeries);
  TARN_FIELD(pendingTimes);
  TARN_FIELD(attachments);
#undef TARN_FIELD
  l.text("manager path", m.path.native());
  l.tree("kindIds", m.kindIds, [](const auto &e) { return std::string(e.first.c_str()); });
  for (const auto &e : m.kindIds) l.text("kindIds key " + std::to_string(e.second.id), e.first);
  l.tree("subKindIds", m.subKindIds, id);
  for (const auto &e : m.subKindIds) {
    l.tree("subKindIds " + id(e), e.second,
           [](const auto &n) { return std::string(n.first.c_str()); });
    for (const auto &n : e.second) l.text("subKindIds key " + std::to_string(n.second.id), n.first);
  }
  l.tree("subKindSeries", m.subKindSeries, id);
  l.tree("kindSeries", m.kindSeries, id);
  l.tree("subKindKinds", m.subKindKinds, id);
  l.tree("kindSubSeries", m.kindSubSeries, id);
  for (const auto &e : m.kindSubSeries)
    if (e.second.capacity() != 0)
      l.add("kindSubSeries buffer " + id(e), e.second.data(),
            e.second.capacity() * sizeof(tarn::SeriePtr));
  l.tree("pendingTimes", m.pendingTimes, id);
  for (const auto &e : m.pendingTimes)
    if (e.second.capacity() != 0)
      l.add("pendingTimes buffer " + id(e), e.second.data(),
            e.second.capacity() * sizeof(tarn::Time));
  // By their order: process ids differ from run to run.
  int attachment = 0;
  l.tree("attachments", m.attachments, [&](const auto &) { return std::to_string(attachment++); });
  const auto series = [&](const auto &map) {
    for (const auto &e : map) {
      const std::string what = "serie " + id(e);
      l.add(what, e.second.get(), sizeof(tarn::Serie));
      l.shared(what, e.second);
      l.serie(what, *e.second);
    }
  };
  series(m.kindSeries);
  series(m.subKindSeries);
  return l.text();
}

std::string run(const std::string &line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "attach") {
    std::string path;
    long long delta;
    in >> path >> delta;
    g_held.push_back(tarn::Manager::getInstance(path == "-" ? nullptr : path.c_str(), delta));
    return "ok";
  }
  if (command == "release") {
    if (g_held.empty()) throw std::runtime_error("not attached");
    g_held.pop_back();
    return "ok";
  }
  if (command == "users") return "ok " + std::to_string(usersOf(current()));
  if (command == "kind") {
    std::string name;
    long long shift;
    in >> name >> shift;
    return "ok " + std::to_string(current().registerKind(name.c_str(), shift).id);
  }
  if (command == "sub") {
    int kind;
    std::string name;
    long long shift;
    in >> kind >> name >> shift;
    return "ok " +
           std::to_string(current().registerSubKind(tarn::Kind(kind), name.c_str(), shift).id);
  }
  if (command == "setk" || command == "sets") {
    int id;
    long long time;
    std::string value;
    in >> id >> time >> value;
    const double v = std::strtod(value.c_str(), nullptr);
    if (command == "setk") {
      current().setTimedValueKind(tarn::Kind(id), time, v);
    } else {
      current().setTimedValueSubKind(tarn::SubKind(id), time, v);
    }
    return "ok";
  }
  if (command == "fill") {
    int id;
    long long from, count;
    double first, step;
    in >> id >> from >> count >> first >> step;
    tarn::Manager &manager = current();
    for (long long i = 0; i < count; ++i) {
      manager.setTimedValueSubKind(tarn::SubKind(id), from + i * manager.delta.value,
                                   first + static_cast<double>(i) * step);
    }
    return "ok";
  }
  if (command == "getk" || command == "gets") {
    int id;
    long long from, step;
    int count;
    in >> id >> from >> step >> count;
    std::vector<double> values(count > 0 ? count : 0);
    const int n =
        command == "getk"
            ? current().getTimedValuesKind(tarn::Kind(id), from, step, count, values.data())
            : current().getTimedValuesSubKind(tarn::SubKind(id), from, step, count, values.data());
    std::string reply = "ok";
    for (int i = 0; i < n; ++i) reply += " " + hex(values[i]);
    return reply;
  }
  if (command == "attempt") {
    std::string path;
    long n;
    in >> path >> n;
    return attempt(path, n);
  }
  if (command == "context") return g_shmContext ? "ok 1" : "ok 0";
  if (command == "nosync") {
    setFileSyncForTesting(false);
    return "ok";
  }
  if (command == "clock") {
    long long seconds;
    in >> seconds;
    g_clock = seconds;
    tarn::Manager::setCheckpointClockForTesting(&fakeClock);
    return "ok";
  }
  if (command == "die" || command == "full") {
    std::string step;
    if (command == "die") in >> step;
    in >> g_faultName;
    g_faultFull = command == "full";
    g_faultStep = step == "sync"      ? FileStep::kSync
                  : step == "rename"  ? FileStep::kRename
                  : step == "renamed" ? FileStep::kRenamed
                                      : FileStep::kWrite;
    if (step == "write") in >> g_faultByte;
    setFileFaultForTesting(&fileFault);
    return "ok";
  }
  if (command == "confine") {
    std::string folder;
    in >> folder;
    g_confine = folder;
    setFileFaultForTesting(&fileFault);
    return "ok";
  }
  if (command == "stderr") {
    std::string file;
    in >> file;
    if (!std::freopen(file.c_str(), "w", stderr)) throw std::runtime_error("cannot open " + file);
    return "ok";
  }
  if (command == "invariants") {
    ShmLock lock;
    const std::string why = current().checkInvariants();
    return why.empty() ? "ok" : "error " + why;
  }
  if (command == "heap") {
    ShmLock lock;
    const std::string why = g_shmContext->getHeap()->checkInvariants();
    return why.empty() ? "ok" : "error " + why;
  }
  if (command == "killword") {
    unsigned long long n;
    in >> n;
    ShmHeap::setKillAtWordForTesting(n);
    return "ok";
  }
  if (command == "damage") {
    ShmLock lock;
    tarn::Manager &manager = current();
    if (manager.kindSubSeries.empty()) throw std::runtime_error("no sub-kinds to damage");
    auto &listed = manager.kindSubSeries.begin()->second;
    // libstdc++'s vector: start, finish, end of storage.
    auto **words = reinterpret_cast<tarn::SeriePtr **>(&listed);
    words[1] = words[2] + 1;
    manager.changing = 1;
    return "ok";
  }
  if (command == "damageheap") {
    ShmLock lock;
    tarn::Manager &manager = current();
    g_shmContext->getHeap()->getHeader()->freeBytes += 8;
    manager.changing = 1;
    return "ok";
  }
  if (command == "layout") {
    std::string file;
    in >> file;
    ShmLock lock;
    FILE *out = std::fopen(file.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("cannot open " + file);
    std::fputs(layout(current()).c_str(), out);
    std::fclose(out);
    return "ok";
  }
  if (command == "words") return "ok " + std::to_string(ShmHeap::wordsRecordedForTesting());
  throw std::runtime_error("unknown command " + command);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "exit") break;
    std::string reply;
    try {
      reply = run(line);
    } catch (const std::exception &e) {
      reply = std::string("error ") + e.what();
    }
    std::cout << reply << std::endl;
  }
  g_held.clear();
  return 0;
}
