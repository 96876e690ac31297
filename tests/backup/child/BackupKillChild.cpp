// The child of the backup manager's kill test: it opens the test's database and archive, reloads
// the test's disk location and lets the backup manager's own slot works send the queued chunks,
// until it is killed. It writes "started" once the works run.
//
//   corvane_backup_kill_child DATABASE_FILE DATA_FOLDER LOCATION_FOLDER SEED

#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "database/OfflineMessageCollectionDB.h"
#include "database/SQLiteDatabase.h"
#include "locations/FileSystemLocation.h"
#include "platform/Lifecycle.h"
#include "platform/Threads.h"
#include "runtime/Exceptions.h"
#include "runtime/Settings.h"
#include "runtime/SettingsLoader.h"
#include "runtime/Thread.h"
#include "runtime/UniqueString.h"
#include "supernode/BackupScores.h"
#include "supernode/UserOfflineMessages.h"
#include "support/FixtureUserKeys.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace Velmora;

struct OneCopy : BackupScores {
    uint32_t getIdealBackupScore() const override { return 1; }
    uint32_t getMinimumBackupScore() const override { return 1; }
};

int run(const FilePath& databaseFile, const FilePath& data, const FilePath& locationFolder, uint32_t seed) {
    Settings::setDefaultSettings();
    Settings::setBackupFolderLayout(data);
    DATA_ROOT_DIR = data;
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    if (!bin)
        return 3;
    BIN_DIR = FilePath(std::string(bin));
    ALLOW_HARD_FLUSHES = false;
    BACKUPMANAGER_DISPATCH_PAUSE = 10;
    uint32_t counter = seed * 100000;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });

    Databases::initSQLite();
    Databases::Database database(new Databases::SQLiteDatabase(databaseFile),
                                 Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::setMainDatabase(&database);
    Testing::FixtureUserKeys keys("me", "owner");
    setLocalUser(&keys);
    setUserKeys(&keys);
    Databases::OfflineMessageCollectionDB outbox(database, "OFFLINE_MESSAGES");
    setUserOfflineMessages(&outbox);
    FileArchiver archive;
    archiver = &archive;

    std::unique_ptr<FileSystemLocation> location =
        FileSystemLocation::reloadFromPath(BACKUP_LOCATION_FILE_SYSTEM, "me", locationFolder);
    location->connect();
    WorkManager workManager(nullptr, 2);
    OneCopy scores;
    BackupManager::Services services;
    services.workManager = &workManager;
    services.archive = &archive;
    services.scores = &scores;
    BackupManager manager(services);
    manager.getCollection().addLocation(location.release());
    manager.startRecurringServices();
    manager.scheduleBackupsNow();
    workManager.start();
    std::printf("started\n");
    std::fflush(stdout);
    for (;;)
        Platform::sleepMs(1000);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: corvane_backup_kill_child DATABASE_FILE DATA_FOLDER LOCATION_FOLDER SEED\n");
        return 2;
    }
    Velmora::Platform::init();
    try {
        return run(Velmora::FilePath(std::string(argv[1])), Velmora::FilePath(std::string(argv[2])),
                   Velmora::FilePath(std::string(argv[3])),
                   static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    } catch (Velmora::ExceptionWithLine& e) {
        std::fprintf(stderr, "corvane_backup_kill_child: %s\n", e.getMessage().c_str());
        return 1;
    }
}
