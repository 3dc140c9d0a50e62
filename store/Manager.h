// The store: root object of the segment, holding kinds, sub-kinds, their series
// and the attachment count of all processes.
#pragma once

#include <boost/shared_ptr.hpp>
#include <map>
#include <type_traits>
#include <vector>

#include "shm/SegmentPtr.h"
#include "store/Attachments.h"
#include "store/Serie.h"
#include "store/Types.h"

namespace boost {
namespace serialization {
class access;
}
}  // namespace boost

namespace tarn {

class Manager;
using ManagerPtr = boost::shared_ptr<Manager>;

template <class K, class V>
using ShmMap = std::map<K, V, std::less<K>, shmAallocator<std::pair<const K, V>>>;
template <class T>
using ShmVector = std::vector<T, shmAallocator<T>>;

using KindIds = ShmMap<ShmString, Kind>;
using SubKindNames = ShmMap<ShmString, SubKind>;
using SubKindIds = ShmMap<Kind, SubKindNames>;
using SubKindSeries = ShmMap<SubKind, SeriePtr>;
using KindSeries = ShmMap<Kind, SeriePtr>;
using SubKindKinds = ShmMap<SubKind, Kind>;
using SerieVector = ShmVector<SeriePtr>;
using KindSubSeries = ShmMap<Kind, SerieVector>;
using TimeVector = ShmVector<Time>;
using PendingTimes = ShmMap<Kind, TimeVector>;

class Manager final : private shmObject {
 public:
  static ManagerPtr getInstance(const char *path, const Time &delta);
  static void releaseInstance(Manager *manager);

  Manager(const ShmPath &path, const Time &delta);
  ~Manager();

  Kind registerKind(const char *name, const Time &shift);
  SubKind registerSubKind(const Kind &kind, const char *name, const Time &shift);
  void setTimedValueKind(const Kind &kind, const Time &time, double value);
  void setTimedValueSubKind(const SubKind &subKind, const Time &time, double value);
  std::int32_t getTimedValuesKind(const Kind &kind, const Time &from, const Time &step,
                                  std::int32_t count, double *out);
  std::int32_t getTimedValuesSubKind(const SubKind &subKind, const Time &from, const Time &step,
                                     std::int32_t count, double *out);

  SeriePtr getKindSerie(const Kind &kind);
  SeriePtr getSubKindSerie(const SubKind &subKind);
  ShmPath seriePath(std::int32_t id) const;

  void foldPending(const Kind &kind, SeriePtr series);
  void foldRun(SerieVector &subSeries, TimeVector::iterator first, TimeVector::iterator last,
               const SeriePtr &series);
  double offsetAvg(const Time &from, const Time &to, const SeriePtr &subSerie,
                   const SeriePtr &series);

  bool load();
  bool save();

  template <class Archive>
  void serialize(Archive &ar, unsigned version);

  // Segment objects are placed and freed through shmObject's operators; the
  // base is private, so they are named here.
  using shmObject::operator new;
  using shmObject::operator delete;

  std::uint32_t users = 0;
  Kind lastKind;
  SubKind lastSubKind;
  ShmPath path;
  Time delta;
  KindIds kindIds;
  SubKindIds subKindIds;
  SubKindSeries subKindSeries;
  KindSeries kindSeries;
  SubKindKinds subKindKinds;
  KindSubSeries kindSubSeries;
  PendingTimes pendingTimes;
  // Attachments per process, so those of a process that died can be counted
  // off `users`. Not part of "manager.ser".
  Attachments attachments;

 private:
  friend class boost::serialization::access;
};

// Used in place by every process and both deliverables: no virtual table.
static_assert(!std::is_polymorphic<Manager>::value, "segment types must not be polymorphic");

}  // namespace tarn
