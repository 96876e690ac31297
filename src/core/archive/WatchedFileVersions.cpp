#include "archive/WatchedFileVersions.h"

#include "watch/Version.h"

namespace Velmora {

bool WatchedFileVersions::findVersion(uint32_t n, FilePath& storedFile, WatchedVersionID& id) {
    Version version;
    // The row and its local data in one statement: a decode looks up every version of its chain.
    std::string data;
    if (!file.getVersion(n, version, data))
        return false;
    storedFile = data.empty() ? FilePath() : FilePath(data);
    id = file.makeWatchedVersionID(version);
    return true;
}

} // namespace Velmora
