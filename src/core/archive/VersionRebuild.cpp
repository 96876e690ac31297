// Rebuilding a version from its chunks: FileArchiver::recoverVersion joins the quarantined chunk
// files of one version back into its stored file, checks it and records it in the local archive.
//
// Every way in which the chunks can be wrong (incomplete, another version's, damaged, signed by
// someone else, joining into the wrong bytes) is a FileReconstructionException that names the
// version: the release pass reports it for that file and goes on, so a damaged location never ends
// a restore or a start of the program. The joined temporary file holds the version's content in
// clear and is deleted at once on every failure.

#include "archive/ArchiveFiles.h"
#include "archive/FileArchiver.h"
#include "archive/FileReconstructionException.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/HelperThreads.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "platform/Utilities.h"
#include "runtime/FileChangedCallback.h"
#include "streams/FileStreams.h"
#include "streams/TempFiles.h"
#include "streams/crypto/DecryptFile.h"
#include "streams/crypto/Hashes.h"
#include "supernode/UserKeys.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <cryptopp/cryptlib.h>
#include <list>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace Velmora {

namespace {

const wchar_t* const ARCHIVE_SUFFIX = L".xd";

// Deletes the file when the scope ends, unless it was kept.
class DeletedUnlessKept {
public:
    explicit DeletedUnlessKept(FilePath file) : path(std::move(file)) {}
    ~DeletedUnlessKept() {
        if (!path.empty())
            tryDeleteFile(path);
    }
    DeletedUnlessKept(const DeletedUnlessKept&) = delete;
    DeletedUnlessKept& operator=(const DeletedUnlessKept&) = delete;
    void keep() { path.clear(); }

private:
    FilePath path;
};

// A restore that reads the status goes on to read the version's records: it is told only once
// they are committed (at once when the caller has no transaction open).
class StatusAfterCommit : public Databases::PostCommitHook {
public:
    StatusAfterCommit(PendingDownloads& pending, WatchedFileVersionPair item, int32_t status, std::string why)
        : pending(pending), item(std::move(item)), status(status), why(std::move(why)) {}
    void postCommit() override { pending.setStatus(item, status, why); }

private:
    PendingDownloads& pending;
    WatchedFileVersionPair item;
    int32_t status;
    std::string why;
};

void tellStatusOnceCommitted(PendingDownloads& pending, const WatchedFileVersionPair& item, int32_t status,
                             const std::string& why = std::string()) {
    Databases::getMainDatabase().addPostCommitHook(new StatusAfterCommit(pending, item, status, why));
}

// A release pass reports its failures itself (checkQuarantineFilesForRelease); the restore waiting
// for a version rebuilt as its chunks arrived hears why it failed with its status.
void tellFailureOnceCommitted(PendingDownloads& pending, const WatchedFileVersionPair& item,
                              const FileReconstructionException& failure, bool onArrival) {
    tellStatusOnceCommitted(pending, item, PendingDownloads::STATUS_FAILED,
                            onArrival ? failure.getMessageWithSystemText() : std::string());
}

// The chunks of a version kept aside leave the quarantine with the pass's commit and are no longer
// pending then either: a chunk that was quarantined before its restore asked for it is never
// fetched again once its version is rebuilt.
class DeliveredAfterCommit : public Databases::PostCommitHook {
public:
    DeliveredAfterCommit(PendingDownloads& pending, std::vector<Chunk> chunks)
        : pending(pending), chunks(std::move(chunks)) {}
    void postCommit() override { pending.removeDownloaded(chunks); }

private:
    PendingDownloads& pending;
    std::vector<Chunk> chunks;
};

} // namespace

// One version's rebuild. The checks against the records are made at construction, on the pass's
// thread; join works on the files alone (the chunk files in, a joined temporary file out), so that
// a pass may run the joins of several versions on workers; finish records the result on the
// pass's thread again, or, for a pass that moves the stored files of many versions together,
// prepareMove takes the archive path and recordMoved records it once the pass has moved and
// flushed the file. A rebuild's failure marks its pending download failed once, in whichever
// step it is met, and the joined plaintext never outlives a rebuild that was not finished, nor
// does a moved file outlive a rebuild that was not recorded.
class FileArchiver::Rebuild : public PreparedRebuild {
public:
    // kept, when given, holds the chunks that arrived in memory (their files empty); it must
    // outlive the join.
    Rebuild(FileArchiver& archive, const WatchedFile& file, Version& version, const ChunkMap& chunks,
            const ChunkFileMap& files, bool onArrival = false, const ChunkBytesMap* kept = nullptr)
        : archive(archive), file(file), version(version), chunks(chunks), files(files),
          kept(kept), item{file, version.getVersionNumber()}, onArrival(onArrival) {
        try {
            check();
        } catch (FileReconstructionException& e) {
            tellFailureOnceCommitted(archive.pendingDownloads, item, e, onArrival);
            throw;
        }
        // A version that its restore takes out of the archive again once written is handed to
        // that restore from where it was joined: it is neither moved into the archive nor flushed
        // nor recorded, and the restore deletes it. Its chunks leave the quarantine all the same:
        // should the restore not get to write it, it is fetched again.
        aside = archive.pendingDownloads.takesRebuiltAside(item);
        const UserKeys& keys = getUserKeys();
        fileKey = keys.getFileKey();
        publicKey = keys.getPublicKey();
        // The joins of a pass run at once, each making its file: spread, so that they do not all
        // wait for one folder.
        joined = std::make_unique<DeletedUnlessKept>(joinedPath = getSpreadTempFilePath());
    }

    void join() override {
        try {
            joinChunks();
        } catch (FileReconstructionException& e) {
            failure = std::make_unique<FileReconstructionException>(e);
        }
    }

    ~Rebuild() override {
        // A version that could not take its archive path: when the path's sub-folder has gone,
        // the versions after it make theirs again.
        if (archived && !recorded)
            ArchiveFiles::versionNotStoredAt(archivePath);
    }

    void finish() override {
        if (aside) {
            throwFailure();
            if (archive.pendingDownloads.setRebuiltAside(item, joinedPath)) {
                joined->keep();
                std::vector<Chunk> delivered;
                for (const auto& entry : chunks)
                    delivered.push_back(entry.second);
                Databases::getMainDatabase().addPostCommitHook(
                    new DeliveredAfterCommit(archive.pendingDownloads, std::move(delivered)));
                tellStatusOnceCommitted(archive.pendingDownloads, item, PendingDownloads::STATUS_REBUILT);
                LOG_DEBUG(5, "Rebuilt version " + version.toString() + " for its restore");
                return;
            }
            // The restore went meanwhile: the version goes into the archive as any other.
            aside = false;
        }
        Move move;
        prepareMove(move);
        Platform::moveFile(move.joined, move.archived, false);
        recordMoved();
    }

    bool recordsNothing() const override { return aside; }

    bool prepareMove(Move& move) override {
        throwFailure();
        if (aside)
            return false;
        archivePath = getArchiveFilePath(file.getFile(), id.version) + ARCHIVE_SUFFIX;
        archived = std::make_unique<DeletedUnlessKept>(archivePath);
        move.joined = joinedPath;
        move.archived = archivePath;
        return true;
    }

    void recordMoved() override {
        if (!archived)
            THROW_EXCEPTION(Exception("Assertion failed."));
        joined->keep();
        version.setRestoredFile(archivePath);
        archived->keep();
        recorded = true;
        tellStatusOnceCommitted(archive.pendingDownloads, item, PendingDownloads::STATUS_REBUILT);
        LOG_DEBUG(5, "Released reconstructed version " + version.toString());
    }

private:
    void throwFailure() {
        if (failure) {
            joined.reset();
            tellFailureOnceCommitted(archive.pendingDownloads, item, *failure, onArrival);
            throw *failure;
        }
    }

    [[noreturn]] void fail(const std::string& message) const {
        THROW_EXCEPTION(FileReconstructionException(message, version));
    }

    void check() {
        {
            std::list<Chunk> set;
            for (const auto& entry : chunks)
                set.push_back(entry.second);
            try {
                Chunk::verifyChunkSet(set);
            } catch (FileReconstructionException&) {
                throw;
            } catch (Exception& e) {
                fail(e.getMessage());
            }
        }
        const Chunk& first = chunks.begin()->second;
        maxChunks = first.maxChunks;
        id = first.id;
        for (uint32_t index = 0; index < maxChunks; ++index) {
            if (!chunks.contains(index))
                fail("Not all chunks present to reconstruct version " + id.toString() + " - missing chunk " +
                     uitos(index));
            if (!files.contains(index))
                fail("Not all file paths present to reconstruct version " + id.toString() +
                     " - missing file " + uitos(index));
        }
        for (uint32_t earlier = 0; earlier < id.version; ++earlier) {
            Version previous;
            if (!file.getVersion(earlier, previous) || previous.getFileData().empty())
                fail("Preceding versions either didn't exist or didn't have local cache");
        }
        // The chunks must be the version's own before a single byte is decrypted.
        if (version.getCheckDelta() != id.checkDelta)
            fail("Assertion failed.");
        // The mode, group and folder modes the restore will write are the version record's: they
        // must be the ones the chunks carry, which their signed headers confirm below. A record
        // that learnt others from some location's list is not rebuilt from these chunks.
        if (version.getMode() != id.mode || version.getAttributes() != id.attributes)
            fail("The chunks' version record doesn't match the version's (mode)");
    }

    // The bytes of the chunk at that index when it arrived in memory, else null.
    const std::string* keptBytes(uint32_t index) const {
        if (!kept)
            return nullptr;
        const auto found = kept->find(index);
        return found == kept->end() ? nullptr : &found->second;
    }

    void joinChunks() {
        try {
            for (uint32_t index = 0; index < maxChunks; ++index) {
                bytes header;
                try {
                    // Not flushed here: the joined file is flushed with the others of its batch
                    // before it is moved into the archive (finish, or the pass's batch), and only
                    // then is a record made that names it.
                    if (const std::string* inMemory = keptBytes(index))
                        Cryptography::decryptBytes(*inMemory, fileKey, publicKey, joinedPath, true, &header,
                                                   false);
                    else
                        Cryptography::decryptFile(files.at(index), fileKey, publicKey, joinedPath, true,
                                                  &header, false);
                } catch (IntegrityException& e) {
                    LOG_WARNING("Verification of chunk occurred while rebuilding file: " + e.getMessage());
                    fail("Verification of chunk occurred while rebuilding file: " + e.getMessage());
                }
                // A header signed with the user's key but not readable is as wrong as another chunk's.
                bool matches = false;
                try {
                    matches = fromBytes<Chunk>(header) == chunks.at(index);
                } catch (Exception&) {
                }
                if (!matches)
                    fail("Embedded signed chunk doesn't match");
                Thread::checkInterrupted();
            }
            if (Cryptography::hashFile(joinedPath) != id.checkDelta)
                fail("Reconstructed delta check failed");
        } catch (CryptoPP::Exception& e) {
            fail(std::string("Cryptographic error occurred: ") + e.what());
        }
    }

    FileArchiver& archive;
    const WatchedFile file;
    Version version;
    const ChunkMap chunks;
    const ChunkFileMap files;
    const ChunkBytesMap* kept;
    const WatchedFileVersionPair item;
    const bool onArrival;
    uint32_t maxChunks = 0;
    WatchedVersionID id;
    std::string fileKey;
    std::string publicKey;
    FilePath joinedPath;
    std::unique_ptr<DeletedUnlessKept> joined;
    FilePath archivePath;
    // The archive path taken, deleted again unless the version was recorded with it.
    std::unique_ptr<DeletedUnlessKept> archived;
    bool recorded = false;
    bool aside = false;
    std::unique_ptr<FileReconstructionException> failure;
};

std::unique_ptr<PreparedRebuild> FileArchiver::prepareRebuild(const WatchedFile& file, Version& version,
                                                              const ChunkMap& chunks,
                                                              const ChunkFileMap& files) {
    if (chunks.empty()) {
        LOG_WARNING("Tried to save zero chunks for wf");
        return nullptr;
    }
    return std::make_unique<Rebuild>(*this, file, version, chunks, files);
}

void FileArchiver::recoverVersion(const WatchedFile& file, Version& version, const ChunkMap& chunks,
                                  const ChunkFileMap& files) {
    std::unique_ptr<PreparedRebuild> rebuild = prepareRebuild(file, version, chunks, files);
    if (!rebuild)
        return;
    rebuild->join();
    rebuild->finish();
}

namespace {

// One version's chunks among those that arrived together.
struct ArrivedVersion {
    std::vector<size_t> positions; // in the batch
    WatchedFile file;
    Version version;
    ChunkMap chunks;
    ChunkFileMap files; // empty for a chunk that arrived in memory
    ChunkBytesMap kept; // the chunks that arrived in memory
    bool rebuildable = false; // rebuilt as it arrives (rebuildableOnArrival)
};

// The threads that rebuild one batch's versions: a few batches land at once, each on its own.
unsigned arrivalRebuilders() {
    static const unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    return count;
}

// Whether the version is rebuilt as it arrives: every chunk of it came in the batch and none is
// quarantined already (a release pass rebuilds from those), its record is known, every earlier
// version is local, and only the restore that asked for it wants it. Fills in what the rebuild
// needs.
bool rebuildableOnArrival(FileArchiver& archive, const std::vector<Chunk>& chunks,
                          const std::vector<FileArchiver::ArrivedChunk>& received, ArrivedVersion& arrived) {
    const Chunk& first = chunks[arrived.positions.front()];
    if (arrived.positions.size() != first.maxChunks)
        return false;
    for (size_t position : arrived.positions) {
        const Chunk& chunk = chunks[position];
        // Two chunks under one index are not one version's set: the release pass reports them.
        if (chunk.chunk >= first.maxChunks || !arrived.chunks.emplace(chunk.chunk, chunk).second ||
            archive.getQuarantineStore().hasChunk(chunk))
            return false;
        arrived.files[chunk.chunk] = received[position].file;
    }
    if (!WatchedFiles::getWatchedFileForRun(first.id.run, arrived.file, DBCV_NONE) ||
        !arrived.file.getVersion(first.id.version, arrived.version))
        return false;
    if (!archive.getPendingDownloads().takesRebuiltAside(
            WatchedFileVersionPair{arrived.file, first.id.version}))
        return false;
    for (uint32_t earlier = 0; earlier < first.id.version; ++earlier) {
        Version previous;
        if (!arrived.file.getVersion(earlier, previous) || previous.getFileData().empty())
            return false;
    }
    return true;
}

// A chunk that arrived in memory, written to a file of its own for the quarantine (not flushed:
// the quarantine syncs the batch's files before it records them). False when it could not be.
bool writeToFile(FileArchiver::ArrivedChunk& arrived, const Chunk& chunk) {
    FilePath path;
    try {
        path = getSpreadTempFilePathOrPlain();
        FileOutputStream out(path, false, false);
        out.write(arrived.bytes);
        out.close();
    } catch (FileException& e) {
        LOG_WARNING_EX("Couldn't write chunk that arrived - its download failed: " + chunk.toString(), e);
        if (!path.empty())
            tryDeleteFile(path);
        return false;
    }
    arrived.file = path;
    std::string().swap(arrived.bytes);
    return true;
}

} // namespace

void FileArchiver::rebuildOnArrival(const WatchedFile& file, Version& version, const ChunkMap& chunks,
                                    const ChunkFileMap& files, const ChunkBytesMap& kept) {
    const WatchedFileVersionPair item{file, version.getVersionNumber()};
    try {
        Rebuild rebuild(*this, file, version, chunks, files, true, &kept);
        rebuild.join();
        rebuild.finish();
    } catch (FileReconstructionException& e) {
        LOG_WARNING("Problem occurred restoring file: " + e.getMessage());
    } catch (Exception& e) {
        // Such as a joined file that could not be written here: the restore fails it, as it fails a
        // chunk that arrived and could not be written.
        LOG_WARNING_EX("Couldn't rebuild version " + version.toString() + " as its chunks arrived", e);
        pendingDownloads.setStatus(item, PendingDownloads::STATUS_FAILED, e.getMessageWithSystemText());
    }
    for (const auto& [index, received] : files)
        if (!received.empty())
            tryDeleteFile(received);
    notifyFileChanged(file.getFile());
}

void FileArchiver::landArrivedChunks(const std::vector<Chunk>& chunks, std::vector<ArrivedChunk>& received) {
    if (chunks.size() != received.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    std::map<std::pair<WatchedFileRun, uint32_t>, ArrivedVersion> byVersion;
    for (size_t i = 0; i < chunks.size(); ++i)
        byVersion[{chunks[i].id.run, chunks[i].id.version}].positions.push_back(i);
    // The questions about every version of the batch in one read transaction: each would
    // otherwise open and commit one of its own.
    {
        Databases::TransactionScope reading = Databases::getMainDatabase().beginTransaction(false);
        for (auto& [key, arrived] : byVersion)
            arrived.rebuildable = rebuildableOnArrival(*this, chunks, received, arrived);
        reading.close();
    }
    std::vector<ArrivedVersion> rebuilt;
    std::vector<Chunk> quarantined;
    std::vector<FilePath> quarantinedFiles;
    std::vector<Chunk> unwritten;
    for (auto& [key, arrived] : byVersion) {
        if (arrived.rebuildable) {
            for (size_t position : arrived.positions)
                if (received[position].file.empty())
                    arrived.kept[chunks[position].chunk] = std::move(received[position].bytes);
            rebuilt.push_back(std::move(arrived));
            continue;
        }
        for (size_t position : arrived.positions) {
            if (received[position].file.empty() && !writeToFile(received[position], chunks[position])) {
                unwritten.push_back(chunks[position]);
                continue;
            }
            quarantined.push_back(chunks[position]);
            quarantinedFiles.push_back(received[position].file);
        }
    }
    // As a chunk that arrived and could not be written at all: its restore fails and says so.
    if (!unwritten.empty())
        pendingDownloads.failChunks(unwritten);
    // The rebuilds, sliced, and the quarantine's part beside them, on the process's shared
    // threads: a thread started and ended for each of a restore's hundreds of batches cost more
    // than it carried.
    const size_t slices = std::min<size_t>(rebuilt.size(), arrivalRebuilders());
    const size_t parts = slices + (quarantined.empty() ? 0 : 1);
    Platform::forEachOnHelpersOrThrow(parts, parts, [&](size_t part) {
        if (part == slices) {
            putChunksInQuarantine(quarantined, quarantinedFiles);
            return;
        }
        for (size_t k = part; k < rebuilt.size(); k += slices)
            rebuildOnArrival(rebuilt[k].file, rebuilt[k].version, rebuilt[k].chunks, rebuilt[k].files,
                             rebuilt[k].kept);
    });
}

} // namespace Velmora
