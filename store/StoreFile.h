// The store's files: "manager.ser" and the block files, their bytes and what
// they hold.
//
// Both are laid out as Boost.Serialization binary archives of library
// version 5 on a 32-bit build: a 35-byte header (size bytes 4, 4, 4, 8),
// 1-byte class versions, 4-byte collection counts and item versions, and text
// as a 32-bit length and the bytes. Existing stores hold them so, and nothing
// here goes through Boost: writeStoreImage writes that layout itself, and
// readStoreImage reads it as Boost would read a sound file of library version
// 0 to 5, checking every count, length, class id and object id against the
// file before use (Boost's own loading trusts them and faults on damaged ones).
//
// "manager.ser" goes through a StoreImage in process memory: the writer
// writes one, the reader gives one back, and a save's read-back or a
// takeover's comparison with the saved file compares two.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store/Types.h"

namespace tarn {

constexpr std::size_t kArchiveHeaderSize = 35;
constexpr unsigned kArchiveLibraryVersion = 5;

// A store file that cannot be read whole: a refused header, a version newer
// than known, cut short, damaged, or followed by bytes of no field. what() is
// a short reason, such as "cut short" or "unsupported archive version 6".
class StoreFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The header every file of the store starts with.
std::array<char, kArchiveHeaderSize> archiveHeader();
// Checks the header at the start of a file's bytes; gives the library version
// the file was written with. Throws StoreFileError for an empty or shorter
// file, a signature other than "serialization::archive", a version above 5,
// size bytes other than 4, 4, 4, 8 or a byte-order word other than 1.
unsigned checkArchiveHeader(const char *data, std::size_t size);

// A block file: the header, class information of the slot vector (tracking
// level 0, class version 0), the count of values, item version 0, then the
// values as doubles.
constexpr std::size_t kBlockPrefixSize = kArchiveHeaderSize + 10;
// What precedes a block's values, as written.
std::array<char, kBlockPrefixSize> blockFilePrefix(std::uint32_t count);
// Where the values of the block file starting with head[0, size) start, and
// the count it says it holds; false for a header that is refused or cut short.
bool readBlockFilePrefix(const char *head, std::size_t size, std::size_t &valuesAt,
                         std::uint32_t &count);

// What "manager.ser" holds, field by field in the order of the file. Series
// are held once each, in the order the file first names them (their object
// ids), and named by handles: an index into `series`, or kNoSerie.
struct StoreImage {
  using Handle = std::int32_t;
  static constexpr Handle kNoSerie = -1;

  struct Serie {
    std::string path;
    Time delta, shift, firstBlock;
  };
  // A collection as written: its count, which a damaged one made from the
  // segment may say otherwise than its items, and the items. Read ones agree.
  template <class T>
  struct List {
    std::size_t count = 0;
    std::vector<T> items;
    void add(T item) {
      items.push_back(std::move(item));
      count = items.size();
    }
  };
  using Names = List<std::pair<std::string, Kind>>;
  using SubKindNames = List<std::pair<std::string, SubKind>>;

  Kind lastKind;
  SubKind lastSubKind;
  std::string path;
  Time delta;
  Names kindIds;
  List<std::pair<Kind, SubKindNames>> subKindIds;
  List<std::pair<SubKind, Handle>> subKindSeries;
  List<std::pair<Kind, Handle>> kindSeries;
  List<std::pair<SubKind, Kind>> subKindKinds;
  List<std::pair<Kind, List<Handle>>> kindSubSeries;
  List<std::pair<Kind, List<Time>>> pendingTimes;
  std::vector<Serie> series;

  // The fields above, lastKind to pendingTimes, that a reader filled whole.
  static constexpr int kFields = 11;
  int fieldsRead = 0;
};

// The bytes of "manager.ser" for an image. Text is written up to its first
// NUL. Throws std::length_error for a count or text beyond 32 bits.
std::string writeStoreImage(const StoreImage &image);
// The image "manager.ser" holds. Throws StoreFileError for bytes the layout
// refuses, for bytes after the last field, and for maps whose relations no
// store has (one series filed twice, a sub-kind's series under another kind);
// also for ids out of their ranges or above the counters, and for a series of
// another delta than the store's. Handles the file leaves empty are left out.
// On StoreFileError, `image` holds the fields read whole before the fault
// (fieldsRead).
void readStoreImage(const char *data, std::size_t size, StoreImage &image);

// Throws StoreFileError, naming what differs, unless `saved` (read from the
// bytes written for `mine`) gives back `mine`: the counters, the path, every
// map item by item, every series and which handles share one. Empty handles
// of `mine`, never read back, are passed over.
void compareReadBack(const StoreImage &mine, const StoreImage &saved);
// What a store left by processes that all went away (`mine`) has otherwise
// than the file it saved before (`saved`): every registration of the file
// (names and their ids, each sub-kind's kind, each series' delta and shift),
// which nothing changes once made, must be its own too; it may hold more.
// Empty when it agrees.
std::string differsFromSaved(const StoreImage &mine, const StoreImage &saved);

}  // namespace tarn
