// One user's installation for the two-user mail tests, run as a child program: it opens (or
// makes, from the program's template) the database in the data folder, logs on to the central
// server (the tests' stand-in) as the user, or creates the account first, and builds the backup
// manager with its archive, its buddies from the server's records and its outbox. The buddies
// are the program's buddy locations without the means to connect: to this installation every
// buddy is offline, so all that passes between the users goes through the central server. Then it
// reads one command a line from its input and answers each with one line, "ok ..." or "error ...".
//
//   corvane_mail_user_child DATA_FOLDER SERVER_ADDRESS CA_FILE USER PASSWORD [create]
//
// Commands:
//   key                       the account's public key, without line ends
//   addbuddy ID               asks the server to make ID a buddy (and so asks ID for permission)
//   handshake                 the log-on pass: buddies merged from the server's records; answers
//                             with its result and the questions it asked, ";"-joined
//   permissions               the permission pass; answers with the questions it asked, ";"-joined
//   answer ID yes|no          the user's answer to a question; answers with ID's cached key
//   permit ID yes|no          the user changes ID's permission
//   send ID TYPE [TEXT]       sends a message (15: the chunk-list request; 36: TEXT)
//   mail                      one mail pass; answers with its result and the notices, "|"-joined
//   outbox                    the number of messages stored, to go or to be handled
//   hold OWNER PATH           the archive receives a chunk of OWNER's run of PATH
//   holds OWNER PATH          whether the archive holds it
//   records LOCATION PATH     whether the location has records of this user's run of PATH
//   deleterun PATH            deletes this user's run of PATH from every location
//   removebuddy ID            removes the buddy's location
//   adddisk FOLDER NAME       a new disk location in FOLDER; answers with its id
//   connect ID                tries to reach the location, as its ping does; answers whether it is
//   backupfile FILE           archives a new version of the file for backup
//   slot                      runs the disk locations' slot until it has nothing left to do
//   filerecords ID FILE       whether the location has records of the file's run
//   deletefile FILE           deletes the file's run from every location
//   synclocations             the other-locations pass
//   locations                 the ids of the locations, ";"-joined, in the collection's order
//   quit                      ends the program

#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/UserInterface.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "database/MainDatabase.h"
#include "database/OfflineMessageCollectionDB.h"
#include "database/SQLiteDatabase.h"
#include "locations/BackupLocationCollection.h"
#include "locations/FileSystemLocation.h"
#include "network/BackupBuddy.h"
#include "network/BuddyWiring.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Lifecycle.h"
#include "platform/Settings.h"
#include "platform/TextConversion.h"
#include "runtime/SettingsLoader.h"
#include "streams/UniqueString.h"
#include "supernode/BackupScores.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "watch/Chunk.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedVersionID.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace Velmora;

std::string withoutLineEnds(std::string text) {
    std::erase(text, '\n');
    std::erase(text, '\r');
    return text;
}

// A notice on one line: its line ends written as "\n".
std::string oneLine(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// The notices the user would see, kept until a command reports them.
class NoticeList : public UserInterface {
public:
    void messageHandler(const std::string& text) override { note(text); }
    void askAboutBuddyPermissionsHandler(const UniqueID& id, const std::string& email,
                                         BuddyBooleanCallBack*) override {
        note("ask " + id.toString() + " " + email);
    }
    std::string take(const char* separator) {
        std::lock_guard<std::mutex> guard(lock);
        std::string out;
        for (size_t i = 0; i < notices.size(); ++i)
            out += (i ? separator : "") + oneLine(notices[i]);
        notices.clear();
        return out;
    }

private:
    void note(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        notices.push_back(text);
    }
    std::mutex lock;
    std::vector<std::string> notices;
};

struct OneCopy : BackupScores {
    uint32_t getIdealBackupScore() const override { return 1; }
    uint32_t getMinimumBackupScore() const override { return 1; }
};

// The run of a file of the owner, and its first chunk, as the tests name them.
WatchedFileRun runOf(const std::string& owner, const std::string& path) {
    return WatchedFileRun(UniqueID(owner), FilePathEncrypted(path), TimeStamp(1000));
}

Chunk chunkOf(const std::string& owner, const std::string& path) {
    const WatchedVersionID id(runOf(owner, path), 0, TimeStamp(2000), 300, "\1\2\3\4", "\5\6\7\10", 40);
    return Chunk(id, 0, 10, 10);
}

class Installation {
public:
    Installation(const FilePath& data, const std::string& userId, const std::string& password, bool create)
        : store(openDatabase(data), "OFFLINE_MESSAGES"), account(false, &store), server(account) {
        account.setSuperNode(&server);
        account.setEmail(userId + "@example.org");
        const bool loggedOn =
            create ? account.createNewUser(UniqueID(userId), Platform::fromUTF8(password), false)
                   : account.recoverExistingUser(UniqueID(userId), Platform::fromUTF8(password));
        if (!loggedOn)
            THROW_EXCEPTION(Exception("The central server did not take the account " + userId));
        // No router here: nothing to map. The installation binds no socket of its own, so the
        // account's RDHP ports are never taken.
        account.setUseUPnP(false);
        account.install();
        archive.setFreeSpaceReader([](const FilePath&) { return uint64_t(1) << 40; });
        archiver = &archive;

        BuddyServices buddyServices;
        buddyServices.user = &account;
        buddyServices.archive = &archive;
        buddyServices.isGuestMode = [] { return false; };
        buddies = std::make_unique<BackupBuddyFactory>(buddyServices);
        BackupManager::Services services;
        services.archive = &archive;
        services.userInterface = &notices;
        services.scores = &scores;
        services.superNode = &server;
        services.buddies = buddies.get();
        BackupBuddyFactory* factory = buddies.get();
        services.newBuddyFromDetails = [factory](const SuperNodeBuddyDetails& details) {
            return std::unique_ptr<NewBackupBuddy>(std::make_unique<NewBackupBuddyFromDetails>(
                toRemoteObjectDetails(details), factory->getServices()));
        };
        services.updateKnownBuddy = [this](BackupLocation*, const SuperNodeBuddyDetails& details) {
            return updateBackupBuddy(manager->getCollection(), toRemoteObjectDetails(details));
        };
        manager = std::make_unique<BackupManager>(services);
    }
    ~Installation() {
        manager.reset();
        archiver = nullptr;
        User::uninstall();
    }

    // One command; its answer without "ok ".
    std::string run(const std::string& line) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "key")
            return withoutLineEnds(account.getPublicKey());
        if (command == "addbuddy") {
            server.addBuddy(word(words));
            return "";
        }
        if (command == "handshake") {
            const bool done = manager->handshakeWithSuperNode(nullptr);
            notices.userInterfaceWorkOnce();
            return std::to_string(done) + " " + notices.take(";");
        }
        if (command == "permissions") {
            const bool done = manager->syncPermissionsWithSuperNode();
            notices.userInterfaceWorkOnce();
            return std::to_string(done) + " " + notices.take(";");
        }
        if (command == "answer" || command == "permit") {
            const UniqueID buddy(word(words));
            const bool allow = word(words) == "yes";
            if (command == "answer")
                manager->getUserChosePermissionsCallback()->answer(buddy, allow, nullptr);
            else
                account.setBuddyPermission(buddy, allow, nullptr);
            std::string key;
            account.PermittedBuddyKeys.keys.get(buddy, key);
            return std::to_string(account.getBuddyPermissionState(buddy)) + " " + withoutLineEnds(key);
        }
        if (command == "send") {
            const UniqueID to(word(words));
            const int type = std::stoi(word(words));
            OfflineMessage message;
            if (type == OM_LIST_MY_CHUNKS_REQUEST) {
                message = BackupManager::makeListMyChunksRequest();
            } else {
                message.message = type;
                std::string text;
                std::getline(words >> std::ws, text);
                message.data = bytes(text);
            }
            manager->sendOfflineMessage(to, true, &message, nullptr);
            return "";
        }
        if (command == "mail") {
            const bool done = manager->sendAndReceiveMail(nullptr);
            notices.userInterfaceWorkOnce();
            return std::to_string(done) + " " + notices.take("|");
        }
        if (command == "outbox") {
            std::vector<OfflineMessage> all;
            store.getAll(all);
            return std::to_string(all.size());
        }
        if (command == "hold") {
            const std::string owner = word(words);
            const Chunk chunk = chunkOf(owner, word(words));
            const FilePath received =
                TEMP_DIR / Platform::fromUTF8("received" + std::to_string(++receivedFiles));
            std::ofstream(received.toUTF8(), std::ios::binary) << "chunk of " << owner;
            archive.saveReceivedChunk(received, chunk);
            return "";
        }
        if (command == "holds") {
            const std::string owner = word(words);
            return std::to_string(archive.findReceivedChunk(chunkOf(owner, word(words))));
        }
        if (command == "records") {
            BackupLocation* location = manager->getCollection().getLocation(UniqueID(word(words)));
            if (!location)
                THROW_EXCEPTION(Exception("No such location"));
            return std::to_string(
                location->hasChunksOfFile(runOf(account.getUniqueID().toString(), word(words))));
        }
        if (command == "deleterun") {
            manager->deleteWatchedFileRunsFromLocations(
                {runOf(account.getUniqueID().toString(), word(words))}, nullptr);
            return "";
        }
        if (command == "removebuddy") {
            manager->getCollection().deleteBackupLocation(UniqueID(word(words)), nullptr);
            return "";
        }
        if (command == "adddisk") {
            const FilePath folder = FilePath(word(words));
            std::unique_ptr<FileSystemLocation> disk = FileSystemLocation::createNewInstance(
                BACKUP_LOCATION_FILE_SYSTEM, account.getUniqueID().toString(), folder, word(words), false,
                false);
            disk->connect();
            const std::string id = disk->getUniqueID().toString();
            manager->getCollection().addLocation(disk.release());
            return id;
        }
        if (command == "connect") {
            BackupLocation* location = manager->getCollection().getLocation(UniqueID(word(words)));
            if (!location)
                THROW_EXCEPTION(Exception("No such location"));
            try {
                location->connect();
            } catch (NetworkException&) {
            }
            return std::to_string(location->isConnected());
        }
        if (command == "backupfile") {
            const FilePath path(word(words));
            WatchedFile file =
                WatchedFile::insert(path, Platform::getCurrentTime(), BL_NOT, WatchedFile::RS_LIVE);
            archive.archiveNewVersion(file);
            runs[path.toUTF8()] = file.getWatchedFileRun();
            return "";
        }
        if (command == "slot") {
            int rounds = 0;
            while (rounds < 100 && manager->doLocationInteractions(SLOT_KIND_DISK))
                ++rounds;
            return std::to_string(rounds);
        }
        if (command == "filerecords") {
            BackupLocation* location = manager->getCollection().getLocation(UniqueID(word(words)));
            if (!location)
                THROW_EXCEPTION(Exception("No such location"));
            return std::to_string(location->hasChunksOfFile(runOfFile(word(words))));
        }
        if (command == "deletefile") {
            manager->deleteWatchedFileRunsFromLocations({runOfFile(word(words))}, nullptr);
            return "";
        }
        if (command == "synclocations")
            return std::to_string(manager->syncOtherBackupLocations());
        if (command == "locations") {
            std::vector<BackupLocation*> locations;
            manager->getCollection().getBackupLocations(locations);
            std::string out;
            for (size_t i = 0; i < locations.size(); ++i)
                out += (i ? ";" : "") + locations[i]->getUniqueID().toString();
            return out;
        }
        THROW_EXCEPTION(InvalidArgException("Unknown command " + command));
    }

private:
    static Databases::Database& openDatabase(const FilePath& data) {
        const std::filesystem::path file = std::filesystem::path(data.toUTF8()) / "corvane.db";
        if (!std::filesystem::exists(file))
            std::filesystem::copy_file(CORVANE_TEMPLATE_DATABASE, file);
        Databases::initSQLite();
        static Databases::Database database(Databases::makeLocalDatabaseBackEnd(FilePath(file.string())),
                                            Databases::MAIN_DATABASE_POOL_LIMITS);
        Databases::setMainDatabase(&database);
        return database;
    }
    WatchedFileRun runOfFile(const std::string& path) const {
        auto found = runs.find(path);
        if (found == runs.end())
            THROW_EXCEPTION(InvalidArgException("Not backed up here: " + path));
        return found->second;
    }
    static std::string word(std::istringstream& words) {
        std::string text;
        if (!(words >> text))
            THROW_EXCEPTION(InvalidArgException("A word is missing"));
        return text;
    }

    Databases::OfflineMessageCollectionDB store;
    User account;
    SuperNode server;
    FileArchiver archive;
    NoticeList notices;
    OneCopy scores;
    std::unique_ptr<BackupBuddyFactory> buddies;
    std::unique_ptr<BackupManager> manager;
    size_t receivedFiles = 0;
    std::map<std::string, WatchedFileRun> runs;
};

int runInstallation(const FilePath& data, const std::string& address, const std::string& ca,
                    const std::string& user, const std::string& password, bool create) {
    Settings::setDefaultSettings();
    Settings::setBackupFolderLayout(data);
    DATA_ROOT_DIR = data;
    // The folders a first start makes.
    for (const FilePath& folder :
         {OTHER_PEOPLES_FILES_DIR, MY_FILES_DIR, QUARANTINE_DIR, TEMP_DIR, DECOMP_CACHE})
        std::filesystem::create_directories(folder.toUTF8());
    ALLOW_HARD_FLUSHES = false;
    BACKUPMANAGER_DISPATCH_PAUSE = 10;
    // Versions are stored through the program folder's xdelta3 wrapper.
    if (const char* bin = std::getenv("CORVANE_BIN_DIR"))
        BIN_DIR = FilePath(std::string(bin));
    SUPERNODE_ADDRESS = address;
    SUPERNODE_PUSH_ADDRESS = "";
    SSL_CERT_PEM_FILE = FilePath(ca);
    // Apart from the other installations' names however the counters go.
    uint32_t counter = static_cast<uint32_t>(::getpid()) * 1000;
    setUniqueStringSource([&counter] { return generateUniqueString(counter); });

    Installation installation(data, user, password, create);
    std::cout << "started" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "quit")
            break;
        try {
            std::cout << "ok " << installation.run(line) << std::endl;
        } catch (ExceptionWithLine& e) {
            std::cout << "error " << withoutLineEnds(e.getMessage()) << std::endl;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "create")) {
        std::fprintf(stderr,
                     "usage: corvane_mail_user_child DATA_FOLDER SERVER_ADDRESS CA_FILE USER PASSWORD "
                     "[create]\n");
        return 2;
    }
    Velmora::Platform::init();
    try {
        return runInstallation(Velmora::FilePath(std::string(argv[1])), argv[2], argv[3], argv[4], argv[5],
                               argc == 7);
    } catch (Velmora::ExceptionWithLine& e) {
        std::fprintf(stderr, "corvane_mail_user_child: %s\n", e.getMessage().c_str());
        std::cout << "error " << e.getMessage() << std::endl;
        return 1;
    }
}
