// The child of the killed-restore tests: it restores version 0 of a watched file over that file, as
// the program does, and is killed while the tool decodes; or it runs a release pass over the
// quarantine, rebuilding versions from their chunks as a restore does, and is killed amid it.
//
//   corvane_restore_child DATA_FOLDER DATABASE WATCHED_FILE
//   corvane_restore_child DATA_FOLDER DATABASE --release
//   corvane_restore_child DATA_FOLDER DATABASE --release-flushed
//   corvane_restore_child DATA_FOLDER DATABASE --release-held
//   corvane_restore_child DATA_FOLDER DATABASE --batch
//   corvane_restore_child DATA_FOLDER DATABASE --batch-stop-before-commit
//   corvane_restore_child DATA_FOLDER DATABASE --batch-stop-after-commit
//   corvane_restore_child DATA_FOLDER DATABASE --download HOME LOCATION OUT [HOLD_AFTER]
//
// --batch restores version 0 of every live watched file in place as one batch of a restore, with
// hard flushes on, and then writes "done" to its output: what a restore that says it is done has
// made durable can be seen by tracing it. --release-flushed runs the release pass with hard flushes
// on, tells each moved version on the standard error just before it is recorded, and then writes
// "done", for the same purpose. --release-held runs the pass until it has moved
// a batch of rebuilt versions into the archive and begun to record them, then writes the file
// "held" into DATA_FOLDER and waits to be killed there.
// The --batch-stop-... forms write "stopped" once every file of the batch is decoded beside its
// destination (before the commit renames them) or once the commit has renamed them (while the
// batch and its record are still there), and then wait to be killed.
//
// --download restores every watched file below HOME into OUT as a restore on a new computer does:
// each version's chunks come through the archive's download work from a location whose chunk files
// lie in the folder LOCATION, named ROWID-INDEX (the watched file's row and the chunk's index). The
// temporary folder is emptied and a killed restore's partial files are removed first, as a start of
// the program does; it ends with 9 when nothing was to be fetched. With HOLD_AFTER, the location
// answers that many requests, then writes "held" to the output and waits to be killed.
//
// DATA_FOLDER holds the archive's folders, DATABASE is the test's main database, WATCHED_FILE the
// file to restore in place. The program folder is CORVANE_BIN_DIR, with the real xdelta3 wrapper.
// The release pass rebuilds with the test's fixed keys of the user "me".

#include "archive/FileArchiver.h"
#include "archive/PartialRestoreFiles.h"
#include "archive/QuarantineReleaser.h"
#include "backup/RecoverFiles.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "database/MainDatabase.h"
#include "database/SQLiteDatabase.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Lifecycle.h"
#include "platform/Settings.h"
#include "platform/TimeStamp.h"
#include "runtime/SettingsLoader.h"
#include "runtime/WorkManager.h"
#include "streams/ChunkTransferProgress.h"
#include "streams/UniqueString.h"
#include "support/FixtureUserKeys.h"
#include "support/StubLocation.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace Velmora;

// The archive's rebuilds, watched as the pass records each moved version. Held, the second to be
// recorded after its batch was moved never is: the marker file is written and the process waits
// there until it is killed. Announced, each is told on the standard error ("recording PATH") just
// before its records are written, so that a trace shows what the pass had flushed by then.
class WatchedRecover : public IRecoverVersions {
public:
    enum class Mode { HOLD, ANNOUNCE };
    WatchedRecover(FileArchiver& archive, Mode mode, FilePath marker = {})
        : archive(archive), mode(mode), marker(std::move(marker)) {}
    void recoverVersion(const WatchedFile& f, Version& v, const ChunkMap& c, const ChunkFileMap& m) override {
        archive.recoverVersion(f, v, c, m);
    }
    std::unique_ptr<PreparedRebuild> prepareRebuild(const WatchedFile& f, Version& v, const ChunkMap& c,
                                                    const ChunkFileMap& m) override {
        std::unique_ptr<PreparedRebuild> inner = archive.prepareRebuild(f, v, c, m);
        return inner ? std::make_unique<Watched>(std::move(inner), *this) : nullptr;
    }
    void discardChunk(const Chunk& chunk) override { archive.discardChunk(chunk); }

private:
    struct Watched : PreparedRebuild {
        Watched(std::unique_ptr<PreparedRebuild> inner, WatchedRecover& owner)
            : inner(std::move(inner)), owner(owner) {}
        void join() override { inner->join(); }
        void finish() override { inner->finish(); }
        bool prepareMove(Move& move) override {
            const bool moves = inner->prepareMove(move);
            archived = move.archived;
            return moves;
        }
        void recordMoved() override {
            if (owner.mode == Mode::ANNOUNCE) {
                const std::string line = "recording " + archived.toUTF8() + "\n";
                if (::write(2, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                    std::_Exit(9);
            } else if (++owner.recorded == 2) {
                const int made = ::open(owner.marker.toUTF8().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (made >= 0)
                    ::close(made);
                for (;;)
                    ::pause();
            }
            inner->recordMoved();
        }
        std::unique_ptr<PreparedRebuild> inner;
        WatchedRecover& owner;
        FilePath archived;
    };

    FileArchiver& archive;
    Mode mode;
    FilePath marker;
    int recorded = 0;
};

// A disk location of the chunk files in one folder, one chunk to a request; with a hold, the
// request after the last one answered writes "held" and never returns.
class ChunkFolderLocation : public Testing::StubLocation {
public:
    ChunkFolderLocation(FilePath folder, int holdAfter) : folder(std::move(folder)), holdAfter(holdAfter) {}

    void hold(const WatchedFile& file, const Chunk& chunk) {
        files[chunk] = folder / FilePath(std::to_string(file.getRowId()) + "-" + std::to_string(chunk.chunk));
    }
    UniqueID getUniqueID() const override { return UniqueID("chunk_folder"); }
    std::string getName() const override { return "Chunk folder"; }
    uint32_t getType() const override { return BACKUP_LOCATION_FILE_SYSTEM; }
    int32_t getNetworkLocality() override { return NETWORK_LOCALITY_LOCAL_DISK; }
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override {
        bytes = 52428800;
        chunks = 1;
    }
    bool hasChunk(const Chunk& chunk) override {
        std::lock_guard<std::mutex> guard(lock);
        return files.contains(chunk);
    }
    std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks,
                                       const std::vector<FilePath>& destinations,
                                       ChunkTransferProgress* progress) override {
        if (holdAfter >= 0 && answered++ == holdAfter) {
            const char held[] = "held\n";
            if (::write(1, held, sizeof held - 1) != static_cast<ssize_t>(sizeof held - 1))
                std::_Exit(7);
            for (;;)
                ::pause();
        }
        std::vector<int32_t> results(chunks.size(), CHUNK_NOT_HELD);
        for (size_t i = 0; i < chunks.size(); ++i) {
            FilePath source;
            {
                std::lock_guard<std::mutex> guard(lock);
                auto found = files.find(chunks[i]);
                if (found == files.end())
                    continue;
                source = found->second;
            }
            Platform::copyFile(source, destinations[i], true);
            chunks[i].verifyDownloadedFileWithOwnerKey(destinations[i]);
            results[i] = CHUNK_RECOVERED;
            if (progress)
                progress->transferEnded(1);
        }
        return results;
    }

private:
    const FilePath folder;
    const int holdAfter;
    int answered = 0;
    std::mutex lock;
    std::map<Chunk, FilePath> files;
};

// The --download mode (see above); the restore's problems, if any, on the standard error.
int restoreDownloaded(const FilePath& home, const FilePath& locationFolder, const FilePath& out,
                      int holdAfter) {
    ALLOW_HARD_FLUSHES = true;
    // The start of the program empties the temporary folder and makes the archive's folders.
    std::error_code ignored;
    std::filesystem::remove_all(TEMP_DIR.toUTF8(), ignored);
    for (const FilePath& folder : {MY_FILES_DIR, TEMP_DIR, DECOMP_CACHE, QUARANTINE_DIR})
        Platform::createDirectoryRecursive(folder);
    // As do its checks the partial files of a restore that was killed.
    removeLeftoverPartialRestoreFiles();
    Testing::FixtureUserKeys keys("me");
    Testing::InstalledUserKeys installed(keys);
    setLocalUser(&keys);
    int result = 0;
    {
        FileArchiver archive;
        ChunkFolderLocation location(locationFolder, holdAfter);
        std::vector<WatchedFile> files;
        WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
        for (const WatchedFile& file : files) {
            std::vector<Chunk> chunks;
            for (uint32_t n = 0; n < file.getVersionCount(); ++n) {
                Chunk::getChunks(file, file.getVersion(n), chunks);
                for (const Chunk& chunk : chunks)
                    location.hold(file, chunk);
            }
        }
        Testing::LocationMap locations;
        locations.add(&location);
        archive.setLocationDirectory(&locations);
        WorkManager manager(nullptr, 1);
        manager.start();
        archive.startThread(manager);
        const std::vector<std::string> groups{"BU_D_1"};
        RecoverFiles restore({}, {home}, home, out, TimeStamp(std::numeric_limits<int64_t>::max()), nullptr,
                             RecoverFiles::Services{nullptr, &archive, nullptr, &groups});
        // A restore with nothing to fetch would not show what a kill amid its downloads leaves.
        if (restore.getDownloadItems().empty())
            result = 9;
        for (const RecoveredFilesProblem& problem : restore.run(nullptr)) {
            std::fprintf(stderr, "%s: %s\n", problem.file.getFileUTF8().c_str(), problem.text.c_str());
            result = 6;
        }
        archive.stopThread();
        manager.destroyAllWork();
        archive.setLocationDirectory(nullptr);
    }
    setLocalUser(nullptr);
    return result;
}

int run(const FilePath& data, const FilePath& databaseFile, const FilePath& watched,
        const std::vector<std::string>& rest) {
    Settings::setDefaultSettings();
    Settings::setBackupFolderLayout(data);
    DATA_ROOT_DIR = data;
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    if (!bin)
        return 3;
    BIN_DIR = FilePath(std::string(bin));
    ALLOW_HARD_FLUSHES = false;
    uint32_t counter = 500000;
    // Held as the user record holds it: the download mode names files on several threads at once.
    std::mutex counterLock;
    setUniqueStringSource([&counter, &counterLock] {
        std::lock_guard<std::mutex> guard(counterLock);
        return generateUniqueString(counter);
    });

    Databases::initSQLite();
    Databases::Database database(Databases::makeLocalDatabaseBackEnd(databaseFile),
                                 Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::setMainDatabase(&database);
    Testing::TestLocalUser user;
    setLocalUser(&user);

    const bool flushedRelease = watched.toUTF8() == "--release-flushed";
    const bool heldRelease = watched.toUTF8() == "--release-held";
    if (watched.toUTF8() == "--release" || flushedRelease || heldRelease) {
        ALLOW_HARD_FLUSHES = flushedRelease;
        // The folders the program makes at its start.
        for (const FilePath& folder : {MY_FILES_DIR, TEMP_DIR, DECOMP_CACHE, QUARANTINE_DIR})
            Platform::createDirectoryRecursive(folder);
        Testing::FixtureUserKeys keys("me");
        Testing::InstalledUserKeys installed(keys);
        setLocalUser(&keys);
        FileArchiver archive;
        std::vector<FileReconstructionException> failures;
        if (heldRelease) {
            WatchedRecover recover(archive, WatchedRecover::Mode::HOLD, data / L"held");
            QuarantineReleaser releaser(recover, archive.getQuarantineStore(), false);
            releaser.releaseAll(nullptr, nullptr);
            return 8; // never reached: the pass is held at its second record
        }
        if (flushedRelease) {
            WatchedRecover recover(archive, WatchedRecover::Mode::ANNOUNCE);
            QuarantineReleaser releaser(recover, archive.getQuarantineStore(), false);
            releaser.releaseAll(nullptr, nullptr);
            failures = releaser.getFailures();
        } else {
            archive.checkQuarantineFilesForRelease(failures, nullptr, nullptr);
        }
        setLocalUser(nullptr);
        if (!failures.empty())
            return 5;
        const char done[] = "done\n";
        return !flushedRelease || ::write(1, done, sizeof done - 1) == static_cast<ssize_t>(sizeof done - 1) ? 0 : 7;
    }
    const std::string mode = watched.toUTF8();
    if (mode == "--download") {
        if (rest.size() != 3 && rest.size() != 4)
            return 2;
        return restoreDownloaded(FilePath(rest[0]), FilePath(rest[1]), FilePath(rest[2]),
                                 rest.size() == 4 ? std::stoi(rest[3]) : -1);
    }
    if (mode == "--batch" || mode == "--batch-stop-before-commit" || mode == "--batch-stop-after-commit") {
        ALLOW_HARD_FLUSHES = true;
        FileArchiver archive;
        std::vector<WatchedFile> files;
        WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
        RestoredFileBatch batch;
        size_t tag = 0;
        for (const WatchedFile& file : files)
            if (file.getRecoveredStatus() == WatchedFile::RS_LIVE)
                archive.recoverLocalVersion(file, 0, file.getFile(), nullptr, &batch, tag++);
        auto stop = [] {
            const char stopped[] = "stopped\n";
            if (::write(1, stopped, sizeof stopped - 1) != static_cast<ssize_t>(sizeof stopped - 1))
                std::_Exit(7);
            for (;;)
                ::pause();
        };
        if (mode == "--batch-stop-before-commit")
            stop();
        if (!batch.commit().empty())
            return 6;
        if (mode == "--batch-stop-after-commit")
            stop();
        const char done[] = "done\n";
        return ::write(1, done, sizeof done - 1) == static_cast<ssize_t>(sizeof done - 1) ? 0 : 7;
    }
    FileArchiver archive;
    WatchedFile file;
    if (!WatchedFiles::getLiveWatchedFile(watched, file))
        return 4;
    archive.recoverLocalVersion(file, 0, watched, nullptr);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: corvane_restore_child DATA_FOLDER DATABASE WATCHED_FILE\n");
        return 2;
    }
    Velmora::Platform::init();
    try {
        return run(Velmora::FilePath(std::string(argv[1])), Velmora::FilePath(std::string(argv[2])),
                   Velmora::FilePath(std::string(argv[3])), std::vector<std::string>(argv + 4, argv + argc));
    } catch (Velmora::ExceptionWithLine& e) {
        std::fprintf(stderr, "corvane_restore_child: %s\n", e.getMessage().c_str());
        return 1;
    }
}
