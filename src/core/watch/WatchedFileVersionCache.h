#pragma once
// WatchedFileVersionCache: two in-memory LRU caches in front of the database for passes that ask
// again and again for the Version of a WatchedVersionID and the WatchedFile of a WatchedFileRun.
// A hit costs no query and makes the entry the most recent; a miss asks the database and, when
// something was found, keeps it. Misses are not remembered, and entries are never refreshed: the
// cache answers with what it found first until the entry is evicted or the object is destroyed.
//
// Each user holds its own object, mostly as a local of one thread. The two caches have separate
// locks; a shared object whose threads miss the same key at once both query the database, and the
// later add raises InvalidArgException "Cannot add item as it is already added to cache".

#include "runtime/LRUCache.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFileRun.h"
#include "watch/WatchedVersionID.h"

#include <cstdint>

namespace Velmora {

class WatchedFileVersionCache {
public:
    // Every user passes this limit.
    static constexpr uint32_t DEFAULT_MAX_COUNT = 50000;

    explicit WatchedFileVersionCache(uint32_t maxCount);

    bool getVersion(const WatchedVersionID& id, Version& version);
    bool getWatchedFile(const WatchedFileRun& run, WatchedFile& file);

    size_t getVersionCount() const { return versionCache.getCount(); }
    size_t getWatchedFileCount() const { return fileCache.getCount(); }

private:
    SimpleLRUCache<WatchedVersionID, Version> versionCache;
    SimpleLRUCache<WatchedFileRun, WatchedFile> fileCache;
};

} // namespace Velmora
