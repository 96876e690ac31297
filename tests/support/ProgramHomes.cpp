/*
 * Makes and inspects users' installations on disk. Accounts, buddies and watched folders are set
 * up by withRootObject, which runs a caller's body on a live root object in a child process; what
 * one call sets up reaches the next only through the home's saved data, never through memory. The
 * set-up functions chain such children in a fixed order and hand their result codes through.
 * Around them stand helpers that read or change a program's database, write its constants, and
 * save and compare files.
 */
#include "support/ProgramHomes.h"

#include "backup/BackupManager.h"
#include "locations/AddFileSystemLocation.h"
#include "platform/Lifecycle.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "runtime/UniqueID.h"
#include "supernode/SecretStore.h"
#include "supernode/User.h"
#include "support/AccountSetUp.h"
#include "support/ChildProcess.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "watch/BackupSets.h"
#include "watch/FileWatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

namespace Velmora::Testing {

namespace fs = std::filesystem;

// The buddy port is picked once per home, so each later start through withRootObject is given the
// same one.
ProgramHome::ProgramHome(const TempDir& root, const std::string& name, std::string id)
    : path(root.path() / name), id(std::move(id)), port(freeLoopbackPort()) {
    fs::create_directories(path / "data/Corvane");
}

std::string ProgramHome::log() const {
    // A log of each start: the one written last comes last, so that the end shown is the newest.
    std::vector<std::pair<fs::file_time_type, fs::path>> logs;
    if (fs::is_directory(folder() / "Logs"))
        for (const auto& entry : fs::directory_iterator(folder() / "Logs"))
            logs.emplace_back(entry.last_write_time(), entry.path());
    // Pairs sort by write time first and by path when the times are equal.
    std::sort(logs.begin(), logs.end());
    std::string text;
    for (const auto& [written, file] : logs)
        text += TempDir::read(file);
    // Keeps the last 20000 bytes: a text of 25000 starts at 5000, a shorter one is returned whole.
    return text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
}

std::string ProgramHome::err() const {
    return fs::exists(path / "err.txt") ? TempDir::read(path / "err.txt") : "";
}

// The result is the body's own when that is nonzero, 50 when no user was loaded, and 0 after an
// orderly stop. Callers pass these codes on, so a body's codes should differ from 50 and from an
// exit by signal.
int withRootObject(const ProgramHome& home, const std::function<int(VelmoraClass&)>& body) {
    return runInChild([&] {
        // A set-up or restore that never ends fails the test instead of hanging it.
        ::alarm(600);
        // As the program starts: a write to a connection the peer closed is an error, not the end
        // of the process.
        Platform::init();
        // Static lasts as long as the child. Each call has a child of its own, so this is built
        // anew from that call's home.
        static AccountSetUp ui(home.id, L"pw-" + std::wstring(home.id.begin(), home.id.end()), home.port);
        ui.existing = home.takesOver;
        ui.defaultPorts = home.defaultPorts;
        setSecretKeyFile(FilePath((home.path / "config/Corvane/secret.key").string()));
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        auto* root = new VelmoraClass(&ui, FilePath(home.folder().string()), FilePath(bin ? bin : "."), {});
        velmoraClass = root;
        // Off in this child, although the constants that writeProgramConstants gives the real
        // program ask for the handshake.
        STARTUP_HANDSHAKE_SUPERNODE = false;
        STARTUP_RDHP_ADDRESS_REG = false;
        STARTUP_CHECK_CONNECTIVITY = false;
        // True for a new account only.
        root->loadUser();
        // What loadUser returns cannot tell failure from an account that already existed, so the
        // global user is tested instead.
        if (!globalUser)
            return 50;
        root->velmoraInit(nullptr, nullptr);
        // Returning here skips the shutdown below, and with it the saving of what the body
        // changed.
        if (const int result = body(*root))
            return result;
        root->shutdown(false, false);
        delete root;
        velmoraClass = nullptr;
        return 0;
    });
}

// A failed open or prepare gives no rows, and an error while stepping ends the loop with the rows
// read so far. The caller cannot tell any of these from a query that matched nothing.
Rows rowsOf(const fs::path& database, const std::string& sql) {
    Rows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // Waits up to five seconds for a lock held by the running program before the query fails
        // as busy.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                    const unsigned char* text = sqlite3_column_text(statement, i);
                    // A NULL column comes back as a null pointer and becomes an empty string, so
                    // NULL and empty text look the same to callers.
                    row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
                }
                rows.push_back(row);
            }
        }
        sqlite3_finalize(statement);
    }
    // SQLite usually hands out a handle even when the open fails, so it is closed on both paths;
    // closing a null handle does nothing.
    sqlite3_close(db);
    return rows;
}

bool execute(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    bool done = false;
    // Without the create flag a missing database makes this fail instead of leaving a new, empty
    // file.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return done;
}

// A row whose first value is NULL gives "", while no row gives "-". So MAX over an empty table
// gives "", and a plain SELECT on it gives "-".
std::string valueOf(const fs::path& database, const std::string& sql) {
    const Rows rows = rowsOf(database, sql);
    return rows.empty() || rows[0].empty() ? "-" : rows[0][0];
}

// The home must lie below root, since the file's name is made relative to it. The extra constants
// are placed unescaped before the closing tag, so they have to be complete elements.
void writeProgramConstants(const TempDir& root, const ProgramHome& home, uint16_t port,
                           const TestCertificates& certificates, const std::string& extraConstants) {
    root.write(fs::relative(home.folder() / "constants.xml", root.path()).string(),
               "<constants><SUPERNODE_ADDRESS>127.0.0.1:" + std::to_string(port) +
                   "</SUPERNODE_ADDRESS><SUPERNODE_PUSH_ADDRESS></SUPERNODE_PUSH_ADDRESS>"
                   "<SSL_CERT_PEM_FILE>" +
                   certificates.caFile() +
                   "</SSL_CERT_PEM_FILE><CHAT_SERVER_ADDRESS>127.0.0.1:1</CHAT_SERVER_ADDRESS>"
                   "<STARTUP_HANDSHAKE_SUPERNODE>1</STARTUP_HANDSHAKE_SUPERNODE>"
                   "<STARTUP_RDHP_ADDRESS_REG>0</STARTUP_RDHP_ADDRESS_REG>"
                   "<STARTUP_SEND_REC_MAIL>0</STARTUP_SEND_REC_MAIL>"
                   "<STARTUP_CHECK_CONNECTIVITY>0</STARTUP_CHECK_CONNECTIVITY>"
                   "<USE_IS_BUDDY_ONLINE_FEATURE>0</USE_IS_BUDDY_ONLINE_FEATURE>"
                   "<BACKUPMANAGER_DISPATCH_PAUSE>50</BACKUPMANAGER_DISPATCH_PAUSE>"
                   "<SNAPSHOT_BACK_OFF_MS>100</SNAPSHOT_BACK_OFF_MS>"
                   "<NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>100</NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>"
                   "<AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>100</AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>"
                   "<WATCH_FAIL_RETRY_MS>100</WATCH_FAIL_RETRY_MS>" +
                   extraConstants + "</constants>");
}

int watchDocuments(const ProgramHome& home) {
    BackupSets::Changes changes = fileWatcher->getBackupSets().makeChanges();
    // The folder is only collected here; applyChanges puts it into effect, so a refused folder
    // leaves the sets as they were.
    if (changes.addDir(FilePath(home.watched().string())) != BackupSets::AR_ADDED)
        return 11;
    changes.applyChanges(false, nullptr);
    // Every change is a new version at once.
    fileWatcher->globalBackupResolutionSec = 0;
    return 0;
}

namespace {

// In the root object: the buddy allowed and named at the central server.
int nameBuddy(const ProgramHome& buddy) {
    // A refusal returns before the central server is told, so it is never given a buddy that was
    // not allowed here.
    if (!globalUser->allowBuddyPermission(UniqueID(buddy.id)))
        return 10;
    globalUser->tellServerOfNewBuddy(UniqueID(buddy.id));
    return 0;
}

} // namespace

// Three children run in turn: Bob's makes his account, Alice's names him, and Bob's second one
// allows her. Neither could name the other before both accounts exist. Codes of withRootObject
// itself, such as 50, can also come out of the last two.
int makeBuddies(const ProgramHome& alice, const ProgramHome& bob, const fs::path& disk) {
    if (withRootObject(bob, [](VelmoraClass&) { return 0; }) != 0)
        return 1;
    fs::create_directories(alice.watched());
    const int made = withRootObject(alice, [&](VelmoraClass&) {
        if (const int named = nameBuddy(bob))
            return named;
        if (!disk.empty()) {
            AddFileSystemLocation location(globalUser->getUniqueID().toString(),
                                           backupManager->getCollection());
            if (location.prepare(FilePath(disk.string()), false) != AddFileSystemLocationBase::OK)
                return 13;
            if (!location.create("Disk", false))
                return 14;
        }
        return watchDocuments(alice);
    });
    if (made != 0)
        return made;
    return withRootObject(
        bob, [&](VelmoraClass&) { return globalUser->allowBuddyPermission(UniqueID(alice.id)) ? 0 : 12; });
}

// Two passes, because naming a buddy needs that buddy's account: with homes A, B and C all three
// accounts are made before A names B and C. The first failure ends the set-up and leaves the homes
// done so far as they are.
int makeAllBuddies(const std::vector<const ProgramHome*>& homes) {
    for (const ProgramHome* home : homes)
        if (withRootObject(*home, [](VelmoraClass&) { return 0; }) != 0)
            return 1;
    for (const ProgramHome* home : homes) {
        fs::create_directories(home->watched());
        const int made = withRootObject(*home, [&](VelmoraClass&) {
            for (const ProgramHome* other : homes)
                if (other != home)
                    if (const int named = nameBuddy(*other))
                        return named;
            return watchDocuments(*home);
        });
        if (made != 0)
            return made;
    }
    return 0;
}

void saveAsAnEditorDoes(const fs::path& path, const std::string& content, fs::file_time_type time,
                        const fs::path& drafts, fs::perms mode) {
    fs::create_directories(path.parent_path());
    fs::create_directories(drafts);
    const fs::path part = drafts / path.filename();
    { std::ofstream(part, std::ios::binary) << content; }
    // The block above has closed the stream by now. A write flushed after this line would replace
    // the chosen time with the current one.
    fs::last_write_time(part, time);
    fs::permissions(part, mode);
    // Within one file system the rename replaces the old file in a single step, with time and mode
    // already in place.
    fs::rename(part, path);
}

std::vector<fs::path> filesBelow(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(fs::relative(entry.path(), folder));
    // Directory iteration has no fixed order; sorting makes the lists of two folders comparable.
    std::sort(files.begin(), files.end());
    return files;
}

void expectRestoredAsTheOriginals(const fs::path& originals, const fs::path& restored,
                                  const std::vector<fs::path>& relativePaths) {
    for (const fs::path& relative : relativePaths) {
        SCOPED_TRACE(relative.string());
        const fs::path original = originals / relative;
        const fs::path copy = restored / relative;
        // A fatal assertion returns from this function, so the files after a missing one are not
        // compared. The checks below are not fatal and let the loop go on.
        ASSERT_TRUE(fs::is_regular_file(copy)) << "not restored";
        EXPECT_TRUE(TempDir::read(copy) == TempDir::read(original)) << "the restored file differs";
        const auto difference = fs::last_write_time(copy) - fs::last_write_time(original);
        // Leaves room for the archive's 100 ns steps: an original ending in 789 ns that comes back
        // ending in 700 is 89 ns off and passes.
        EXPECT_LT(std::chrono::abs(difference), std::chrono::microseconds(1));
        // The permission bits, never set-user-ID, set-group-ID or sticky.
        const fs::perms kept = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all;
        // Only the original's mode is masked. An original of 04755 needs a copy of 0755, and a
        // copy that still had the set-user-ID bit would fail.
        EXPECT_EQ(fs::status(copy).permissions(), fs::status(original).permissions() & kept);
    }
}

} // namespace Velmora::Testing
