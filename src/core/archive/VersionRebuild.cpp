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
#include "streams/TempFiles.h"
#include "streams/crypto/DecryptFile.h"
#include "streams/crypto/Hashes.h"
#include "supernode/UserKeys.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <cryptopp/cryptlib.h>
#include <list>
#include <map>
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
    StatusAfterCommit(PendingDownloads& pending, WatchedFileVersionPair item, int32_t status)
        : pending(pending), item(std::move(item)), status(status) {}
    void postCommit() override { pending.setStatus(item, status); }

private:
    PendingDownloads& pending;
    WatchedFileVersionPair item;
    int32_t status;
};

void tellStatusOnceCommitted(PendingDownloads& pending, const WatchedFileVersionPair& item, int32_t status) {
    Databases::getMainDatabase().addPostCommitHook(new StatusAfterCommit(pending, item, status));
}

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
    // A rebuild tried straight from the files of a batch that has just arrived (quiet) marks no
    // failure: its chunks then go into the quarantine, whose pass meets the failure again and
    // tells the restore which it was.
    Rebuild(FileArchiver& archive, const WatchedFile& file, Version& version, const ChunkMap& chunks,
            const ChunkFileMap& files, bool quiet = false)
        : archive(archive), file(file), version(version), chunks(chunks),
          files(files), item{file, version.getVersionNumber()} {
        try {
            check();
        } catch (FileReconstructionException&) {
            if (!quiet)
                tellStatusOnceCommitted(archive.pendingDownloads, item, PendingDownloads::STATUS_FAILED);
            throw;
        }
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

    bool joinFailed() const { return failure != nullptr; }
    FilePath fileName() const { return file.getFile(); }

    ~Rebuild() override {
        // A version that could not take its archive path: when the path's sub-folder has gone,
        // the versions after it make theirs again.
        if (archived && !recorded)
            ArchiveFiles::versionNotStoredAt(archivePath);
    }

    void finish() override {
        Move move;
        prepareMove(move);
        Platform::moveFile(move.joined, move.archived, false);
        recordMoved();
    }

    bool prepareMove(Move& move) override {
        if (failure) {
            joined.reset();
            tellStatusOnceCommitted(archive.pendingDownloads, item, PendingDownloads::STATUS_FAILED);
            throw *failure;
        }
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

    void joinChunks() {
        try {
            for (uint32_t index = 0; index < maxChunks; ++index) {
                bytes header;
                try {
                    // Not flushed here: the joined file is flushed with the others of its batch
                    // before it is moved into the archive (finish, or the pass's batch), and only
                    // then is a record made that names it.
                    Cryptography::decryptFile(files.at(index), fileKey, publicKey, joinedPath, true, &header,
                                              false);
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
    const WatchedFileVersionPair item;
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

namespace {

// The chunks of one version that arrived in a batch, with their files.
struct ArrivedVersion {
    ChunkMap chunks;
    ChunkFileMap files;
    std::vector<size_t> positions; // in the batch
};

// Whether the version can be rebuilt at once from the chunks of the batch alone: every one of its
// chunks came, none of them has a quarantine row (a placeholder, or a copy from another location,
// is the pass's to settle), its records are here without local data, and every earlier version is
// local. What fails these is quarantined as before, and the pass decides.
bool rebuildableAtOnce(const ArrivedVersion& arrived, const WatchedVersionStore& quarantine,
                       WatchedFile& file, Version& version) {
    const Chunk& first = arrived.chunks.begin()->second;
    if (arrived.chunks.size() != first.maxChunks || arrived.chunks.rbegin()->first + 1 != first.maxChunks)
        return false;
    for (const auto& [index, chunk] : arrived.chunks)
        if (!(chunk.id == first.id) || chunk.maxChunks != first.maxChunks || quarantine.hasChunk(chunk))
            return false;
    if (!WatchedFiles::getWatchedFileForRun(first.id.run, file, DBCV_NONE) ||
        !file.getVersion(first.id.version, version) || !version.getFileData().empty())
        return false;
    for (uint32_t earlier = 0; earlier < first.id.version; ++earlier) {
        Version previous;
        if (!file.getVersion(earlier, previous) || previous.getFileData().empty())
            return false;
    }
    return true;
}

// Joins run on a few helper threads: decrypting and checking a chunk is the work of a processor.
constexpr size_t JOINS_PER_HELPER = 8;
constexpr size_t MOST_JOIN_HELPERS = 3;

} // namespace

void FileArchiver::takeArrivedChunks(const std::vector<Chunk>& chunks,
                                     const std::vector<FilePath>& received) {
    if (chunks.size() != received.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    std::map<std::pair<WatchedFileRun, uint32_t>, ArrivedVersion> byVersion;
    for (size_t i = 0; i < chunks.size(); ++i) {
        ArrivedVersion& arrived = byVersion[{chunks[i].id.run, chunks[i].id.version}];
        // A chunk that came twice in one batch leaves its version to the quarantine (below).
        arrived.chunks.emplace(chunks[i].chunk, chunks[i]);
        arrived.files.emplace(chunks[i].chunk, received[i]);
        arrived.positions.push_back(i);
    }
    struct AtOnce {
        std::unique_ptr<Rebuild> rebuild;
        const ArrivedVersion* arrived;
    };
    std::vector<AtOnce> atOnce;
    std::vector<bool> quarantined(chunks.size(), true);
    for (const auto& [key, arrived] : byVersion) {
        if (arrived.positions.size() != arrived.chunks.size())
            continue;
        WatchedFile file;
        Version version;
        if (!rebuildableAtOnce(arrived, quarantineStore, file, version))
            continue;
        try {
            atOnce.push_back(
                AtOnce{std::make_unique<Rebuild>(*this, file, version, arrived.chunks, arrived.files, true),
                       &arrived});
        } catch (FileReconstructionException&) {
            continue;
        }
        for (size_t position : arrived.positions)
            quarantined[position] = false;
    }
    // The joins, each version's stored file written once from its chunk files.
    std::vector<std::exception_ptr> joinEnds(atOnce.size());
    Platform::forEachOnHelpers(atOnce.size(),
                               Platform::helpersFor(atOnce.size(), JOINS_PER_HELPER, MOST_JOIN_HELPERS),
                               [&](size_t k) {
                                   try {
                                       atOnce[k].rebuild->join();
                                   } catch (...) {
                                       joinEnds[k] = std::current_exception();
                                   }
                               });
    for (const std::exception_ptr& end : joinEnds)
        if (end) {
            // The batch's chunks stay pending and are fetched again.
            for (const FilePath& file : received)
                tryDeleteFile(file);
            std::rethrow_exception(end);
        }
    // A version whose chunks failed their checks is rebuilt by no one from them: they go into the
    // quarantine like the others, and the pass, which meets the failure again, reports it. The
    // chunk files of the versions joined are emptied before anything is flushed, so that their
    // bytes, mostly not yet written, never need to be, and kept for the next chunks: a file made
    // just after many were deleted waits while the file system passes over their freed places.
    std::vector<FilePath> from, to;
    std::vector<Rebuild*> moving;
    for (AtOnce& one : atOnce) {
        if (one.rebuild->joinFailed()) {
            for (size_t position : one.arrived->positions)
                quarantined[position] = true;
            one.rebuild.reset();
            continue;
        }
        for (size_t position : one.arrived->positions)
            _keepEmptiedChunkFile(received[position]);
        PreparedRebuild::Move move;
        one.rebuild->prepareMove(move);
        from.push_back(move.joined);
        to.push_back(move.archived);
        moving.push_back(one.rebuild.get());
    }
    std::vector<Chunk> rest;
    std::vector<FilePath> restFiles;
    for (size_t i = 0; i < chunks.size(); ++i)
        if (quarantined[i]) {
            rest.push_back(chunks[i]);
            restFiles.push_back(received[i]);
        }
    if (!rest.empty())
        putChunksInQuarantine(rest, restFiles);
    if (moving.empty())
        return;
    // On the disk before their names change and their names before any record names them: a crash
    // leaves each version rebuilt and recorded, or its chunks still to be fetched.
    const std::vector<std::exception_ptr> failures =
        Platform::moveFiles(from, to, Platform::BatchFlush::FILE_SYSTEM);
    std::exception_ptr firstFailure;
    Databases::TransactionScope records = Databases::getMainDatabase().beginTransaction(false);
    for (size_t k = 0; k < moving.size(); ++k) {
        if (failures[k]) {
            if (!firstFailure)
                firstFailure = failures[k];
            continue;
        }
        moving[k]->recordMoved();
    }
    // The restore hears of the versions (their status) once this commits.
    records.close();
    for (size_t k = 0; k < moving.size(); ++k)
        if (!failures[k])
            notifyFileChanged(moving[k]->fileName());
    // A version whose file could not take its place was not recorded: its chunk files are gone,
    // and the batch's chunks stay pending, to be fetched again.
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

void FileArchiver::recoverVersion(const WatchedFile& file, Version& version, const ChunkMap& chunks,
                                  const ChunkFileMap& files) {
    std::unique_ptr<PreparedRebuild> rebuild = prepareRebuild(file, version, chunks, files);
    if (!rebuild)
        return;
    rebuild->join();
    rebuild->finish();
}

} // namespace Velmora
