// Exit codes of tarnConsole. A shell sees them modulo 256: 0, 255, 254, 253, 252, 251.
#pragma once

namespace tarn {

constexpr int kExitDone = 0;
constexpr int kExitBadCommandLine = -1;
constexpr int kExitNoStore = -2;
constexpr int kExitImportRefused = -3;
// The store threw while an import ran (exhausted segment heap, a block folder
// that cannot be made, ...). Values written before the failure are kept and
// saved with the store.
constexpr int kExitImportFailed = -4;
// The store could not be saved when the program let go of it (a full disk,
// permissions): its values stay in shared memory, for the next user to take
// over and save.
constexpr int kExitNotSaved = -5;

}  // namespace tarn
