// The serving installation of the buddy tests, as a program of its own (the core's user, settings
// and database are process-wide): it opens its data folder, reports what it holds for its buddies,
// and serves the buddy protocol on loopback until it is killed or its standard input ends.
//
//   corvane_buddy_child DATA_FOLDER PORT
//
// Its user is "dave" (the "other" key pair); its one buddy is "me" (the "owner" key pair). On
// start it empties its temporary folder, as the program does, then writes
//   held rows=<received chunk records> files=<chunk files in the share> missing=<records whose
//   file is gone>
//   listening=<port>

#include "archive/FileArchiver.h"
#include "database/DBSession.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "database/SQLiteDatabase.h"
#include "network/BuddyProtocolServer.h"
#include "network/ServerPorts.h"
#include "runtime/Exceptions.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "runtime/SettingsLoader.h"
#include "runtime/UniqueString.h"
#include "supernode/SpaceAllowances.h"
#include "support/FixtureUserKeys.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Chunk.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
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
    explicit Account(Testing::FixtureUserKeys& own) : own(own) {}
    const UserKeys& keys() override { return own; }
    bool isBuddyAllowed(const UniqueID& buddy) override { return buddy.toString() == "me"; }
    bool isBuddyBlocked(const UniqueID&) override { return false; }
    uint32_t getProxyHostMode() override { return 0; }
    Testing::FixtureUserKeys& own;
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

int run(const FilePath& data, uint32_t port) {
    namespace fs = std::filesystem;
    Settings::setDefaultSettings();
    Settings::setBackupFolderLayout(data);
    DATA_ROOT_DIR = data;
    ALLOW_HARD_FLUSHES = false;
    // Its log goes to its standard error, which the test shows.
    OUT_STREAM_PTR = &std::cerr;
    if (const char* level = std::getenv("CORVANE_BUDDY_CHILD_LOG"))
        SCREEN_DEBUG_LEVEL = std::atoi(level);
    for (const FilePath& folder : {TEMP_DIR, OTHER_PEOPLES_FILES_DIR, MY_FILES_DIR})
        fs::create_directories(folder.toUTF8());
    for (auto& entry : fs::directory_iterator(TEMP_DIR.toUTF8()))
        fs::remove_all(entry.path());
    // Each start names its files apart from the ones before it.
    uint32_t counter = static_cast<uint32_t>(::getpid()) * 1000u;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });
    Databases::initSQLite();
    Databases::Database database(new Databases::SQLiteDatabase(data / L"corvane.db"),
                                 Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::setMainDatabase(&database);
    Testing::TestLocalUser localUser;
    setLocalUser(&localUser);
    Testing::FixtureUserKeys keys("dave", "other");
    keys.addBuddy("me", Testing::fixtureKeyText("owner_public"));
    setUserKeys(&keys);
    Allowances allowances;
    globalSpaceAllowances = &allowances;
    FileArchiver archive;

    std::vector<Chunk> chunks;
    std::vector<ActualFile> files;
    archive.listReceivedChunksOfOwner(UniqueID("me"), chunks, files);
    size_t missing = 0;
    for (const ActualFile& file : files)
        missing += fs::exists(file.path.toUTF8()) ? 0 : 1;
    size_t onDisk = 0;
    for (auto& entry : fs::recursive_directory_iterator(OTHER_PEOPLES_FILES_DIR.toUTF8()))
        onDisk += entry.is_regular_file() ? 1 : 0;
    std::printf("held rows=%zu files=%zu missing=%zu\n", chunks.size(), onDisk, missing);

    Account account(keys);
    BuddyProtocolServer::Services services;
    services.account = &account;
    services.archive = &archive;
    Ports ports(port);
    BuddyTCPServer server(&keys, ports, services);
    server.threadStarter();
    std::printf("listening=%u\n", server.getListeningPorts().at(0));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.shutdown();
    globalSpaceAllowances = nullptr;
    setUserKeys(nullptr);
    setLocalUser(nullptr);
    setUniqueStringSource(nullptr);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    try {
        return run(FilePath(std::string(argv[1])), static_cast<uint32_t>(std::stoul(argv[2])));
    } catch (Velmora::ExceptionWithLine& e) {
        std::fprintf(stderr, "%s\n", e.getMessage().c_str());
        return 1;
    }
}
