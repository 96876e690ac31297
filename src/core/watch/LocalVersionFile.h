#pragma once
// Where the local archive keeps a version's stored file (the version's FILEDATA).

#include "platform/FilePath.h"

#include <cstdint>

namespace Velmora {

class WatchedFile;

// InvalidArgException "Couldn't get version " + index + " of wf " + the run when the watched file
// has no such version; Exception "Caught trying to access file with no local cache" when the
// version has no local copy.
FilePath getLocalVersionFile(const WatchedFile& file, uint32_t version);

} // namespace Velmora
