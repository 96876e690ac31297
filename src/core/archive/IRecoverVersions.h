#pragma once
// What a quarantine release pass needs of the version archive: rebuilding one version from its
// quarantined chunk files, and discarding one quarantined chunk. The file archiver implements it;
// tests give their own.

#include "platform/FilePath.h"
#include "watch/Chunk.h"

#include <cstdint>
#include <map>

namespace Velmora {

class Version;
class WatchedFile;

// Chunk index -> chunk, and chunk index -> the quarantined file that holds it.
using ChunkMap = std::map<uint32_t, Chunk>;
using ChunkFileMap = std::map<uint32_t, FilePath>;

class IRecoverVersions {
public:
    virtual ~IRecoverVersions() = default;
    // Joins the chunk files of one version (of the watched file's run) into its stored file in the
    // local archive and records it as the version's local data. Every way the chunks can be wrong
    // (a chunk that fails its checks, a set that is incomplete, a version whose earlier versions
    // are not all local) is a FileReconstructionException, which a release pass reports for that
    // file alone. Nothing of a failed rebuild is left behind.
    virtual void recoverVersion(const WatchedFile& file, Version& version, const ChunkMap& chunks,
                                const ChunkFileMap& files) = 0;
    // Deletes the chunk's quarantine record and, once the transaction commits, its file. An
    // unknown chunk is only logged.
    virtual void discardChunk(const Chunk& chunk) = 0;
};

} // namespace Velmora
