/*
 * Couples a least-recently-used file cache with a count of readers per path. Plain files enter
 * through _add; an entry that leaves reaches fileLeft through itemRemoved, which deletes the file
 * or, while readers remain, parks its path in leftWhilePinned for the last unpin. Where both locks
 * are needed, the cache's is taken before pinMutex, and pinMutex is released before a file is
 * deleted.
 */
#include "archive/DecompressionCache.h"

#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Utilities.h"
#include "streams/TempFiles.h"

namespace Velmora {

namespace {

constexpr int64_t MS_PER_DAY = 86400000;

// Widened to 64 bits before multiplying: 5000 MB gives 5242880000 bytes, more than 32 bits hold.
uint64_t cacheByteLimit() {
    return static_cast<uint64_t>(static_cast<int64_t>(DECOMPRESSION_CACHE_SIZE_MB)) * 1024 * 1024;
}

} // namespace

// The source is emptied so that one pin is counted down once, not by both objects.
DecompressionCache::Pin::Pin(Pin&& other) noexcept : cache(other.cache), file(std::move(other.file)) {
    other.cache = nullptr;
    other.file.clear();
}

DecompressionCache::Pin& DecompressionCache::Pin::operator=(Pin&& other) noexcept {
    // Without this test, self-assignment would release the very pin it should keep.
    if (this != &other) {
        release();
        cache = other.cache;
        file = std::move(other.file);
        other.cache = nullptr;
        other.file.clear();
    }
    return *this;
}

DecompressionCache::Pin::~Pin() {
    release();
}

void DecompressionCache::Pin::release() {
    if (cache)
        cache->unpin(file);
    cache = nullptr;
    file.clear();
}

DecompressionCache::Files::Files(DecompressionCache& owner)
    : LRUFileCache<WatchedVersionID>(cacheByteLimit(), static_cast<uint64_t>(DECOMPRESSION_CACHE_MAX_COUNT),
                                     "DecompressionCache", false),
      owner(owner) {}

// unlockedItems takes no lock itself, hence the one here. The copied paths are not pinned, so a
// file may be gone by the time a caller opens it.
std::map<WatchedVersionID, FilePath> DecompressionCache::Files::snapshot() const {
    FunctionMutexLock lock(mutex());
    std::map<WatchedVersionID, FilePath> copy;
    for (const auto& [key, entry] : this->entries.unlockedItems())
        copy.emplace(key, entry.item);
    return copy;
}

// files is the first member: the pin tables do not exist yet while it is built and are gone before
// it is destroyed, so neither step may reach fileLeft.
DecompressionCache::DecompressionCache() : files(*this) {}

DecompressionCache::~DecompressionCache() = default;

void DecompressionCache::serialise(xmlw::XmlStream& x) const {
    files.serialise(x);
}

bool DecompressionCache::deSerialise(XmlReader* reader) {
    return files.deSerialise(reader);
}

bool DecompressionCache::get(WatchedVersionID id, FilePath& path) {
    return files.get(std::move(id), path);
}

DecompressionCache::Pin DecompressionCache::getPinned(const WatchedVersionID& id) {
    // The cache's lock keeps the entry from leaving between the look-up and the pin.
    FunctionMutexLock lock(files.mutex());
    FilePath path;
    if (!files.get(id, path))
        return Pin();
    pin(path);
    return Pin(this, path);
}

FilePath DecompressionCache::add(WatchedVersionID id, const FilePath& plainFile) {
    FunctionMutexLock lock(files.mutex());
    return _add(id, plainFile);
}

DecompressionCache::Pin DecompressionCache::addPinned(const WatchedVersionID& id, const FilePath& plainFile) {
    FunctionMutexLock lock(files.mutex());
    FilePath path = _add(id, plainFile);
    pin(path);
    return Pin(this, path);
}

// The caller holds the cache's lock. Earlier versions go before the move, so they stay gone even
// if a later step throws.
FilePath DecompressionCache::_add(const WatchedVersionID& id, const FilePath& plainFile) {
    if (id.version > 0)
        _removeEarlierVersions(id);
    FilePath newPath = getUniqueArchiveFilePath(DECOMP_CACHE);
    Platform::moveFile(plainFile, newPath, false);
    try {
        files.add(id, newPath);
    } catch (...) {
        // A decoded file that the cache does not track would be plain content left behind.
        tryDeleteFile(newPath);
        throw;
    }
    return newPath;
}

// Matched on the cached keys of the run rather than on the run's current records: an entry of an
// earlier version goes even when its record has changed or gone.
void DecompressionCache::_removeEarlierVersions(const WatchedVersionID& id) {
    // With versions 3 and 7 of a run cached, adding 5 drops 3 and keeps 7.
    for (const WatchedVersionID& key : files.keysInEvictionOrder())
        if (key.run == id.run && key.version < id.version)
            files.remove(key);
}

void DecompressionCache::remove(const WatchedVersionID& id) {
    files.remove(id);
}

// Unlike _removeEarlierVersions this takes the named version too: given 5, cached 3 and 5 go and 7
// stays.
void DecompressionCache::removeVersionsUpTo(const WatchedVersionID& id) {
    FunctionMutexLock lock(files.mutex());
    for (const WatchedVersionID& key : files.keysInEvictionOrder())
        if (key.run == id.run && key.version <= id.version)
            files.remove(key);
}

void DecompressionCache::removeUnusedSince(TimeStamp cutOff) {
    files.removeOlderThan(cutOff);
}

void DecompressionCache::pruneUnused() {
    const int64_t age =
        static_cast<int64_t>(DECOMPRESSION_CACHE_PRUNE_TIME_DAYS) * MS_PER_DAY * TimeStamp::TICKS_PER_MS;
    removeUnusedSince(TimeStamp(Platform::getCurrentTime().getTicks() - age));
}

void DecompressionCache::pin(const FilePath& path) {
    FunctionMutexLock lock(pinMutex);
    ++pins[path];
}

// For a file pinned twice and then evicted, the first call lowers the count to 1 and the second
// erases it and deletes the file. If the entry is still cached, the path was never parked and the
// file stays.
void DecompressionCache::unpin(const FilePath& path) {
    bool deleteNow = false;
    {
        FunctionMutexLock lock(pinMutex);
        auto found = pins.find(path);
        if (found == pins.end())
            return;
        if (--found->second == 0) {
            pins.erase(found);
            deleteNow = leftWhilePinned.erase(path) != 0;
        }
    }
    if (deleteNow)
        tryDeleteFile(path);
}

// Testing and parking under one lock means the last unpin either came earlier, and the file is
// deleted here, or comes later and finds the parked path.
void DecompressionCache::fileLeft(const FilePath& path) {
    {
        FunctionMutexLock lock(pinMutex);
        if (pins.count(path) != 0) {
            leftWhilePinned.insert(path);
            return;
        }
    }
    tryDeleteFile(path);
}

} // namespace Velmora
