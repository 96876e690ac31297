// The root object in the test's own process, driven as the front end drives it: constructed on a
// data folder that does not exist yet, a user set up through a scripted user interface, started,
// dumped and stopped. velmoraInit runs once per process, so the whole life is one test.

#include "backup/BackupManager.h"
#include "backup/RemovableDriveEvents.h"
#include "backup/UserInterface.h"
#include "locations/FileSystemLocation.h"
#include "network/TCPRemoteBackupServer.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Exceptions.h"
#include "platform/MountTable.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Threads.h"
#include "platform/TimeStamp.h"
#include "root/StatusInfo.h"
#include "root/VelmoraClass.h"
#include "runtime/FileChangedCallback.h"
#include "runtime/XmlReader.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "supernode/ReceivedDataAccount.h"
#include "supernode/SecretStore.h"
#include "supernode/User.h"
#include "support/AccountSetUp.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "watch/Chunk.h"
#include "watch/FileWatcher.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::TempDir;

// No router port mapping: its discovery would reach the machine's own network.
const char* ACCOUNT =
    "<User uniqueCounter=\"3\" uniqueId=\"alice\" userPassword=\"secret-pw\" port=\"0\" "
    "rdhpServerPort=\"0\" rdhpClientPort=\"0\" filenameKey=\"AAAA\" fileKey=\"AAAA\" "
    "publicKey=\"PUB\" privateKey=\"PRIVATE-KEY\" connectType=\"1\" "
    "publicAddress=\"127.0.0.1\" autogenerateRDHPPorts=\"0\" useUPnP=\"0\"><Permissions></Permissions>\n"
    "<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n";

// Set-up fills the new record as the wizard would after creating the account; notices are
// recorded.
class ScriptedUserInterface : public UserInterface {
public:
    bool setupUserForFirstTime() override {
        notices.push_back("setup");
        XmlReader reader{std::string(ACCOUNT)};
        if (!globalUser->deSerialise(&reader))
            return false;
        // Real keys: the archive encrypts with them.
        globalUser->generateKeys();
        return true;
    }
    void userFileCorrupted() override { notices.push_back("userFileCorrupted"); }
    void dataFileCorrupted() override { notices.push_back("dataFileCorrupted"); }
    std::vector<std::string> notices;
};

// A client connected to the port on loopback; -1 when nothing listens there.
int connectToLoopback(uint32_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// True once the peer has closed or reset the connection (the wait is only a guard).
bool closedByPeer(int socket) {
    pollfd wait{socket, POLLIN, 0};
    if (::poll(&wait, 1, 120000) != 1)
        return false;
    char byte = 0;
    return ::recv(socket, &byte, 1, 0) <= 0;
}

// The positions of the lines in the text, in the given order; npos for a missing one.
std::vector<size_t> positions(const std::string& text, const std::vector<std::string>& lines) {
    std::vector<size_t> found;
    for (const std::string& line : lines)
        found.push_back(text.find(line));
    return found;
}

// The accounts the stand-in keeps in its file.
std::vector<std::string> accountsAt(const std::string& file) {
    std::vector<std::string> ids;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id FROM accounts ORDER BY id", -1, &statement, nullptr) ==
            SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW)
                ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return ids;
}

// In a child: the root object on the data folder with the scripted set-up, started without any
// call to a central server; null when it has no user.
VelmoraClass* startWithoutServer(const TempDir& home, const fs::path& folder, const char* bin) {
    setSecretKeyFile(FilePath(home.str() + "/config/Corvane/secret.key"));
    static ScriptedUserInterface ui;
    auto* root = new VelmoraClass(&ui, FilePath(folder.string()), FilePath(bin), {});
    velmoraClass = root;
    STARTUP_HANDSHAKE_SUPERNODE = false;
    STARTUP_RDHP_ADDRESS_REG = false;
    STARTUP_SEND_REC_MAIL = false;
    SUPERNODE_ADDRESS = "127.0.0.1:1";
    if (!root->loadUser())
        return nullptr;
    root->velmoraInit(nullptr, nullptr);
    return root;
}

// The front end's file-changed function, as the test sees it.
std::mutex changesLock;
std::vector<std::string> changes;
void recordChange(const FilePath& path) {
    std::lock_guard<std::mutex> guard(changesLock);
    changes.push_back(path.toUTF8());
}
size_t changesOf(const std::string& path) {
    std::lock_guard<std::mutex> guard(changesLock);
    return size_t(std::count(changes.begin(), changes.end(), path));
}

// The text of the data folder's log file.
std::string newestLog(const fs::path& folder) {
    std::string log;
    for (const auto& entry : fs::directory_iterator(folder / "Logs"))
        log = TempDir::read(entry.path());
    return log;
}

TEST(RootObjectTest, AFreshDataFolderIsSetUpStartedDumpedAndStoppedCleanly) {
    TempDir home;
    const fs::path folder = home.path() / "data/Corvane";
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    setSecretKeyFile(FilePath(home.str() + "/config/Corvane/secret.key"));
    // The set-up creates the account at the central server's stand-in.
    Testing::TestCertificates certificates;
    Testing::StandInProgram standIn(
        certificates.serverKeyAndCertificate("server", "DNS:localhost,IP:127.0.0.1"),
        home.str() + "/accounts.sqlite");
    ASSERT_NE(standIn.port, 0u);

    Testing::AccountSetUp ui("alice", L"secret-pw", 0);
    auto* root = new VelmoraClass(&ui, FilePath(folder.string()), FilePath(bin), {});
    velmoraClass = root;
    EXPECT_TRUE(fs::exists(folder / "firstrun"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // Nothing leaves the machine, and nothing but the set-up reaches the stand-in.
    STARTUP_HANDSHAKE_SUPERNODE = false;
    STARTUP_RDHP_ADDRESS_REG = false;
    STARTUP_SEND_REC_MAIL = false;
    SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(standIn.port);
    SUPERNODE_PUSH_ADDRESS = "";
    SSL_CERT_PEM_FILE = FilePath(certificates.caFile());

    // Before anything was loaded, nothing is written.
    EXPECT_FALSE(root->saveData(DATA_FILEPATH));
    EXPECT_FALSE(root->saveUser(USER_FILEPATH));
    EXPECT_FALSE(fs::exists(folder / "Data.xml"));
    const std::string early = root->getSystemStatusInfo();
    EXPECT_NE(early.find("OverrideDir=Memory Info: "), std::string::npos) << early;
    EXPECT_NE(early.find("User XML:\n(no user record is loaded)"), std::string::npos) << early;

    ASSERT_TRUE(root->loadUser());
    EXPECT_EQ(ui.notices, std::vector<std::string>{"setup"}) << "a first run is no corruption";
    ASSERT_TRUE(fs::exists(folder / "User.xml"));
    EXPECT_EQ(TempDir::read(folder / "User.xml"), TempDir::read(folder / "User.xml.bak"));
    EXPECT_EQ(TempDir::read(folder / "User.xml").find("secret-pw"), std::string::npos);
    EXPECT_EQ(accountsAt(standIn.accountsFile), std::vector<std::string>{"alice"});
    const std::string privateKey = globalUser->getPrivateKey();
    EXPECT_GT(privateKey.size(), 100u) << "the account's own keys";

    STARTUP_CHECK_CONNECTIVITY = false;
    // Short periods, so that a backup happens within the test.
    BACKUPMANAGER_DISPATCH_PAUSE = 50;
    SNAPSHOT_BACK_OFF_MS = 100;
    NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS = 100;
    AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS = 100;
    WATCH_FAIL_RETRY_MS = 100;
    Platform::setDirectoryWatcherStartDelayMs(0);
    fileWatcher->globalBackupResolutionSec = 0;
    root->velmoraInit(&recordChange, nullptr);
    EXPECT_EQ(getFileChangedCallBack(), &recordChange) << "the core tells the front end's function";
    EXPECT_TRUE(fs::exists(folder / "Data.xml")) << "a new user's data file is written at once";
    EXPECT_FALSE(fs::exists(folder / "firstrun"));
    EXPECT_TRUE(STARTUP_CHECK_CONNECTIVITY) << "a first run checks the connection";
    EXPECT_EQ(ui.notices, std::vector<std::string>{"setup"});
    for (const char* own : {"Temp", "MyFiles", "OtherPeoplesFiles", "Quarantine", "DecompCache"}) {
        SCOPED_TRACE(own);
        EXPECT_TRUE(fs::exists(folder / own / ".corvane-folder"));
    }
    root->velmoraInit(nullptr, nullptr); // returns at once
    // The archive is the account of buddies' data: what the server is told is free here is the
    // space the user lends.
    ASSERT_NE(getReceivedDataAccount(), nullptr);
    EXPECT_EQ(getReceivedDataAccount()->getRemainingSharedSpace(),
              uint64_t(globalUser->getTotalSharedSpace()) * 1048576u);
    EXPECT_GT(getReceivedDataAccount()->getRemainingSharedSpace(), 0u);

    // The buddy server listens on the user's port (0: one the system picks), and only there: the
    // central server is on this machine, so the special ports are left alone.
    ASSERT_NE(tcpRemoteBackupServer, nullptr);
    const std::vector<uint32_t> listening = tcpRemoteBackupServer->getListeningPorts();
    ASSERT_EQ(listening.size(), 1u);
    const int buddy = connectToLoopback(listening[0]);
    ASSERT_GE(buddy, 0) << "the buddy port takes no connection";

    // A watched folder and a disk: a new file reaches the disk by the backup manager's own works.
    const fs::path watched = home.path() / "home/Documents";
    fs::create_directories(watched);
    std::unique_ptr<FileSystemLocation> disk = FileSystemLocation::createNewInstance(
        BACKUP_LOCATION_FILE_SYSTEM, "alice", FilePath((home.path() / "disk").string()), "Disk", false,
        false);
    disk->connect();
    FileSystemLocation* location = disk.get();
    backupManager->getCollection().addLocation(disk.release());
    {
        BackupSets::Changes changes = fileWatcher->getBackupSets().makeChanges();
        ASSERT_EQ(changes.addDir(FilePath(watched.string())), BackupSets::AR_ADDED);
        changes.applyChanges(false, nullptr);
    }
    std::ofstream(watched / "note.txt", std::ios::binary)
        << "a note worth keeping " << std::string(3000, 'n');
    ASSERT_TRUE(Testing::eventually(
        [&] {
            std::vector<WatchedFile> files;
            WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
            if (files.size() != 1 || files[0].getVersionCount() == 0)
                return false;
            std::vector<Chunk> chunks;
            Chunk::getChunks(files[0], 0, chunks);
            for (const Chunk& chunk : chunks)
                if (!location->hasChunk(chunk))
                    return false;
            return !chunks.empty();
        },
        std::chrono::milliseconds(240000)))
        << "the file never reached the disk";
    // The new file and its backed-up level were told, so that its emblem follows.
    const std::string note = (watched / "note.txt").string();
    EXPECT_TRUE(Testing::eventually([&] { return changesOf(note) >= 2; }, std::chrono::milliseconds(60000)))
        << changesOf(note) << " notices of the file";

    globalUser->setTotalBackupAllowance(1);
    for (const bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "quick" : "full");
        StatusInfo info;
        root->getStatusInformation(info, quick);
        EXPECT_EQ(info.totalFilesBeingWatched, 1u);
        EXPECT_EQ(info.totalBackupAllowance, 1048576u);
        if (quick) {
            EXPECT_EQ(info.totalBeingWatched, -1);
            EXPECT_EQ(info.diskSpaceMyComputer, -1);
            EXPECT_EQ(info.totalSpaceUsed, -1);
        } else {
            EXPECT_EQ(info.totalBeingWatched, int64_t(21 + 3000));
            EXPECT_EQ(info.totalSpaceUsed, info.spaceUsedByBuddies + info.diskSpaceMyComputer);
        }
    }
    const std::string dump = root->getSystemStatusInfo();
    EXPECT_EQ(dump.rfind("BEGIN_SystemStatusDump\nROOT_DIR\tpath=" + folder.string() + "\tFree Space=", 0),
              0u)
        << dump;
    EXPECT_NE(dump.find("OverrideDir="), std::string::npos);
    EXPECT_EQ(dump.find("OverrideDir=Memory Info"), std::string::npos) << "the database line follows";
    EXPECT_NE(dump.find("uniqueId=\"alice\""), std::string::npos) << dump;
    EXPECT_EQ(dump.find(privateKey), std::string::npos);
    EXPECT_EQ(dump.find("secret-pw"), std::string::npos);
    EXPECT_NE(dump.find("Data XML:\n<VelmoraDataFile version=\"2.0.0.2\">"), std::string::npos);
    EXPECT_EQ(dump.substr(dump.size() - 20), "END_SystemStatusDump");
    // Each folder's own volume: /proc has no free space, the data folder's volume has some.
    const std::string proc = root->getFolderInfo("X", FilePath("/proc"));
    EXPECT_EQ(proc, "X\tpath=/proc\tFree Space=0\tDoesFolderExist=true\thasReadAccess=true\n");

    root->shutdown(false, false);
    EXPECT_EQ(getFileChangedCallBack(), nullptr) << "the stopped core still tells the front end";
    EXPECT_TRUE(fs::exists(folder / "cleanshutdown"));
    EXPECT_FALSE(fs::exists(folder / "checkdoneonce"));
    EXPECT_FALSE(root->threadsWereKilled());
    // The stop closed the buddy's connection and the port.
    EXPECT_TRUE(closedByPeer(buddy));
    ::close(buddy);
    EXPECT_EQ(connectToLoopback(listening[0]), -1);
    // The saved data file holds the disk and the watched folder for the next start.
    const std::string data = TempDir::read(folder / "Data.xml");
    EXPECT_NE(data.find("Disk"), std::string::npos) << data;
    EXPECT_NE(data.find("Documents"), std::string::npos) << data;
    delete root;
    velmoraClass = nullptr;
    EXPECT_EQ(getReceivedDataAccount(), nullptr) << "the account outlived its archive";

    const std::string log = newestLog(folder);
    const std::vector<size_t> order = positions(
        log, {"BEGIN Clearing temp folder", "BEGIN initialise crypto", "BEGIN initialise thread pool",
              "BEGIN create work manager", "BEGIN create FileArchiver", "BEGIN create backup manager",
              "Deserialising main data file: ", "BEGIN creating socket servers", "BEGIN startup checks",
              "BEGIN starting threads", "FINISH starting threads", "BEGIN registering for user activity",
              "Corvane initialisation complete.", "Shutting down Corvane", "Beginning cleanShutdown",
              "CleanShutdown done: killed threads = false", "Serialising data...", "Shutdown complete"});
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(order[i], std::string::npos);
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]);
        }
    }
}

// The uninstall, confirmed: every file of the program's own folders goes, progress every 50
// files; a link goes, its target stays; the process ends with code 0. Declined from a running
// program: it ends through the orderly shutdown, nothing deleted.
TEST(RootObjectTest, UninstallDeletesOnlyWhatIsTheProgramsAndDeclinedItStopsInOrder) {
    for (const bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "confirmed" : "declined");
        TempDir home;
        const fs::path folder = home.path() / "data/Corvane";
        const fs::path outside = home.write("elsewhere/kept.txt", "not the program's");
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        const int result = Testing::runInChild([&]() -> int {
            class Confirming : public ScriptedUserInterface {
            public:
                explicit Confirming(bool confirm) : confirm(confirm) {}
                bool askAboutUninstall() override { return confirm; }
                bool confirm;
            };
            class Progress : public ActivityAndProgressCallback {
            public:
                void activity(ActivityType) override {}
                void progressUnknown() override {}
                void progress(const ActivityProgress& p) override {
                    // The reports 0, 50 and 100 of 120 leave their marks where the test looks.
                    std::ofstream(reports, std::ios::app) << p.done << "/" << p.total << "\n";
                }
                std::string reports;
            };
            setSecretKeyFile(FilePath(home.str() + "/config/Corvane/secret.key"));
            static Confirming ui(confirm);
            auto* root = new VelmoraClass(&ui, FilePath(folder.string()), FilePath(bin), {});
            velmoraClass = root;
            STARTUP_HANDSHAKE_SUPERNODE = false;
            STARTUP_RDHP_ADDRESS_REG = false;
            STARTUP_SEND_REC_MAIL = false;
            SUPERNODE_ADDRESS = "127.0.0.1:1";
            root->loadUser();
            root->velmoraInit(nullptr, nullptr);
            for (int i = 0; i < 120; ++i)
                std::ofstream(MY_FILES_DIR.toUTF8() + "/f" + std::to_string(i)) << i;
            fs::create_symlink(outside, MY_FILES_DIR.toUTF8() + "/link");
            static Progress progress;
            progress.reports = home.str() + "/reports.txt";
            root->__uninstall(true, &progress);
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(TempDir::read(outside), "not the program's");
        size_t left = 0;
        for (const auto& entry : fs::directory_iterator(folder / "MyFiles"))
            left += entry.path().filename() != ".corvane-folder";
        if (confirm) {
            EXPECT_EQ(left, 0u);
            EXPECT_EQ(TempDir::read(home.path() / "reports.txt"), "0/121\n50/121\n100/121\n");
            EXPECT_FALSE(fs::exists(folder / "cleanshutdown")) << "the uninstall saves nothing";
        } else {
            EXPECT_EQ(left, 121u);
            EXPECT_FALSE(fs::exists(home.path() / "reports.txt"));
            EXPECT_TRUE(fs::exists(folder / "cleanshutdown"));
        }
        EXPECT_TRUE(fs::exists(folder / "User.xml"));
    }
}

// A thread that never looks at its interruption is killed after the budget; the run then counts
// as failed: the files are saved, but no marker is left and nothing is freed.
TEST(RootObjectTest, AThreadThatIgnoresItsInterruptionIsKilledAndTheRunCountsAsFailed) {
    TempDir home;
    const fs::path folder = home.path() / "data/Corvane";
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const int result = Testing::runInChild([&] {
        VelmoraClass* root = startWithoutServer(home, folder, bin);
        if (!root)
            return 10;
        static std::atomic<bool> started{false};
        Thread::startThread(
            [] {
                started = true;
                for (;;)
                    Platform::sleepMs(50);
            },
            PRIORITY_NORMAL, "stubborn");
        if (!Testing::eventually([] { return started.load(); }))
            return 11;
        root->shutdown(false, false);
        if (!root->threadsWereKilled())
            return 12;
        // Nothing is freed: the killed thread may still use any of it.
        ::_exit(0);
    });
    ASSERT_EQ(result, 0);
    EXPECT_FALSE(fs::exists(folder / "cleanshutdown"));
    EXPECT_TRUE(fs::exists(folder / "Data.xml"));
    const std::string log = newestLog(folder);
    EXPECT_NE(log.find("Had to kill threads"), std::string::npos);
    EXPECT_NE(log.find("CleanShutdown done: killed threads = true"), std::string::npos);
    EXPECT_NE(log.find("Shutdown complete"), std::string::npos);
}

// Steps before the threads' own stop that use up the whole budget leave the threads none: every
// thread still registered is killed at once, though each would end when asked, and the run counts
// as failed.
TEST(RootObjectTest, StepsThatUseUpTheBudgetLeaveTheThreadsNoneAndTheyAreKilled) {
    TempDir home;
    const fs::path folder = home.path() / "data/Corvane";
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const int result = Testing::runInChild([&] {
        VelmoraClass* root = startWithoutServer(home, folder, bin);
        if (!root)
            return 10;
        // A thread that ends when asked, two seconds later: well within the budget, were any left.
        static std::atomic<bool> started{false};
        static const uint32_t slow = Thread::startThread(
            [] {
                started = true;
                try {
                    for (;;)
                        Thread::sleep(50);
                } catch (ThreadInterruptedException&) {
                    Platform::sleepMs(2000);
                    throw;
                }
            },
            PRIORITY_NORMAL, "slow to end");
        if (!Testing::eventually([] { return started.load(); }))
            return 11;
        // From the moment the threads are told to end (the shutdown's step before its own stop of
        // the network services), the clock reads 11 s later than it is: to the shutdown, the
        // steps took longer than its 10 s budget.
        static struct LateClock : Platform::Clock {
            TimeStamp now() override {
                const auto unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
                return TimeStamp::fromUnixMs(unixMs + (Thread::isInterrupted(slow) ? 11000 : 0));
            }
        } late;
        Platform::setClock(&late);
        root->shutdown(false, false);
        if (!root->threadsWereKilled())
            return 12;
        ::_exit(0);
    });
    ASSERT_EQ(result, 0);
    EXPECT_FALSE(fs::exists(folder / "cleanshutdown"));
    EXPECT_TRUE(fs::exists(folder / "Data.xml"));
    const std::string log = newestLog(folder);
    EXPECT_NE(log.find("CleanShutdown done: killed threads = true"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutdown complete"), std::string::npos);
}

// The backup manager grades and sends by the numbers of copies in the user record, which the
// options dialog and the central server change while the program runs.
TEST(RootObjectTest, TheBackupManagerCountsTheCopiesTheUserAskedFor) {
    TempDir home;
    const fs::path folder = home.path() / "data/Corvane";
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const int result = Testing::runInChild([&] {
        VelmoraClass* rootObject = startWithoutServer(home, folder, bin);
        if (!rootObject)
            return 10;
        const int32_t ideal = globalUser->getIdealBackupScore() + 2;
        globalUser->setIdealBackupScore(ideal);
        const bool follows = backupManager->getIdealBackupScore() == static_cast<uint32_t>(ideal) &&
                             backupManager->getMinimumBackupScore() ==
                                 static_cast<uint32_t>(globalUser->getMinimumBackupScore());
        rootObject->shutdown(false, false);
        delete rootObject;
        velmoraClass = nullptr;
        return follows ? 0 : 11;
    });
    EXPECT_EQ(result, 0) << "10 no user, 11 the manager's scores are not the user's";
}

// The drive monitor runs from the start to the shutdown: a stick mounted meanwhile is offered
// through the front end's questions; one mounted after the shutdown is not.
TEST(RootObjectTest, DrivesMountedWhileRunningAreOfferedUntilTheShutdown) {
    TempDir home;
    const fs::path folder = home.path() / "data/Corvane";
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    // A fixture system: the root disk, and a USB stick whose mount comes and goes.
    TempDir system;
    fs::create_directories(home.path() / "stick");
    const std::string root = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    const std::string stick =
        "30 22 8:17 / " + (home.path() / "stick").string() + " rw - vfat /dev/sdb1 rw\n";
    system.write("proc/self/mountinfo", root);
    const fs::path usb =
        system.path() / "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb";
    system.write(fs::relative(usb / "removable", system.path()).string(), "0\n");
    system.write(fs::relative(usb / "sdb1/partition", system.path()).string(), "1\n");
    const fs::path usb2 =
        system.path() / "sys/devices/pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/block/sdc";
    system.write(fs::relative(usb2 / "removable", system.path()).string(), "0\n");
    system.write(fs::relative(usb2 / "sdc1/partition", system.path()).string(), "1\n");
    fs::create_directories(system.path() / "sys/dev/block");
    fs::create_symlink(fs::path("../..") / fs::relative(usb / "sdb1", system.path() / "sys"),
                       system.path() / "sys/dev/block/8:17");
    fs::create_symlink(fs::path("../..") / fs::relative(usb2 / "sdc1", system.path() / "sys"),
                       system.path() / "sys/dev/block/8:33");
    const int result = Testing::runInChild([&] {
        class Asking : public ScriptedUserInterface, public RemovableDriveQuestions {
        public:
            bool askAboutInsertedDrive(const FilePath& drive, bool backingUp) override {
                std::lock_guard<std::mutex> guard(lock);
                asked.push_back((backingUp ? "backup? " : "import? ") + drive.toUTF8());
                return true;
            }
            void importOthersBackupsFrom(const FilePath&) override {}
            void addDiskLocationOn(const FilePath& drive) override {
                std::lock_guard<std::mutex> guard(lock);
                asked.push_back("add location on " + drive.toUTF8());
            }
            size_t count() {
                std::lock_guard<std::mutex> guard(lock);
                return asked.size();
            }
            std::mutex lock;
            std::vector<std::string> asked;
        };
        setSecretKeyFile(FilePath(home.str() + "/config/Corvane/secret.key"));
        Platform::setSystemRoot(system.str());
        static Asking ui;
        auto* rootObject = new VelmoraClass(&ui, FilePath(folder.string()), FilePath(bin), {});
        velmoraClass = rootObject;
        STARTUP_HANDSHAKE_SUPERNODE = false;
        STARTUP_RDHP_ADDRESS_REG = false;
        STARTUP_SEND_REC_MAIL = false;
        SUPERNODE_ADDRESS = "127.0.0.1:1";
        if (!rootObject->loadUser())
            return 10;
        rootObject->velmoraInit(nullptr, nullptr);
        system.replace("proc/self/mountinfo", root + stick);
        if (!Testing::eventually([] { return ui.count() == 2; }))
            return 11;
        const std::string where = (home.path() / "stick").string();
        if (ui.asked != std::vector<std::string>{"backup? " + where, "add location on " + where})
            return 12;
        rootObject->shutdown(false, false);
        // A second stick: a monitor still running would offer it within its period of a second.
        fs::create_directories(home.path() / "stick2");
        system.replace("proc/self/mountinfo", root + stick + "31 22 8:33 / " +
                                                  (home.path() / "stick2").string() +
                                                  " rw - vfat /dev/sdc1 rw\n");
        Platform::sleepMs(2500);
        if (ui.count() != 2)
            return 13;
        delete rootObject;
        velmoraClass = nullptr;
        return 0;
    });
    EXPECT_EQ(result, 0) << "10 no user, 11 not asked, 12 asked wrongly, 13 asked after the shutdown";
}

} // namespace
} // namespace Velmora
