#pragma once
// What a quarantine release pass needs of the version archive: rebuilding one version from its
// quarantined chunk files, and discarding one quarantined chunk. The file archiver implements it;
// tests give their own.

#include "platform/FilePath.h"
#include "watch/Chunk.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Velmora {

class Version;
class WatchedFile;

// Chunk index -> chunk, and chunk index -> the quarantined file that holds it.
using ChunkMap = std::map<uint32_t, Chunk>;
using ChunkFileMap = std::map<uint32_t, FilePath>;
// Chunk index -> the checked bytes of a chunk that arrived in memory and has no file.
using ChunkBytesMap = std::map<uint32_t, std::string>;

// A rebuild cut in two, so that a pass can join the chunks of several versions at once: join
// decrypts and checks every chunk and the joined result on any thread and touches no record;
// finish, on the pass's thread and after join, records the result or throws the
// FileReconstructionException that the rebuild met. What is dropped unfinished leaves nothing.
//
// A pass that moves the stored files of several rebuilds together finishes each in two steps
// instead: prepareMove names the joined file and the archive path it is to take (or throws as
// finish would), the pass moves the files of its batch at once, on the disk before the renames and
// their names after them, and then recordMoved records each version whose file reached its place. A
// rebuild dropped between the two steps leaves nothing either: neither the joined file nor the
// moved one.
class PreparedRebuild {
public:
    struct Move {
        FilePath joined;
        FilePath archived;
    };
    virtual ~PreparedRebuild() = default;
    virtual void join() = 0;
    virtual void finish() = 0;
    // False: this rebuild finishes only whole (finish).
    virtual bool prepareMove(Move& move) {
        (void)move;
        return false;
    }
    // After the joined file was moved to the archive path and flushed there.
    virtual void recordMoved() {}
    // True: finish hands the joined file straight to the restore waiting for it and records
    // nothing, so it need not wait for the versions before it to be moved and recorded.
    virtual bool recordsNothing() const { return false; }
};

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
    // The same rebuild in steps (join, then finish): its checks of the records are made here and
    // throw as recoverVersion would. Null: this archive rebuilds only with recoverVersion.
    virtual std::unique_ptr<PreparedRebuild> prepareRebuild(const WatchedFile& file, Version& version,
                                                            const ChunkMap& chunks,
                                                            const ChunkFileMap& files) {
        (void)file;
        (void)version;
        (void)chunks;
        (void)files;
        return nullptr;
    }
    // Deletes the chunk's quarantine record and, once the transaction commits, its file. An
    // unknown chunk is only logged.
    virtual void discardChunk(const Chunk& chunk) = 0;
};

} // namespace Velmora
