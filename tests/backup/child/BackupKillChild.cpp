// The child of the backup manager's kill tests. It opens the test's database and archive, then
// either reloads the test's disk location and lets the backup manager's own slot works send the
// queued chunks, or imports the backups of the user "buddy" from the test's drive folder; it
// writes "started" once the works run or the import begins, and runs until it is killed.
//
//   corvane_backup_kill_child DATABASE_FILE DATA_FOLDER LOCATION_FOLDER SEED
//   corvane_backup_kill_child import DATABASE_FILE DATA_FOLDER DRIVE_FOLDER
//   corvane_backup_kill_child mail DATABASE_FILE DATA_FOLDER SERVER_ADDRESS CA_FILE USER PASSWORD
//
// The mail form logs on to the central server (the tests' stand-in) as the user, writes
// "started" and runs one mail pass into the database's message store.

#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/ImportBackups.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "database/MainDatabase.h"
#include "database/OfflineMessageCollectionDB.h"
#include "database/SQLiteDatabase.h"
#include "locations/FileSystemLocation.h"
#include "platform/Exceptions.h"
#include "platform/Lifecycle.h"
#include "platform/Settings.h"
#include "platform/TextConversion.h"
#include "platform/Thread.h"
#include "platform/Threads.h"
#include "runtime/SettingsLoader.h"
#include "streams/UniqueString.h"
#include "supernode/BackupScores.h"
#include "supernode/SpaceAllowances.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "supernode/UserOfflineMessages.h"
#include "support/FixtureUserKeys.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace Velmora;

// Runs one backup, import or mail operation in a process that a test can kill partway. main
// chooses the form by the argument count and the first word, and hands over to run, runImport or
// runMail. Each of these sets the settings first, then the source of unique names, the main
// database, the global objects and finally the object that does the work. The globals point to
// locals of these functions, which therefore sleep forever at the end instead of returning. Exit
// codes tell early ends apart: 1 for an exception, 2 for wrong usage, 3 for a missing environment
// variable, 4 for a refused log-on.
struct OneCopy : BackupScores {
    uint32_t getIdealBackupScore() const override { return 1; }
    uint32_t getMinimumBackupScore() const override { return 1; }
};

int run(const FilePath& databaseFile, const FilePath& data, const FilePath& locationFolder, uint32_t seed) {
    // Comes before the assignments below, which replace some of the defaults and would be lost if
    // this ran after them.
    Settings::setDefaultSettings();
    Settings::setBackupFolderLayout(data);
    DATA_ROOT_DIR = data;
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    if (!bin)
        return 3;
    BIN_DIR = FilePath(std::string(bin));
    ALLOW_HARD_FLUSHES = false;
    BACKUPMANAGER_DISPATCH_PAUSE = 10;
    // Gives each seed its own range of names: seed 1 starts at 100000, seed 2 at 200000, so they
    // stay apart for the first 100000 names. The 32-bit product wraps from seed 42950 on.
    uint32_t counter = seed * 100000;
    // The function holds a reference to the local counter, so names may be drawn only while run is
    // on the stack.
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });

    Databases::initSQLite();
    Databases::Database database(Databases::makeLocalDatabaseBackEnd(databaseFile),
                                 Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::setMainDatabase(&database);
    Testing::FixtureUserKeys keys("me", "owner");
    setLocalUser(&keys);
    setUserKeys(&keys);
    // Declared after the database it uses, so it would also be destroyed before it.
    Databases::OfflineMessageCollectionDB outbox(database, "OFFLINE_MESSAGES");
    setUserOfflineMessages(&outbox);
    FileArchiver archive;
    archiver = &archive;

    std::unique_ptr<FileSystemLocation> location =
        FileSystemLocation::reloadFromPath(BACKUP_LOCATION_FILE_SYSTEM, "me", locationFolder);
    // The location is connected before the collection gets it, so the slot works find it ready.
    location->connect();
    WorkManager workManager(nullptr, 2);
    OneCopy scores;
    BackupManager::Services services;
    services.workManager = &workManager;
    services.archive = &archive;
    services.scores = &scores;
    BackupManager manager(services);
    // release() gives up ownership to the collection; location is null from here on.
    manager.getCollection().addLocation(location.release());
    manager.startRecurringServices();
    manager.scheduleBackupsNow();
    // Started last, once the location is in place and the backups are scheduled.
    workManager.start();
    std::printf("started\n");
    // Output to a pipe is buffered, and a killed process never flushes it; without this the parent
    // might wait for "started" in vain.
    std::fflush(stdout);
    // Keeps the database, archive and manager alive while the work manager's works use them.
    for (;;)
        Platform::sleepMs(1000);
}

struct BuddyAllowed : ImportAccount {
    bool isBuddyAllowed(const UniqueID& buddy) override { return buddy.toString() == "buddy"; }
    // Any other user gets an exception, not an empty key, so a wrong owner shows up as an error.
    std::string getBuddyPublicKey(const UniqueID& buddy) override {
        if (buddy.toString() != "buddy")
            THROW_EXCEPTION(InvalidArgException("Couldn't get public key for user " + buddy.toString()));
        return Testing::fixtureKeyText("other_public");
    }
};

// Constant figures: what is already stored does not change them.
struct PlentyOfSpace : SpaceAllowances {
    uint32_t getTotalBackupAllowance() const override { return 1024; }
    uint32_t getTotalSharedSpace() const override { return 1024; }
};

int runImport(const FilePath& databaseFile, const FilePath& data, const FilePath& drive) {
    Settings::setDefaultSettings();
    Settings::setBackupFolderLayout(data);
    DATA_ROOT_DIR = data;
    // Must follow setBackupFolderLayout, so that this folder is the one that counts.
    TEMP_DIR = data / L"Temp";
    ALLOW_HARD_FLUSHES = false;
    // Where run would start with seed 9; the mail form's 800000 matches seed 8. The two forms'
    // names stay apart for the first 100000.
    uint32_t counter = 900000;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });

    Databases::initSQLite();
    Databases::Database database(Databases::makeLocalDatabaseBackEnd(databaseFile),
                                 Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::setMainDatabase(&database);
    Testing::FixtureUserKeys keys("me", "owner");
    setLocalUser(&keys);
    setUserKeys(&keys);
    PlentyOfSpace space;
    globalSpaceAllowances = &space;
    FileArchiver archive;
    archiver = &archive;
    // Reports 2^40 free whatever the real disk has, so the import does not depend on the machine.
    archive.setFreeSpaceReader([](const FilePath&) { return uint64_t(1) << 40; });
    BuddyAllowed account;

    ImportOthersBackups::Services services;
    services.archive = &archive;
    services.account = &account;
    // The same name as the fixture keys of the local user above.
    services.currentUserID = "me";
    ImportOthersBackups import(services, drive);
    // Written before the import, so a kill that follows can fall anywhere in it. The "done" line
    // appears only if the import finished first, which tells the parent that the kill came too
    // late.
    std::printf("started\n");
    std::fflush(stdout);
    import.runImportOthersBackups(nullptr);
    std::printf("done %u\n", import.getImported());
    std::fflush(stdout);
    for (;;)
        Platform::sleepMs(1000);
}

int runMail(const FilePath& databaseFile, const FilePath& data, const std::string& address,
            const std::string& ca, const std::string& user, const std::string& password) {
    Settings::setDefaultSettings();
    Settings::setBackupFolderLayout(data);
    DATA_ROOT_DIR = data;
    ALLOW_HARD_FLUSHES = false;
    SUPERNODE_ADDRESS = address;
    SUPERNODE_PUSH_ADDRESS = "";
    SSL_CERT_PEM_FILE = FilePath(ca);
    uint32_t counter = 800000;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });

    Databases::initSQLite();
    Databases::Database database(Databases::makeLocalDatabaseBackEnd(databaseFile),
                                 Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::setMainDatabase(&database);
    Databases::OfflineMessageCollectionDB store(database, "OFFLINE_MESSAGES");
    setUserOfflineMessages(&store);
    User account(false, &store);
    // The user and the server connection need each other: the connection takes the account by
    // reference, and the account gets its pointer afterwards. Both must be joined before the
    // log-on.
    SuperNode server(account);
    account.setSuperNode(&server);
    // A refused log-on ends the program before "started", so the parent never takes it for a
    // running mail pass.
    if (!account.recoverExistingUser(UniqueID(user), Platform::fromUTF8(password)))
        return 4;
    // Only the server connection is filled in; the manager is built for the mail pass alone, and
    // other work would need more services.
    BackupManager::Services services;
    services.superNode = &server;
    BackupManager manager(services);
    std::printf("started\n");
    std::fflush(stdout);
    // The result is not looked at: "done" says that the pass returned, not that it succeeded.
    manager.sendAndReceiveMail(nullptr);
    std::printf("done\n");
    std::fflush(stdout);
    for (;;)
        Platform::sleepMs(1000);
}

} // namespace

int main(int argc, char** argv) {
    // The import and the plain form both have four arguments, so the first word decides; a
    // database file named just "import" cannot be given to the plain form.
    if (argc == 5 && std::string(argv[1]) == "import") {
        Velmora::Platform::init();
        try {
            return runImport(Velmora::FilePath(std::string(argv[2])), Velmora::FilePath(std::string(argv[3])),
                             Velmora::FilePath(std::string(argv[4])));
        } catch (Velmora::ExceptionWithLine& e) {
            // Errors go to stderr, leaving stdout to the "started" and "done" lines the parent
            // reads.
            std::fprintf(stderr, "corvane_backup_kill_child: %s\n", e.getMessage().c_str());
            return 1;
        }
    }
    // "mail" with another number of arguments falls through: with four in all it is taken as the
    // plain form's database file, otherwise the usage text follows.
    if (argc == 8 && std::string(argv[1]) == "mail") {
        Velmora::Platform::init();
        try {
            return runMail(Velmora::FilePath(std::string(argv[2])), Velmora::FilePath(std::string(argv[3])),
                           argv[4], argv[5], argv[6], argv[7]);
        } catch (Velmora::ExceptionWithLine& e) {
            std::fprintf(stderr, "corvane_backup_kill_child: %s\n", e.getMessage().c_str());
            return 1;
        }
    }
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: corvane_backup_kill_child DATABASE_FILE DATA_FOLDER LOCATION_FOLDER SEED\n");
        return 2;
    }
    Velmora::Platform::init();
    try {
        // strtoul gives 0 for a seed that is not a number, so the names then start from counter 0
        // and no error is raised.
        return run(Velmora::FilePath(std::string(argv[1])), Velmora::FilePath(std::string(argv[2])),
                   Velmora::FilePath(std::string(argv[3])),
                   static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    } catch (Velmora::ExceptionWithLine& e) {
        std::fprintf(stderr, "corvane_backup_kill_child: %s\n", e.getMessage().c_str());
        return 1;
    }
}
