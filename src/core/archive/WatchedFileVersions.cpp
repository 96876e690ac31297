#include "archive/WatchedFileVersions.h"

namespace Velmora {

bool WatchedFileVersions::findVersion(uint32_t n, FilePath& storedFile, WatchedVersionID& id) {
    if (known && known->getVersionNumber() == n) {
        storedFile = knownData->empty() ? FilePath() : FilePath(*knownData);
        id = file.makeWatchedVersionID(*known);
        return true;
    }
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
