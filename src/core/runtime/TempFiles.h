#pragma once
// Paths of temporary files. The temporary folder (TEMP_DIR) is emptied at start-up and shutdown,
// so a file left behind by a failure does not outlive the run.

#include "platform/FilePath.h"

namespace Velmora {

// A fresh path in the temporary folder: TEMP_DIR / the decimal value of a process-wide counter
// that starts at 0 in every run. Creates no file. Safe from any thread.
FilePath getTempFilePath();

} // namespace Velmora
