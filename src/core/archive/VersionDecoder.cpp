/*
 * Turns a stored version into plain content by recursion along its run. A decode finds the
 * version's stored file and identity, takes that version's lock, tries the cache and only then
 * runs the tool. For a delta it first decodes the version before it into the cache. The lock table
 * is shared by the threads using one decoder and holds entries only for versions in use.
 */
#include "archive/VersionDecoder.h"

#include "archive/ArchiveFiles.h"
#include "archive/XdeltaTool.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Utilities.h"
#include "streams/TempFiles.h"

namespace Velmora {

// Holds one version's decode lock for its scope.
class VersionDecoder::VersionLock {
public:
    VersionLock(VersionDecoder& decoder, const WatchedVersionID& id) : decoder(decoder), id(id) {
        {
            FunctionMutexLock lock(decoder.locksMutex);
            auto& entry = decoder.locks[id];
            if (!entry.first)
                entry.first = std::make_unique<Mutex>();
            // Counted before waiting, so that a thread leaving meanwhile cannot erase the mutex
            // this one is about to lock.
            ++entry.second;
            mutex = entry.first.get();
        }
        // Outside locksMutex: waiting while holding it would block the holder, whose destructor
        // needs locksMutex to finish.
        Platform::lockMutex(mutex->getHandle());
    }
    ~VersionLock() {
        // Unlocked before the count drops, since the last one out destroys the mutex. With two
        // decodes the count goes from 2 to 1 and the entry stays; at 0 it is erased.
        Platform::unlockMutex(mutex->getHandle());
        FunctionMutexLock lock(decoder.locksMutex);
        auto found = decoder.locks.find(id);
        if (found != decoder.locks.end() && --found->second.second == 0)
            decoder.locks.erase(found);
    }
    VersionLock(const VersionLock&) = delete;
    VersionLock& operator=(const VersionLock&) = delete;

private:
    VersionDecoder& decoder;
    WatchedVersionID id;
    Mutex* mutex = nullptr;
};

VersionDecoder::Decoded VersionDecoder::decode(DecodableRun& run, uint32_t n, const FilePath& destination) {
    const bool toCache = destination.empty();
    const FilePath target = toCache ? getTempFilePath() : destination;
    LOG_DEBUG(5, "FILEARCHIVER: Uncompressing watched file (Path: " + run.getPath().toUTF8() +
                     " version: " + uitos(n) + " to: " + target.toUTF8());
    FilePath storedFile;
    WatchedVersionID id;
    if (!run.findVersion(n, storedFile, id))
        THROW_EXCEPTION(
            InvalidArgException("Couldn't get version " + uitos(n) + " of wf " + run.describeRun()));
    // A version known from a location's records whose chunks never came back: nothing here to
    // decode it from, which the failure says.
    if (storedFile.empty())
        THROW_EXCEPTION(Exception("Version " + uitos(n) + " of wf " + run.describeRun() +
                                  " has no stored file here: it was never rebuilt from its chunks"));

    VersionLock versionLock(*this, id);
    // Asked only once the lock is held, so that a thread that waited finds what the other one
    // decoded.
    DecompressionCache::Pin cached = cache.getPinned(id);
    if (!cached.isEmpty()) {
        LOG_DEBUG(5, "Version " + id.toString() + " found in decompression cache");
        if (toCache) {
            LOG_DEBUG(5, "Found item already in decompression cache - returning actual path");
            FilePath path = cached.path();
            return Decoded{path, std::move(cached)};
        }
        LOG_DEBUG(5, "Found item already in decompression cache - returning copy of actual path");
        ArchiveFiles::copyFile(cached.path(), destination);
        return Decoded{destination, {}};
    }

    LOG_DEBUG(5, "NOT Found Version " + id.toString() + " in decompression cache");
    try {
        if (n == 0) {
            Xdelta::decompressWhole(storedFile, target);
        } else {
            // With nothing cached, version 2 asks for 1, which asks for 0; 0 is decompressed
            // whole, then the deltas of 1 and 2 are applied on the way back. The empty destination
            // sends each reference to the cache.
            Decoded reference = decode(run, n - 1, FilePath());
            Xdelta::decompressDelta(storedFile, reference.path, target);
        }
        if (!toCache)
            return Decoded{destination, {}};
        DecompressionCache::Pin added = cache.addPinned(id, target);
        FilePath path = added.path();
        return Decoded{path, std::move(added)};
    } catch (...) {
        // Also reached when decoding the reference failed; each level of the recursion removes its
        // own target.
        tryDeleteFile(target);
        throw;
    }
}

} // namespace Velmora
