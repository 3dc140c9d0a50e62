// Recovery: what becomes of a store that a process left behind, as functions
// over a Manager. Everything here reads a segment that nobody vouches for:
// no pointer is followed before the bytes it leads to are found inside the
// segment (store/SegmentWalk.h), and maps are walked by one tree walk shared
// by the checker and the mender.
//
// The judgements:
// - A store whose `changing` mark a dead process left set, or whose heap
//   record was not applied (judgeDeadChange, at the start of every
//   operation): mended when the heap is sound and the mend leaves the
//   invariants holding, retired otherwise.
// - A Manager that processes which all went away left at the segment's root
//   (judgeLeftOver, when a context opens): taken over when it checks out and
//   agrees with the store's file, dropped otherwise.
//
// The repairs the code makes:
// - repair: entries of a registration that never finished (ids past
//   lastKind or lastSubKind, or not ids at all) are erased, and the series
//   such a registration appended to its kind's sub-kind series are dropped;
// - repair: `users` is counted again from the attachments;
// - repair: a series' recent list is relinked from its forward links and made
//   to name exactly its held blocks; a block past the held number that was
//   written but not let go of is let go of; a last used block that is not
//   held is forgotten;
// - repair: the order of use is made again from when each series was last
//   used;
// - judgeLeftOver: a Manager taken over has every held block marked changed,
//   and every attachment counted off (nobody holds a left-over segment);
// - retirement: the blocks of every series the checker vouches for are
//   written (writeSoundBlocks), and its registrations saved when the whole
//   Manager checks out; a retirement whose retirer died is finished by the
//   next attach.
// Maps and lists are never rebuilt from what a walk reaches: every change of
// one is undone whole when its process dies in it (store/StoreChange.h).
#pragma once

#include <cstddef>
#include <string>

class ShmHeap;

namespace tarn {

class Manager;
class StorePlace;

// Judges the change a process that died left half done, before anyone goes
// on: a sound or mended store goes on, any other is retired. Throws
// StoreRetired for a retired store. Store mutex held.
void judgeDeadChange(Manager &manager, const StorePlace &place);

// Whether a Manager that processes which all went away left at root may be
// taken over for the store of place: empty when so, else why not. Besides
// the invariants, the registrations the store's file saved last must be its
// own. Taken over, every block it holds counts as changed, and every
// attachment as gone.
std::string judgeLeftOver(const void *root, const ShmHeap &heap, const StorePlace &place);

// Mends what a process that died inside a change (`changing` set) may have
// left half done and the pointer-checked walk can prove (the repairs listed
// above); then checkInvariants() decides. Heap sound, store mutex held.
// Returns what it mended, empty when nothing.
std::string repair(Manager &manager);

// Writes the changed blocks of every series that the checks can vouch for,
// whatever the rest of the Manager holds, into the folder of place; errors
// are reported, not thrown.
void writeSoundBlocks(Manager &manager, const StorePlace &place);

// Whether the order of use (Manager::mostRecentUse) is sound: invariant 8.
bool useOrderSound(const Manager &manager);

// Series folders of the store folder that its "manager.ser" does not name:
// the next load sets them aside.
std::size_t unsavedSeriesFolders(const std::string &folder);

}  // namespace tarn
