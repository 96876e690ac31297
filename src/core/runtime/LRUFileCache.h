#pragma once
// LRUFileCache: an LRU cache of files that the cache owns, keyed by K. A value is a file's path,
// its size the file's length in bytes when it was added; a file whose entry leaves the cache is
// deleted, and a look-up whose file has vanished forgets the entry. Destroying the cache deletes
// nothing: the saved entries let the next run take the files up again.

#include "platform/FileOperations.h"
#include "platform/FilePath.h"
#include "platform/Logging.h"
#include "platform/Utilities.h"
#include "runtime/LRUCache.h"

#include <cstdint>
#include <string>

namespace Velmora {

template <class K> class LRUFileCache : public LRUCacheS<K, FilePath> {
public:
    // maxSize in bytes; the cache keeps the low 32 bits of maxCount.
    LRUFileCache(uint64_t maxSize, uint64_t maxCount, const std::string& name, bool allowDuplicateValues)
        : LRUCacheS<K, FilePath>(maxSize, static_cast<uint32_t>(maxCount), name, allowDuplicateValues) {}

    // True only when the key is cached and its file still exists. The path is filled in either way.
    bool get(K key, FilePath& path) override {
        if (!LRUCacheS<K, FilePath>::get(key, path))
            return false;
        if (Platform::doesFileExist(path))
            return true;
        LOG_WARNING("Tried to get item " + Platform::pathForMessage(path) +
                    " from LRUFileCache but the file didn't exist - removing");
        // Another thread may have removed the key meanwhile; then this finds nothing.
        this->remove(key);
        return false;
    }

protected:
    // FileException "Couldn't get file size of " + path when the file cannot be measured.
    uint64_t itemSize(const FilePath& path) override { return Platform::getFileSize(path); }
    // Logs, never raises, a file that cannot be deleted.
    void itemRemoved(const FilePath& path) override { tryDeleteFile(path); }
};

} // namespace Velmora
