/*
 * Answers lookups from two bounded caches and falls back to the database; a version is found
 * through its run's watched file, so versions of one run share that file's cache entry.
 */
#include "watch/WatchedFileVersionCache.h"

#include "watch/WatchedFiles.h"

namespace Velmora {

WatchedFileVersionCache::WatchedFileVersionCache(uint32_t maxCount)
    : versionCache(maxCount, true), fileCache(maxCount, true) {}

bool WatchedFileVersionCache::getVersion(const WatchedVersionID& id, Version& version) {
    if (versionCache.get(id, version))
        return true;
    WatchedFile file;
    if (!getWatchedFile(id.run, file))
        return false;
    // A local takes the result, so cache and caller receive it only after success.
    Version found;
    if (!file.getVersion(id.version, found))
        return false;
    versionCache.add(id, found);
    version = found;
    return true;
}

bool WatchedFileVersionCache::getWatchedFile(const WatchedFileRun& run, WatchedFile& file) {
    if (fileCache.get(run, file))
        return true;
    WatchedFile found;
    if (!WatchedFiles::getWatchedFileForRun(run, found, DBCV_COLUMNS | DBCV_VERSIONS))
        return false;
    fileCache.add(run, found);
    file = found;
    return true;
}

} // namespace Velmora
