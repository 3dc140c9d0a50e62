// tarnConsole: obtains and probes a store, answers a ping, imports price files.
// Every message goes to standard output; exit codes are in ExitCodes.h.
#include <boost/program_options.hpp>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "console/ExitCodes.h"
#include "console/Import.h"
#include "shm/ShmContext.h"
#include "store/Manager.h"

namespace po = boost::program_options;

namespace tarn {

// Thrown by probeInstance when the store works. Deliberately not a
// std::exception, so no ordinary failure handler can mistake it for one.
class ManagerOkException {};

}  // namespace tarn

namespace {

// Proves that this process can lock the store and use its segment heap. Never
// returns normally.
[[noreturn]] void probeInstance() {
  ShmLock lock;
  // An exhausted heap gives null, which the free ignores: the probe is about
  // reaching the heap, not about room in it.
  void *probe = ShmContext::allocate(1);
  ShmContext::deallocate(probe);
  throw tarn::ManagerOkException();
}

int exportSeries(tarn::ManagerPtr) {
  std::cout << "export not implemented yet" << std::endl;
  return tarn::kExitDone;
}

int runConsole(int argc, char *argv[]) {
  // clang-format off
  po::options_description common("common options");
  common.add_options()
      ("help", "produce help message");

  po::options_description instance("instance options");
  instance.add_options()
      ("path,p", po::value<std::string>()->default_value("c:\\temp\\tarn"),
       "path where tarn store series")
      ("delta,d", po::value<std::int64_t>()->default_value(60), "time delta value")
      ("ping", "probe obtain instance and exit");

  po::options_description import("import options");
  import.add_options()
      ("import,i", po::value<std::vector<std::string>>()->multitoken(), "source file to import")
      ("format,f", po::value<std::string>()->default_value("csv"),
       "source file format one of [csv, prn]")
      ("subKindName,n", po::value<std::string>()->default_value("test"), "sub kind name");

  po::options_description exportOptions("export options");
  exportOptions.add_options()
      ("export,e", po::value<std::string>(), "destination file to export");
  // clang-format on

  po::options_description all("tarn console import/export helper");
  all.add(common).add(instance).add(import).add(exportOptions);

  po::variables_map options;
  try {
    po::store(po::parse_command_line(argc, argv, all), options);
  } catch (const po::validation_error &e) {
    // "0.5" is no delta either, and nothing else would say why.
    std::cout << e.what()
              << (e.get_option_name() == "--delta" ? ": delta is a whole number of seconds" : "")
              << std::endl;
    return tarn::kExitBadCommandLine;
  } catch (const std::exception &e) {
    std::cout << e.what() << std::endl;
    return tarn::kExitBadCommandLine;
  } catch (...) {
    std::cout << "unknown exception" << std::endl;
    return tarn::kExitBadCommandLine;
  }
  po::notify(options);

  if (options.count("help")) {
    std::cout << all << "\n";
    return tarn::kExitDone;
  }
  if (!options.count("path")) {
    std::cout << "instance path must be setted.\n";
    return tarn::kExitBadCommandLine;
  }

  const std::string path = options["path"].as<std::string>();
  const std::int64_t delta = options["delta"].as<std::int64_t>();

  tarn::ManagerPtr manager;
  try {
    manager = tarn::Manager::getInstance(path.c_str(), tarn::Time(delta));
    probeInstance();
  } catch (const tarn::ManagerOkException &) {
    std::cout << "instance obtained for " << path << ", " << delta << std::endl;
  } catch (const std::exception &e) {
    std::cout << "exception during get instance: " << e.what() << std::endl;
    return tarn::kExitNoStore;
  } catch (...) {
    std::cout << "unknown exception during get instance, "
              << "failed to obtain instance for " << path << ", " << delta << std::endl;
    return tarn::kExitNoStore;
  }

  if (options.count("ping")) {
    std::cout << "ping ok" << std::endl;
    return tarn::kExitDone;
  }

  if (options.count("import")) {
    int result;
    try {
      result = tarn::runImport(options, manager);
    } catch (const std::exception &e) {
      // The mutex is already released; dropping `manager` on return saves
      // every value written before the failure.
      std::cout << "exception during import: " << e.what() << std::endl;
      return tarn::kExitImportFailed;
    } catch (...) {
      std::cout << "unknown exception during import" << std::endl;
      return tarn::kExitImportFailed;
    }
    if (result != tarn::kExitDone) return result;
  }

  if (options.count("export")) exportSeries(manager);
  return tarn::kExitDone;
}

}  // namespace

int main(int argc, char *argv[]) {
  int code = runConsole(argc, argv);
  // The store was let go of when runConsole returned; its last release saves.
  const std::string error = tarn::Manager::takeReleaseError();
  if (!error.empty()) {
    std::cout << "store not saved: " << error << std::endl;
    code = tarn::kExitNotSaved;
  }
  return code;
}
