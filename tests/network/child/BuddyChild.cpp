// One installation of the buddy tests, as a program of its own (the core's user, settings and
// database are process-wide): it opens its data folder, reports what it holds for its buddy,
// serves the buddy protocol on loopback, and obeys the test's commands on its standard input
// until it is killed or the input ends.
//
//   corvane_buddy_child DATA_FOLDER PORT [USER]
//
// USER is "dave" (the "other" key pair, the default) or "me" (the "owner" key pair); the buddy is
// the other one. On start it empties its temporary folder, as the program does, then writes
//   held rows=<received chunk records> files=<chunk files in the share> missing=<records whose
//   file is gone>
//   listening=<port>
// Commands, each answered with one line, the buddy being reached at BUDDY_PORT:
//   backup BUDDY_PORT   archives three versions of a file and backs all their chunks up to the
//                       buddy: "sent=<chunks stored there> of=<chunks>"
//   restore BUDDY_PORT  deletes the local copies of the versions and restores version 2 from the
//                       buddy: "restored=same" or "restored=different"
//   list BUDDY_PORT     "listed=<chunks the buddy holds for this user>"
//   deleteAll BUDDY_PORT  deletes them all there: "listed=<chunks left>"

#include "archive/FileArchiver.h"
#include "archive/PendingDownloads.h"
#include "database/DBSession.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "database/MainDatabase.h"
#include "database/SQLiteDatabase.h"
#include "locations/LocationDirectory.h"
#include "network/BackupBuddy.h"
#include "network/BuddyProtocolServer.h"
#include "network/ServerPorts.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "streams/UniqueString.h"
#include "supernode/LocalUser.h"
#include "supernode/SpaceAllowances.h"
#include "support/FixtureUserKeys.h"
#include "support/RandomBytes.h"
#include "watch/Chunk.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace Velmora;

struct Allowances : SpaceAllowances {
    uint32_t getTotalBackupAllowance() const override { return 1000; }
    uint32_t getTotalSharedSpace() const override { return 1000; }
};

struct Account : BuddyServerAccount {
    Account(Testing::FixtureUserKeys& own, std::string buddy) : own(own), buddy(std::move(buddy)) {}
    const UserKeys& keys() override { return own; }
    bool isBuddyAllowed(const UniqueID& id) override { return id.toString() == buddy; }
    bool isBuddyBlocked(const UniqueID&) override { return false; }
    uint32_t getProxyHostMode() override { return 0; }
    Testing::FixtureUserKeys& own;
    std::string buddy;
};

struct OwnUser : LocalUser {
    explicit OwnUser(std::string id) : id(std::move(id)) {}
    UniqueID getUniqueID() const override { return UniqueID(id); }
    std::string getFilenameKey() const override { return std::string(32, 'k'); }
    std::string id;
};

struct OneLocation : LocationDirectory {
    explicit OneLocation(BackupLocation* location) : location(location) {}
    BackupLocation* getLocation(const UniqueID& id) override {
        return id == location->getUniqueID() ? location : nullptr;
    }
    void getBackupLocations(std::vector<BackupLocation*>& out) override { out.push_back(location); }
    void getFullSyncLocations(std::vector<BackupLocation*>&) override {}
    BackupLocation* location;
};

using Testing::randomBytes;

// The user's side: a file with three versions, and the buddy as its one location.
class Client {
public:
    Client(FileArchiver& archive, BuddyServices services, std::string buddyId, std::string buddyKey,
           const FilePath& home)
        : archive(archive), services(std::move(services)), buddyId(std::move(buddyId)),
          buddyKey(std::move(buddyKey)), home(home) {}

    std::unique_ptr<BackupBuddy> buddyAt(uint32_t port) {
        RemoteObjectDetails details;
        details.id = UniqueID(buddyId);
        details.setPublicKey(buddyKey);
        details.localAddress = IPAddressesAndPorts({"127.0.0.1"}, {port});
        details.address = IPAddressMultiplePorts("127.0.0.1", {port});
        details.freeSharedSpace = 500;
        return std::make_unique<BackupBuddy>(true, details, services);
    }

    std::string backup(uint32_t port) {
        const FilePath path = home / FilePath("album.bin");
        std::ofstream(path.toUTF8(), std::ios::binary);
        file = WatchedFile::insert(path, TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
        std::string content = randomBytes(3 * 1024 * 1024 + 321, static_cast<uint32_t>(buddyId.size()));
        std::vector<Chunk> chunks;
        for (uint32_t v = 0; v < 3; ++v) {
            content.replace(4099 * (v + 1), 9, "version " + std::to_string(v));
            contents.push_back(content);
            std::ofstream(path.toUTF8(), std::ios::binary | std::ios::trunc) << content;
            Platform::setFileModifiedTime(path, TimeStamp(130000000000000000LL + v * 10000000LL));
            archive.archiveNewVersion(file);
            Chunk::getChunks(file, v, chunks);
        }
        const std::vector<Chunk> stored = buddyAt(port)->backupChunks(chunks, nullptr);
        return "sent=" + std::to_string(stored.size()) + " of=" + std::to_string(chunks.size());
    }

    std::string restore(uint32_t port) {
        for (uint32_t v = 0; v < 3; ++v)
            file.getVersion(v).deleteLocalCache();
        std::unique_ptr<BackupBuddy> buddy = buddyAt(port);
        // Reached first, as the ping does: the downloads ask only locations that are connected.
        buddy->connect();
        OneLocation locations(buddy.get());
        archive.setLocationDirectory(&locations);
        archive.getPendingDownloads().addPendingVersion(WatchedFileVersionPair{file, 2});
        archive._downloadPendingChunks();
        std::vector<FileReconstructionException> failures;
        const uint32_t limit = 30000;
        archive.checkQuarantineFilesForRelease(failures, &limit, nullptr);
        archive.getPendingDownloads().clear();
        archive.setLocationDirectory(nullptr);
        const FilePath out = home / FilePath("restored.bin");
        archive.uncompressWatchedFileTo(file, 2, out);
        std::ifstream in(out.toUTF8(), std::ios::binary);
        std::stringstream restored;
        restored << in.rdbuf();
        return std::string("restored=") + (restored.str() == contents.at(2) ? "same" : "different");
    }

    std::string list(uint32_t port) {
        std::vector<Chunk> chunks;
        buddyAt(port)->listLiveChunks(chunks, nullptr);
        return "listed=" + std::to_string(chunks.size());
    }

    std::string deleteAll(uint32_t port) {
        buddyAt(port)->deleteAllChunks();
        return list(port);
    }

private:
    FileArchiver& archive;
    BuddyServices services;
    std::string buddyId;
    std::string buddyKey;
    FilePath home;
    WatchedFile file;
    std::vector<std::string> contents;
};

struct Ports : ServerPorts {
    explicit Ports(uint32_t port) : port(port) {}
    std::vector<uint32_t> getTCPPortsToBind() override { return {port}; }
    void setBoundTCPPorts(const std::vector<uint32_t>& failed) override {
        if (!failed.empty())
            THROW_EXCEPTION(CannotBindToPortException(port, 0));
    }
    std::string getBindAddress() override { return "127.0.0.1"; }
    uint32_t port;
};

int run(const FilePath& data, uint32_t port, const std::string& me) {
    const bool dave = me == "dave";
    const std::string buddy = dave ? "me" : "dave";
    namespace fs = std::filesystem;
    Settings::setDefaultSettings();
    Settings::setBackupFolderLayout(data);
    DATA_ROOT_DIR = data;
    ALLOW_HARD_FLUSHES = false;
    // Its log goes to its standard error, which the test shows.
    OUT_STREAM_PTR = &std::cerr;
    if (const char* level = std::getenv("CORVANE_BUDDY_CHILD_LOG"))
        SCREEN_DEBUG_LEVEL = std::atoi(level);
    if (const char* bin = std::getenv("CORVANE_BIN_DIR"))
        BIN_DIR = FilePath(std::string(bin));
    const FilePath home = data / FilePath("home");
    for (const FilePath& folder :
         {TEMP_DIR, OTHER_PEOPLES_FILES_DIR, MY_FILES_DIR, QUARANTINE_DIR, DECOMP_CACHE, home})
        fs::create_directories(folder.toUTF8());
    for (auto& entry : fs::directory_iterator(TEMP_DIR.toUTF8()))
        fs::remove_all(entry.path());
    // Each start names its files apart from the ones before it.
    uint32_t counter = static_cast<uint32_t>(::getpid()) * 1000u;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });
    Databases::initSQLite();
    Databases::Database database(Databases::makeLocalDatabaseBackEnd(data / L"corvane.db"),
                                 Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::setMainDatabase(&database);
    OwnUser localUser(me);
    setLocalUser(&localUser);
    Testing::FixtureUserKeys keys(me, dave ? "other" : "owner");
    const std::string buddyKey = Testing::fixtureKeyText(dave ? "owner_public" : "other_public");
    keys.addBuddy(buddy, buddyKey);
    setUserKeys(&keys);
    Allowances allowances;
    globalSpaceAllowances = &allowances;
    FileArchiver archive;
    archiver = &archive;

    std::vector<Chunk> chunks;
    std::vector<ActualFile> files;
    archive.listReceivedChunksOfOwner(UniqueID(buddy), chunks, files);
    size_t missing = 0;
    for (const ActualFile& file : files)
        missing += fs::exists(file.path.toUTF8()) ? 0 : 1;
    size_t onDisk = 0;
    for (auto& entry : fs::recursive_directory_iterator(OTHER_PEOPLES_FILES_DIR.toUTF8()))
        onDisk += entry.is_regular_file() ? 1 : 0;
    std::printf("held rows=%zu files=%zu missing=%zu\n", chunks.size(), onDisk, missing);

    Account account(keys, buddy);
    BuddyProtocolServer::Services services;
    services.account = &account;
    services.archive = &archive;
    Ports ports(port);
    BuddyTCPServer server(&keys, ports, services);
    server.threadStarter();
    std::printf("listening=%u\n", server.getListeningPorts().at(0));
    std::fflush(stdout);
    BuddyServices buddyServices;
    buddyServices.user = &keys;
    buddyServices.archive = &archive;
    Client client(archive, buddyServices, buddy, buddyKey, home);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream command(line);
        std::string verb;
        uint32_t buddyPort = 0;
        command >> verb >> buddyPort;
        std::string answer;
        try {
            if (verb == "backup")
                answer = client.backup(buddyPort);
            else if (verb == "restore")
                answer = client.restore(buddyPort);
            else if (verb == "list")
                answer = client.list(buddyPort);
            else if (verb == "deleteAll")
                answer = client.deleteAll(buddyPort);
            else
                answer = "unknown";
        } catch (ExceptionWithLine& e) {
            answer = "failed " + e.getMessage();
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    server.shutdown();
    archiver = nullptr;
    globalSpaceAllowances = nullptr;
    setUserKeys(nullptr);
    setLocalUser(nullptr);
    setUniqueStringSource(nullptr);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4)
        return 2;
    try {
        return run(FilePath(std::string(argv[1])), static_cast<uint32_t>(std::stoul(argv[2])),
                   argc == 4 ? std::string(argv[3]) : std::string("dave"));
    } catch (Velmora::ExceptionWithLine& e) {
        std::fprintf(stderr, "%s\n", e.getMessage().c_str());
        return 1;
    }
}
