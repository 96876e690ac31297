#pragma once
// Decoding stored versions back to their plain content. Version 0 of a run is a whole-file
// encoding and every later version a delta against the plain version before it, so decoding
// version n walks down the run to the nearest version that the decompression cache holds (or to
// version 0) and back up again, caching each version on the way; caching a version drops the
// earlier ones, so a decode leaves just the version asked for in the cache.
//
// One decode per version at a time: a second thread asking for a version that is being decoded
// waits and then finds it in the cache. A decode holds the locks of the versions on its way down
// the run, always from the higher version to the lower, so two decodes never wait for each other
// in a circle. The reference of a delta stays pinned while the tool reads it.

#include "archive/DecompressionCache.h"
#include "platform/FilePath.h"
#include "platform/Mutex.h"
#include "watch/WatchedVersionID.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Velmora {

// One run of one watched file as the decoding sees it.
class DecodableRun {
public:
    virtual ~DecodableRun() = default;
    // False when the run has no version n; else its stored file (empty when there is no local
    // copy) and its identity.
    virtual bool findVersion(uint32_t n, FilePath& storedFile, WatchedVersionID& id) = 0;
    // The watched file's path, for log lines.
    virtual FilePath getPath() const = 0;
    // The run's text for messages (WatchedFileRun::toString).
    virtual std::string describeRun() const = 0;
};

class VersionDecoder {
public:
    // A decoded version: a destination file, or a cached file pinned while this lives.
    struct Decoded {
        FilePath path;
        DecompressionCache::Pin pin;
    };

    explicit VersionDecoder(DecompressionCache& cache) : cache(cache) {}
    VersionDecoder(const VersionDecoder&) = delete;
    VersionDecoder& operator=(const VersionDecoder&) = delete;

    // Decodes version n into the destination, or, with an empty destination, into the cache.
    // InvalidArgException "Couldn't get version <n> of wf <run>" when there is no such version;
    // Exception "Assertion failed." when it has no stored file; the tool's failures otherwise. A
    // failed decode leaves no partial output.
    Decoded decode(DecodableRun& run, uint32_t n, const FilePath& destination);

private:
    class VersionLock;

    DecompressionCache& cache;
    Mutex locksMutex;
    // Each version being decoded, with the number of decodes holding or waiting for its lock.
    std::map<WatchedVersionID, std::pair<std::unique_ptr<Mutex>, uint32_t>> locks;
};

} // namespace Velmora
