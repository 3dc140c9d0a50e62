// A Manager and the image of "manager.ser" (store/StoreFile.h): the one place
// the store's fields are turned into the file's and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <set>
#include <string>

#include "store/Manager.h"
#include "store/StoreFile.h"

namespace tarn {

// What "manager.ser" holds of the Manager: each map's count is its size and
// its items what it reaches, so that a damaged one shows in the bytes; each
// series is taken once however many handles share it.
StoreImage storeImage(const Manager &manager);

// The whole store, as "manager.ser" holds it. readStore fills the Manager
// field by field, each map emptied first; on StoreFileError the fields read
// whole before the fault are filled, the others keep what they held, and the
// Manager is fit only to be discarded. A file's bytes are checked whole
// before the reader returns: the layout, no bytes after the last field, and
// the relations of the maps (one series per kind or sub-kind, ids not above
// the counters, every series of the store's delta). Handles the file leaves
// empty are dropped.
void writeStore(std::ostream &os, const Manager &manager);
void readStore(std::istream &is, Manager &manager);
void readStore(const char *data, std::size_t size, Manager &manager);
// Reads a file's bytes as readStore does, but into process memory, and
// compares what they give back with the Manager (compareReadBack). Throws
// StoreFileError when readStore would refuse the bytes or they would give
// back another store. Changes nothing, in the segment or elsewhere.
void verifyStore(const char *data, std::size_t size, const Manager &manager);
// The same against the image the bytes were written from.
void verifyStore(const char *data, std::size_t size, const StoreImage &mine);
// differsFromSaved of the Manager and the bytes, for a Manager that processes
// which all went away left, sound by checkInvariants. Throws StoreFileError
// when readStore would refuse the bytes. Changes nothing.
std::string differsFromSaved(const char *data, std::size_t size, const Manager &manager);
// The ids of the series the bytes name. Throws StoreFileError when readStore
// would refuse them.
std::set<std::int32_t> savedSeriesIds(const char *data, std::size_t size);

}  // namespace tarn
