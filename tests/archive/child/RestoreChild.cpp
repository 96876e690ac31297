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
// DATA_FOLDER holds the archive's folders, DATABASE is the test's main database, WATCHED_FILE the
// file to restore in place. The program folder is CORVANE_BIN_DIR, with the real xdelta3 wrapper.
// The release pass rebuilds with the test's fixed keys of the user "me".

#include "archive/FileArchiver.h"
#include "archive/PartialRestoreFiles.h"
#include "archive/QuarantineReleaser.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "database/MainDatabase.h"
#include "database/SQLiteDatabase.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Lifecycle.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "streams/UniqueString.h"
#include "support/FixtureUserKeys.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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

int run(const FilePath& data, const FilePath& databaseFile, const FilePath& watched) {
    Settings::setDefaultSettings();
    Settings::setBackupFolderLayout(data);
    DATA_ROOT_DIR = data;
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    if (!bin)
        return 3;
    BIN_DIR = FilePath(std::string(bin));
    ALLOW_HARD_FLUSHES = false;
    uint32_t counter = 500000;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });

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
    if (argc != 4) {
        std::fprintf(stderr, "usage: corvane_restore_child DATA_FOLDER DATABASE WATCHED_FILE\n");
        return 2;
    }
    Velmora::Platform::init();
    try {
        return run(Velmora::FilePath(std::string(argv[1])), Velmora::FilePath(std::string(argv[2])),
                   Velmora::FilePath(std::string(argv[3])));
    } catch (Velmora::ExceptionWithLine& e) {
        std::fprintf(stderr, "corvane_restore_child: %s\n", e.getMessage().c_str());
        return 1;
    }
}
