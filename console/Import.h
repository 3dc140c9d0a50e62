// The --import command: CSV price files into the store, the CLOSE of each line
// written to the sub-kind --subKindName of the line's ticker.
#pragma once

#include <boost/program_options/variables_map.hpp>
#include <cstdint>
#include <istream>
#include <string>

#include "store/Manager.h"

namespace tarn {

// Imports every --import file in turn under one hold of the store mutex.
// Returns kExitDone, or kExitImportRefused for a format other than "csv" or a
// file that cannot be opened (files before it stay imported). Exceptions of
// the store pass on, with the mutex released.
int runImport(const boost::program_options::variables_map &options, ManagerPtr manager);

// Imports one opened file; the caller holds the store mutex.
void importCsv(ManagerPtr manager, std::istream &in, std::string subKindName, std::int64_t shift);

}  // namespace tarn
