#pragma once
// DecompressionCache: the plain content of recently decoded versions, as files in DECOMP_CACHE,
// least recently used first out (DECOMPRESSION_CACHE_SIZE_MB and DECOMPRESSION_CACHE_MAX_COUNT).
// Caching a version drops the cached earlier versions of its run: the newest decoded version is
// what the next delta needs, and an old one is rebuilt from the nearest cached version below it.
//
// A cached file is handed out by path. While a caller reads one (xdelta3 reading a delta's
// reference, a copy to a destination) it holds a Pin; an entry that leaves the cache while it is
// pinned leaves at once, but its file is deleted only when the last pin goes, so that eviction by
// another thread never pulls a file from under a reader.
//
// XML form, inside the archive's element: "DecompressionCache" with one "item" per entry, "key"
// holding the WatchedVersionID's element and "value" an "Entry" with "size", "lastUsed", "item".

#include "platform/FilePath.h"
#include "platform/Mutex.h"
#include "platform/TimeStamp.h"
#include "runtime/LRUFileCache.h"
#include "runtime/Serialisable.h"
#include "watch/VersionCacheRemoval.h"
#include "watch/WatchedVersionID.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace Velmora {

class DecompressionCache : public Serialisable, public DecompressedVersionRemoval {
public:
    // Keeps a cached file from being deleted while it lives; movable, empty when moved from.
    class Pin {
    public:
        Pin() = default;
        Pin(Pin&& other) noexcept;
        Pin& operator=(Pin&& other) noexcept;
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;
        ~Pin();

        const FilePath& path() const { return file; }
        bool isEmpty() const { return cache == nullptr; }
        void release();

    private:
        friend class DecompressionCache;
        Pin(DecompressionCache* cache, FilePath file) : cache(cache), file(std::move(file)) {}

        DecompressionCache* cache = nullptr;
        FilePath file;
    };

    // Limits from the settings, read now.
    DecompressionCache();
    // Drops the entries; their files stay for the next run, which reads the saved entries.
    ~DecompressionCache() override;

    void serialise(xmlw::XmlStream& x) const override;
    bool deSerialise(XmlReader* reader) override;

    // True, and the cached file, when the version is cached and its file exists (the entry is then
    // the most recently used); an entry whose file has gone is dropped.
    bool get(WatchedVersionID id, FilePath& path);
    // As get, with the file pinned; an empty pin when the version is not cached.
    Pin getPinned(const WatchedVersionID& id);
    // Moves the plain file into the cache and returns its new path. Earlier versions of the same
    // run leave the cache first. InvalidArgException when the version is cached already; the
    // moved file is then deleted again.
    FilePath add(WatchedVersionID id, const FilePath& plainFile);
    // As add, with the cached file pinned for the caller.
    Pin addPinned(const WatchedVersionID& id, const FilePath& plainFile);
    // The version's entry and file go; nothing happens when it is not cached.
    void remove(const WatchedVersionID& id) override;
    // The entries of the id's run up to and including its version go with their files.
    void removeVersionsUpTo(const WatchedVersionID& id);
    // Every entry last used before the time goes with its file.
    void removeUnusedSince(TimeStamp cutOff);
    // The start-up pruning: entries not used for DECOMPRESSION_CACHE_PRUNE_TIME_DAYS days go.
    void pruneUnused();

    size_t getCount() const { return files.getCount(); }
    uint64_t getTotalSize() const { return files.getTotalSize(); }
    std::vector<WatchedVersionID> keysInEvictionOrder() const { return files.keysInEvictionOrder(); }
    // Every entry's key and file, copied at one moment under the cache's lock.
    std::map<WatchedVersionID, FilePath> snapshot() const { return files.snapshot(); }
    bool peekEntry(const WatchedVersionID& id, uint64_t& size, TimeStamp& lastUsed) const {
        return files.peekEntry(id, size, lastUsed);
    }

private:
    class Files : public LRUFileCache<WatchedVersionID> {
    public:
        explicit Files(DecompressionCache& owner);
        const Mutex& mutex() const { return this->entries.getMutex(); }
        std::map<WatchedVersionID, FilePath> snapshot() const;

    protected:
        void itemRemoved(const FilePath& path) override { owner.fileLeft(path); }

    private:
        DecompressionCache& owner;
    };

    FilePath _add(const WatchedVersionID& id, const FilePath& plainFile);
    void _removeEarlierVersions(const WatchedVersionID& id);
    void pin(const FilePath& path);
    void unpin(const FilePath& path);
    // An entry's file left the cache: deleted now, or by its last pin.
    void fileLeft(const FilePath& path);

    Files files;
    Mutex pinMutex;
    std::map<FilePath, uint32_t> pins;
    std::set<FilePath> leftWhilePinned;
};

} // namespace Velmora
