// The child of the kill tests: it works on a data folder and a disk location as the program does,
// taking new versions of a few files and backing their chunks up to the location, until it is
// killed. After each step it writes a line naming the step to its standard output, so that the
// test can kill it at a chosen point of its work.
//
//   corvane_kill_child DATA_FOLDER HOME_FOLDER LOCATION_FOLDER SEED
//
// DATA_FOLDER holds corvane.db and the archive's folders, HOME_FOLDER the watched files,
// LOCATION_FOLDER the location's index.db
// and chunk files; SEED varies the files' contents and keeps the unique names of runs apart.

#include "archive/FileArchiver.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "database/SQLiteDatabase.h"
#include "database/Version.h"
#include "database/WatchedVersionStore.h"
#include "locations/BackupStorageUsingFileSystem.h"
#include "locations/IndexStorageUsingDB.h"
#include "platform/FileOperations.h"
#include "platform/Lifecycle.h"
#include "runtime/Constants.h"
#include "runtime/Exceptions.h"
#include "runtime/Settings.h"
#include "runtime/SettingsLoader.h"
#include "runtime/UniqueString.h"
#include "streams/Streams.h"
#include "support/FixtureUserKeys.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Chunk.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Velmora;

class Root : public IStorageRootDir {
public:
    explicit Root(FilePath root) : root(std::move(root)) {}
    FilePath getRootDir() const override { return root; }

private:
    FilePath root;
};

void step(const char* name) {
    std::printf("%s\n", name);
    std::fflush(stdout);
}

// Lines that change from version to version, now and then long enough for several chunks.
std::string content(std::mt19937& random, uint32_t version) {
    const size_t lines = random() % 6 == 0 ? 70000 + random() % 20000 : 500 + random() % 3000;
    std::string text;
    text.reserve(lines * 32);
    for (size_t i = 0; i < lines; ++i) {
        text += "line " + std::to_string(i) + " of the file";
        if (random() % 50 == 0)
            text += ", changed in version " + std::to_string(version);
        text += "\n";
    }
    return text;
}

int run(const FilePath& data, const FilePath& home, const FilePath& locationFolder, uint32_t seed) {
    Settings::setDefaultSettings();
    Settings::setBackupFolderLayout(data);
    DATA_ROOT_DIR = data;
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    if (!bin)
        return 3;
    BIN_DIR = FilePath(std::string(bin));
    ALLOW_HARD_FLUSHES = false;
    uint32_t counter = seed * 100000;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });

    Databases::initSQLite();
    Databases::Database database(new Databases::SQLiteDatabase(data / L"corvane.db"),
                                 Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::setMainDatabase(&database);
    Testing::TestLocalUser user;
    setLocalUser(&user);
    Testing::FixtureUserKeys keys("me", "owner");
    setUserKeys(&keys);

    FileArchiver archive;
    Root root(locationFolder);
    BackupStorageUsingFileSystem storage(false, &root);
    IndexStorageUsingDB index(&root);
    LocationWatchedVersionStore records("disk", "STOREDFILES");

    std::mt19937 random(seed);
    for (uint32_t round = 0;; ++round) {
        const FilePath path = home / FilePath("file" + std::to_string(random() % 3) + ".txt");
        WatchedFile file;
        if (!WatchedFiles::getLiveWatchedFile(path, file))
            file = WatchedFile::insert(path, TimeStamp(1000 + seed), BL_NOT, WatchedFile::RS_LIVE);
        const uint32_t number = file.getVersionCount();
        {
            std::ofstream out(path.toUTF8(), std::ios::binary | std::ios::trunc);
            out << content(random, number);
        }
        Platform::setFileModifiedTime(path,
                                      TimeStamp(130000000000000000LL + (seed * 1000 + round) * 10000000LL));
        step("written");
        const Version version = archive.archiveNewVersion(file);
        step("archived");

        std::vector<Chunk> chunks;
        Chunk::getChunks(file, version, chunks);
        std::vector<std::unique_ptr<InputStream>> encoded;
        std::vector<InputStream*> streams;
        for (const Chunk& chunk : chunks) {
            encoded.push_back(chunk.openEncodedStream(version.getFileData(), keys));
            streams.push_back(encoded.back().get());
        }
        const std::vector<FilePath> stored = storage.writeBackupFiles(streams, nullptr);
        step("stored");
        index.addIndexEntries(chunks, stored);
        step("indexed");
        for (const Chunk& chunk : chunks)
            records.putChunk(chunk);
        step("recorded");
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: corvane_kill_child DATA_FOLDER HOME_FOLDER LOCATION_FOLDER SEED\n");
        return 2;
    }
    Velmora::Platform::init();
    try {
        return run(Velmora::FilePath(std::string(argv[1])), Velmora::FilePath(std::string(argv[2])),
                   Velmora::FilePath(std::string(argv[3])),
                   static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    } catch (Velmora::ExceptionWithLine& e) {
        std::fprintf(stderr, "corvane_kill_child: %s\n", e.getMessage().c_str());
        return 1;
    }
}
