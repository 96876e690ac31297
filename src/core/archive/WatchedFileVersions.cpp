#include "archive/WatchedFileVersions.h"

#include "watch/Version.h"

namespace Velmora {

bool WatchedFileVersions::findVersion(uint32_t n, FilePath& storedFile, WatchedVersionID& id) {
    Version version;
    if (!file.getVersion(n, version))
        return false;
    storedFile = version.getFileData();
    id = file.makeWatchedVersionID(version);
    return true;
}

} // namespace Velmora
