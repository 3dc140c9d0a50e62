// Exit codes of tarnConsole. A shell sees them modulo 256: 0, 255, 254, 253, 252.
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

}  // namespace tarn
