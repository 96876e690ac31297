// The restore road through the real programs. Alice's program backs her documents up, some files in
// two versions, to Bob's program and to a disk location (a folder standing for the disk). Then:
// - a new computer takes over her account ("Use existing account"), its program learns every file
//   from the lists of both locations (the disk it learns of from the central server), and it
//   restores everything twice: from the disk alone with Bob's program stopped, and from Bob alone
//   with the disk unplugged (its folder moved away);
// - on Alice's own computer, the archive's copy of one version is lost and another's damaged: the
//   restore fetches exactly those from a location and takes the rest from the archive.
// Every restored file is compared with the original: bytes, modification time and permission bits
// (the documents have modes 0600, 0640, 0700, 0755, 0444 and 04755; the last comes back as 0755),
// also of two documents whose permissions alone changed after their backup; and so is every folder
// (0750, 0700 and 0555): its permission bits and time. A restore in place over documents that hold
// their versions leaves them as they are (inode, other names, extended attributes).
// A disk whose records were altered to ask for 0777, set-user-ID or a wider folder gets none written.
//
// The set-up is the buddy programs' one (support/ProgramHomes.h); the programs have no command
// for a restore, so each restore runs the root object on the data folder in a forked child.

#include "backup/RecoverFiles.h"
#include "root/VelmoraClass.h"
#include "streams/crypto/Base64.h"
#include "support/AccountSetUp.h"
#include "support/Eventually.h"
#include "support/ProgramHomes.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "watch/Chunk.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ProgramHome;
using Testing::RunningProgram;
using Testing::TempDir;
using Testing::valueOf;
using Testing::withRootObject;

constexpr int FILES = 30;
constexpr int SECOND_VERSIONS = 4; // the documents changed once
// Document n has the mode MODES[n % 6].
constexpr fs::perms MODES[] = {fs::perms(0600), fs::perms(0640), fs::perms(0700),
                               fs::perms(0755), fs::perms(0444), fs::perms(04755)};
// Document n lies in the folder FOLDERS[n % 4] of the chosen folder; the folders have these modes.
constexpr const char* FOLDERS[] = {"sub", "sub/deeper", "readonly", "."};
const std::vector<std::pair<fs::path, fs::perms>> FOLDER_MODES = {
    {"sub", fs::perms(0750)}, {"sub/deeper", fs::perms(0700)}, {"readonly", fs::perms(0555)}};
fs::path relativeOf(int n) {
    return (fs::path(FOLDERS[n % 4]) / ("file" + std::to_string(n))).lexically_normal();
}
// The documents whose permissions alone change after their backup, and their new modes.
const std::vector<std::pair<int, fs::perms>> CHMODS = {{7, fs::perms(0600)}, {19, fs::perms(0755)}};

// Every folder of the documents came back with its permission bits and time.
void expectFoldersAsTheOriginals(const fs::path& originals, const fs::path& restored) {
    for (const auto& [folder, mode] : FOLDER_MODES) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(fs::status(originals / folder).permissions(), mode);
        EXPECT_EQ(fs::status(restored / folder).permissions(), mode);
        EXPECT_LT(std::chrono::abs(fs::last_write_time(restored / folder) -
                                   fs::last_write_time(originals / folder)),
                  std::chrono::microseconds(1));
    }
}

std::string randomContent(std::mt19937& random, size_t size) {
    std::string content(size, '\0');
    for (char& byte : content)
        byte = static_cast<char>(random());
    return content;
}

// Written as an editor saves (support/ProgramHomes.h).
void writeFile(const fs::path& path, const std::string& content, fs::file_time_type time,
               const fs::path& drafts, fs::perms mode) {
    Testing::saveAsAnEditorDoes(path, content, time, drafts, mode);
}

// What a file was: bytes, time and permission bits.
struct Kept {
    std::string bytes;
    fs::file_time_type time;
    fs::perms mode;
};
std::map<fs::path, Kept> manifestOf(const fs::path& folder, const std::vector<fs::path>& relativePaths) {
    std::map<fs::path, Kept> manifest;
    for (const fs::path& relative : relativePaths)
        manifest[relative] = Kept{TempDir::read(folder / relative), fs::last_write_time(folder / relative),
                                  fs::status(folder / relative).permissions()};
    return manifest;
}

// A value quoted for SQL.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

class RestoreRoad : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        if (!fs::exists(std::string(bin) + "/xdelta3"))
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        ASSERT_NE(standIn.port, 0u);
        for (const ProgramHome* home : {&alice, &bob}) {
            ASSERT_NE(home->port, 0u);
            Testing::writeProgramConstants(root, *home, standIn.port, certificates);
        }
        ASSERT_EQ(Testing::makeBuddies(alice, bob, disk), 0)
            << "1 bob, 10 not allowed, 11 not watched, 12 bob refused, 13 disk refused, 14 disk not added\n"
            << alice.log() << bob.log();
    }

    void TearDown() override {
        if (bobsProgram) {
            EXPECT_EQ(bobsProgram->stop(SIGTERM), 0) << bob.err();
        }
    }

    void startBob() {
        bobsProgram = std::make_unique<RunningProgram>(bob.path, std::vector<std::string>{});
        ASSERT_TRUE(bobsProgram->waitUntilRunning()) << bob.err() << bob.log();
    }

    // The number of a location's versions and chunks recorded in a database, and whether every
    // chunk of every version is there.
    struct Held {
        std::string versions, chunks, chunksOfVersions;
        bool complete(const std::string& allVersions) const {
            return versions == allVersions && chunks == chunksOfVersions && chunks != "0";
        }
    };
    static Held heldAt(const fs::path& database, const std::string& location) {
        const std::string at = " FROM STOREDFILES WHERE BUDDY = " + quoted(location);
        return Held{
            valueOf(database, "SELECT COUNT(*) FROM (SELECT DISTINCT WF_PATH, WF_TIME, VERSION" + at + ")"),
            valueOf(database, "SELECT COUNT(*)" + at),
            valueOf(database, "SELECT SUM(M) FROM (SELECT MAX(MAXCHUNKS) AS M" + at +
                                  " GROUP BY WF_PATH, WF_TIME, VERSION)")};
    }

    // The disk location's identifier, as Alice's records name it once something is stored there.
    std::string diskLocation() {
        if (diskId.empty()) {
            const Testing::Rows rows = Testing::rowsOf(
                alice.database(), "SELECT DISTINCT BUDDY FROM STOREDFILES WHERE BUDDY <> 'bob'");
            if (rows.size() == 1)
                diskId = rows[0][0];
        }
        return diskId;
    }

    // Every version Alice's records have is at both locations, as many versions as the files were
    // given.
    bool everythingAtBothLocations(const std::string& versionCount) {
        const std::string versions = valueOf(alice.database(), "SELECT COUNT(*) FROM VERSIONS");
        return versions == versionCount && !diskLocation().empty() &&
               heldAt(alice.database(), "bob").complete(versions) &&
               heldAt(alice.database(), diskId).complete(versions);
    }

    std::string describeBackup() {
        const Held atBob = heldAt(alice.database(), "bob");
        const Held atDisk = heldAt(alice.database(), diskLocation());
        return "versions " + valueOf(alice.database(), "SELECT COUNT(*) FROM VERSIONS") + "; at bob " +
               atBob.versions + " versions, " + atBob.chunks + " of " + atBob.chunksOfVersions +
               " chunks; at the disk (" + diskId + ") " + atDisk.versions + " versions, " + atDisk.chunks +
               " of " + atDisk.chunksOfVersions + " chunks\n" + alice.log();
    }

    // Alice's documents, in a few folders of their own modes, one of several chunks, each with a
    // time of its own, are backed up by her program to Bob's and to the disk; then some of them
    // change (a part of the file rewritten, a later time) and their second versions are backed up
    // too, and with chmods two more documents get other permissions alone and new versions for
    // them. Alice's program is stopped afterwards; Bob's keeps running.
    void backUpAlicesDocuments(bool chmods = false) {
        std::mt19937 random(51);
        const auto now = fs::file_time_type::clock::now();
        std::vector<fs::path> written;
        for (int n = 0; n < FILES; ++n) {
            const size_t size = n == 0 ? 3 * 1024 * 1024 + 17 : 1 + random() % 60000;
            const fs::path relative = relativeOf(n);
            writeFile(alice.watched() / relative, randomContent(random, size),
                      now - std::chrono::hours(48 * (n + 1)), alice.path / "drafts", MODES[n % 6]);
            written.push_back(relative);
        }
        // No document of the read-only folder changes later: its files are all in it already.
        for (const auto& [folder, mode] : FOLDER_MODES)
            fs::permissions(alice.watched() / folder, mode);
        large = written[0];
        relativePaths = written;
        std::sort(relativePaths.begin(), relativePaths.end());
        ASSERT_NO_FATAL_FAILURE(startBob());
        RunningProgram alicesProgram(alice.path, {});
        ASSERT_TRUE(alicesProgram.waitUntilRunning()) << alice.err() << alice.log();
        ASSERT_TRUE(Testing::eventually([&] { return everythingAtBothLocations(std::to_string(FILES)); },
                                        std::chrono::milliseconds(300000)))
            << describeBackup();
        // One in each folder and a small one beside them.
        for (const int n : {1, 3, 5, 8}) {
            const fs::path path = alice.watched() / written[static_cast<size_t>(n)];
            std::string content = TempDir::read(path);
            const size_t middle = content.size() / 2;
            const size_t length = std::min<size_t>(middle, 500);
            content.replace(middle, length, randomContent(random, length));
            content += randomContent(random, 100);
            writeFile(path, content, fs::last_write_time(path) + std::chrono::hours(1), alice.path / "drafts",
                      MODES[n % 6]);
            changed.push_back(written[static_cast<size_t>(n)]);
        }
        ASSERT_TRUE(Testing::eventually(
            [&] { return everythingAtBothLocations(std::to_string(FILES + SECOND_VERSIONS)); },
            std::chrono::milliseconds(300000)))
            << describeBackup();
        versionCount = FILES + SECOND_VERSIONS;
        if (chmods) {
            for (const auto& [n, mode] : CHMODS)
                fs::permissions(alice.watched() / written[static_cast<size_t>(n)], mode);
            versionCount += static_cast<int>(CHMODS.size());
            ASSERT_TRUE(
                Testing::eventually([&] { return everythingAtBothLocations(std::to_string(versionCount)); },
                                    std::chrono::milliseconds(300000)))
                << describeBackup();
        }
        EXPECT_EQ(alicesProgram.stop(SIGTERM), 0) << alice.err();
        ASSERT_EQ(Testing::filesBelow(alice.watched()), relativePaths);
    }

    // Everything restored into the folder from what the home's archive and locations give now: 0
    // when every file came back without a problem and the download items were as many as expected.
    int restoreEverything(const ProgramHome& home, const fs::path& into, size_t downloads,
                          bool anyDownloads = false) {
        return withRootObject(home, [&](VelmoraClass&) {
            RecoverFiles restore({}, {FilePath()}, FilePath(alice.watched().string()),
                                 FilePath(into.string()), TimeStamp(std::numeric_limits<int64_t>::max()),
                                 nullptr);
            if (restore.getDownloadItems().size() + restore.getLocalItems().size() != relativePaths.size())
                return 30;
            if (!anyDownloads && restore.getDownloadItems().size() != downloads)
                return 31;
            return restore.run(nullptr).empty() ? 0 : 32;
        });
    }

    TempDir root;
    Testing::TestCertificates certificates;
    Testing::StandInProgram standIn{root, certificates};
    ProgramHome alice{root, "alice", "alice"};
    ProgramHome bob{root, "bob", "bob"};
    const fs::path disk = root.path() / "disk";
    std::unique_ptr<RunningProgram> bobsProgram;
    std::string diskId;
    std::vector<fs::path> relativePaths; // of Alice's documents, sorted
    std::vector<fs::path> changed;       // the documents with a second version
    fs::path large;                      // the document of several chunks, of one version
    int versionCount = 0;                // of all documents, once backed up
};

constexpr const char* RESTORE_CODES = "30 not every file chosen, 31 other downloads than expected, "
                                      "32 restore problems, 142 timed out\n";

// A lost computer: the new installation learns every file from both locations' lists and brings
// the whole set back, byte for byte, from either location alone.
TEST_F(RestoreRoad, ANewComputerRestoresEverythingFromTheDiskAloneAndFromTheBuddyAlone) {
    ASSERT_NO_FATAL_FAILURE(backUpAlicesDocuments(true));
    const std::string versions = valueOf(alice.database(), "SELECT COUNT(*) FROM VERSIONS");
    const Held atBob = heldAt(alice.database(), "bob");
    const Held atDisk = heldAt(alice.database(), diskId);

    ProgramHome newComputer(root, "new-computer", "alice");
    newComputer.takesOver = true;
    ASSERT_NE(newComputer.port, 0u);
    Testing::writeProgramConstants(root, newComputer, standIn.port, certificates);
    const fs::path newDatabase = newComputer.database();
    ASSERT_EQ(withRootObject(newComputer, [](VelmoraClass&) { return 0; }), 0) << newComputer.log();
    {
        // Its program learns the disk location from the central server, and every file and
        // version from the two locations' lists.
        RunningProgram program(newComputer.path, {});
        ASSERT_TRUE(program.waitUntilRunning()) << newComputer.err() << newComputer.log();
        const std::string count = std::to_string(relativePaths.size());
        EXPECT_TRUE(Testing::eventually(
            [&] {
                const Held bobsList = heldAt(newDatabase, "bob");
                const Held disksList = heldAt(newDatabase, diskId);
                return valueOf(newDatabase, "SELECT COUNT(*) FROM WATCHEDFILES WHERE RECOVEREDSTATUS = 2 "
                                            "AND BACKUPSTATUS > 0") == count &&
                       valueOf(newDatabase, "SELECT COUNT(*) FROM VERSIONS") == versions &&
                       bobsList.chunks == atBob.chunks && disksList.chunks == atDisk.chunks;
            },
            std::chrono::milliseconds(300000)))
            << "watched files " << valueOf(newDatabase, "SELECT COUNT(*) FROM WATCHEDFILES") << ", versions "
            << valueOf(newDatabase, "SELECT COUNT(*) FROM VERSIONS") << " of " << versions
            << ", chunks at bob " << heldAt(newDatabase, "bob").chunks << " of " << atBob.chunks
            << ", at the disk " << heldAt(newDatabase, diskId).chunks << " of " << atDisk.chunks << "\n"
            << newComputer.log();
        EXPECT_EQ(valueOf(newDatabase, "SELECT COUNT(*) FROM QUARANTINE"), "0");
        // Every version's mode was learnt with it.
        EXPECT_EQ(valueOf(newDatabase, "SELECT COUNT(*) FROM VERSIONS WHERE MODE < 0"), "0");
        EXPECT_EQ(program.stop(SIGTERM), 0) << newComputer.err();
    }
    ASSERT_FALSE(HasFailure());

    // From the disk alone: Bob's program is stopped.
    EXPECT_EQ(bobsProgram->stop(SIGTERM), 0) << bob.err();
    bobsProgram.reset();
    const fs::path fromDisk = newComputer.path / "restored-from-disk";
    ASSERT_EQ(restoreEverything(newComputer, fromDisk, relativePaths.size()), 0)
        << RESTORE_CODES << newComputer.log();
    EXPECT_EQ(Testing::filesBelow(fromDisk), relativePaths);
    Testing::expectRestoredAsTheOriginals(alice.watched(), fromDisk, relativePaths);
    expectFoldersAsTheOriginals(alice.watched(), fromDisk);
    // What was fetched for the restore did not stay: the next restore has to fetch it again.
    EXPECT_EQ(valueOf(newDatabase, "SELECT COUNT(*) FROM VERSIONS WHERE COALESCE(FILEDATA, '') <> ''"), "0");

    // From Bob alone: the disk is unplugged, Bob's program runs again.
    fs::rename(disk, root.path() / "disk-unplugged");
    ASSERT_NO_FATAL_FAILURE(startBob());
    const fs::path fromBob = newComputer.path / "restored-from-bob";
    ASSERT_EQ(restoreEverything(newComputer, fromBob, relativePaths.size()), 0)
        << RESTORE_CODES << newComputer.log();
    EXPECT_EQ(Testing::filesBelow(fromBob), relativePaths);
    Testing::expectRestoredAsTheOriginals(alice.watched(), fromBob, relativePaths);
    expectFoldersAsTheOriginals(alice.watched(), fromBob);
    EXPECT_EQ(valueOf(newDatabase, "SELECT COUNT(*) FROM VERSIONS WHERE COALESCE(FILEDATA, '') <> ''"), "0");
}

// On Alice's own computer the archive's stored file of one version is lost (the first version of a
// file that changed, so its second needs it too) and another's damaged (the only version of the
// file of several chunks): the restore fetches those files' versions from a location and takes every other
// file from the local archive, which keeps them.
TEST_F(RestoreRoad, LostOrDamagedLocalCopiesComeBackFromALocation) {
    ASSERT_NO_FATAL_FAILURE(backUpAlicesDocuments(true));
    const fs::path lost = alice.watched() / changed[0];
    const fs::path damaged = alice.watched() / large;
    auto storedFile = [&](const fs::path& file, int version) {
        return fs::path(valueOf(alice.database(),
                                "SELECT FILEDATA FROM VERSIONS WHERE WF_FILE = " + quoted(file.string()) +
                                    " AND VERSION = " + std::to_string(version)));
    };
    const fs::path lostCopy = storedFile(lost, 0);
    const fs::path damagedCopy = storedFile(damaged, 0);
    ASSERT_TRUE(fs::is_regular_file(lostCopy)) << lostCopy;
    ASSERT_TRUE(fs::is_regular_file(damagedCopy)) << damagedCopy;
    ASSERT_TRUE(fs::is_regular_file(storedFile(lost, 1)));
    fs::remove(lostCopy);
    {
        // Every byte after the tool's header turned over.
        std::string bytes = TempDir::read(damagedCopy);
        ASSERT_GT(bytes.size(), 8u);
        for (size_t i = 8; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(~bytes[i]);
        std::ofstream(damagedCopy, std::ios::binary | std::ios::trunc) << bytes;
    }
    // The decoded newest versions kept from the archiving would hide the stored files' state.
    for (const auto& entry : fs::recursive_directory_iterator(alice.folder() / "DecompCache"))
        if (entry.is_regular_file())
            fs::remove(entry.path());

    // The lost copy is known at once, the damaged one when it is written.
    const fs::path restored = alice.path / "restored";
    ASSERT_EQ(restoreEverything(alice, restored, 1), 0) << RESTORE_CODES << alice.log();
    EXPECT_EQ(Testing::filesBelow(restored), relativePaths);
    Testing::expectRestoredAsTheOriginals(alice.watched(), restored, relativePaths);
    expectFoldersAsTheOriginals(alice.watched(), restored);
    // Only the two files' versions were fetched: they leave the archive after the restore, every
    // other version stays in it.
    const std::string local = "SELECT COUNT(*) FROM VERSIONS WHERE COALESCE(FILEDATA, '') <> ''";
    EXPECT_EQ(valueOf(alice.database(), local + " AND WF_FILE IN (" + quoted(lost.string()) + ", " +
                                            quoted(damaged.string()) + ")"),
              "0");
    EXPECT_EQ(valueOf(alice.database(), local), std::to_string(versionCount - 3));

    // In place over documents that hold their versions: none is rewritten but those whose
    // set-user-ID bit a version does not keep. One has another name outside the chosen folder, one
    // an extended attribute (where the file system keeps them).
    auto inodeOf = [](const fs::path& path) {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    std::map<fs::path, ino_t> inodes;
    std::set<fs::path> setUserID;
    for (const fs::path& relative : relativePaths) {
        inodes[relative] = inodeOf(alice.watched() / relative);
        if ((fs::status(alice.watched() / relative).permissions() & fs::perms::set_uid) != fs::perms::none)
            setUserID.insert(relative);
    }
    ASSERT_FALSE(setUserID.empty());
    const fs::path otherName = alice.path / "other-name";
    fs::create_hard_link(alice.watched() / relativePaths[1], otherName);
    const fs::path withAttribute = alice.watched() / relativePaths[2];
    const bool attributes = ::setxattr(withAttribute.c_str(), "user.corvane-road", "kept", 4, 0) == 0;
    ASSERT_EQ(restoreEverything(alice, alice.watched(), 0, true), 0) << RESTORE_CODES << alice.log();
    for (const fs::path& relative : relativePaths) {
        if (setUserID.count(relative)) {
            EXPECT_NE(inodeOf(alice.watched() / relative), inodes[relative]) << relative;
            EXPECT_EQ(fs::status(alice.watched() / relative).permissions(), fs::perms(0755)) << relative;
            inodes[relative] = inodeOf(alice.watched() / relative);
        } else {
            EXPECT_EQ(inodeOf(alice.watched() / relative), inodes[relative]) << relative;
        }
    }
    ASSERT_EQ(setUserID.count(relativePaths[1]) + setUserID.count(relativePaths[2]), 0u);
    EXPECT_EQ(fs::hard_link_count(otherName), 2u);
    if (attributes) {
        char value[8] = {};
        EXPECT_EQ(::getxattr(withAttribute.c_str(), "user.corvane-road", value, sizeof value), 4);
    }
    expectFoldersAsTheOriginals(restored, alice.watched());

    // Over documents changed, deleted and given other permissions: exactly those are replaced.
    const std::map<fs::path, Kept> held = manifestOf(alice.watched(), relativePaths);
    const std::set<fs::path> touched = {relativePaths[3], relativePaths[4], relativePaths[5]};
    std::ofstream(alice.watched() / relativePaths[3], std::ios::binary | std::ios::app) << "changed";
    fs::remove(alice.watched() / relativePaths[4]);
    fs::permissions(alice.watched() / relativePaths[5], fs::perms(0666));
    ASSERT_EQ(restoreEverything(alice, alice.watched(), 0, true), 0) << RESTORE_CODES << alice.log();
    for (const fs::path& relative : relativePaths) {
        SCOPED_TRACE(relative.string());
        if (touched.count(relative))
            EXPECT_NE(inodeOf(alice.watched() / relative), inodes[relative]);
        else
            EXPECT_EQ(inodeOf(alice.watched() / relative), inodes[relative]);
        EXPECT_TRUE(TempDir::read(alice.watched() / relative) == held.at(relative).bytes);
        EXPECT_EQ(fs::status(alice.watched() / relative).permissions(), held.at(relative).mode);
        EXPECT_LT(std::chrono::abs(fs::last_write_time(alice.watched() / relative) - held.at(relative).time),
                  std::chrono::microseconds(1));
    }
    EXPECT_EQ(fs::hard_link_count(otherName), 2u);

    // In place, over files that were changed and made readable and writable by everyone: each
    // comes back with its bytes, time and permission bits.
    const std::map<fs::path, Kept> before = manifestOf(alice.watched(), relativePaths);
    for (const fs::path& relative : relativePaths) {
        fs::permissions(alice.watched() / relative, fs::perms(0666));
        std::ofstream(alice.watched() / relative, std::ios::binary | std::ios::trunc) << "changed";
    }
    ASSERT_EQ(restoreEverything(alice, alice.watched(), 0, true), 0) << RESTORE_CODES << alice.log();
    EXPECT_EQ(Testing::filesBelow(alice.watched()), relativePaths);
    const fs::perms permissionBits = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all;
    for (const auto& [relative, kept] : before) {
        SCOPED_TRACE(relative.string());
        EXPECT_TRUE(TempDir::read(alice.watched() / relative) == kept.bytes);
        EXPECT_EQ(fs::status(alice.watched() / relative).permissions(), kept.mode & permissionBits);
        EXPECT_LT(std::chrono::abs(fs::last_write_time(alice.watched() / relative) - kept.time),
                  std::chrono::microseconds(1));
    }
}

// Alice's data folder moves to another path (a home moved to a new disk or a new user name), and the
// old path is gone: its records still name the old place. Started there after a clean stop, and
// again after a kill -9 with the full checks that read every stored file, the program keeps its
// whole history: every version with its local copy, every file of the archive and every location
// record; everything restores from the archive alone. Then the folder's MyFiles is deleted: the
// checks forget the local copies only, and every version comes back from the locations.
TEST_F(RestoreRoad, AMovedDataFolderKeepsItsWholeHistory) {
    ASSERT_NO_FATAL_FAILURE(backUpAlicesDocuments());
    const std::string versions = std::to_string(FILES + SECOND_VERSIONS);
    const Held atBob = heldAt(alice.database(), "bob");
    const Held atDisk = heldAt(alice.database(), diskLocation());
    const std::vector<fs::path> archived = Testing::filesBelow(alice.folder() / "MyFiles");
    const std::vector<fs::path> onDisk = Testing::filesBelow(disk);

    ProgramHome moved(root, "moved-home", "alice");
    // Its data and settings folders; the documents stay where they are, and the runtime folder
    // (sockets) is the system's.
    for (const auto& entry : fs::directory_iterator(alice.path))
        if (entry.path().filename() != "Documents" && entry.path().filename() != "drafts" &&
            entry.path().filename() != "run")
            fs::copy(entry.path(), moved.path / entry.path().filename(),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                         fs::copy_options::copy_symlinks);
    fs::rename(alice.path / "data", root.path() / "old-data-folder");
    Testing::writeProgramConstants(root, moved, standIn.port, certificates);
    const fs::path database = moved.database();
    const std::string local = "SELECT COUNT(*) FROM VERSIONS WHERE COALESCE(FILEDATA, '') <> ''";
    auto expectWholeHistory = [&](const char* when, bool withLocalCopies) {
        SCOPED_TRACE(when);
        EXPECT_EQ(valueOf(database, "SELECT COUNT(*) FROM VERSIONS"), versions);
        EXPECT_EQ(valueOf(database, local), withLocalCopies ? versions : "0");
        if (withLocalCopies)
            EXPECT_EQ(Testing::filesBelow(moved.folder() / "MyFiles"), archived);
        const Held bobsRecords = heldAt(database, "bob");
        const Held disksRecords = heldAt(database, diskId);
        EXPECT_EQ(bobsRecords.chunks, atBob.chunks);
        EXPECT_EQ(bobsRecords.versions, atBob.versions);
        EXPECT_EQ(disksRecords.chunks, atDisk.chunks);
        EXPECT_EQ(disksRecords.versions, atDisk.versions);
        EXPECT_EQ(Testing::filesBelow(disk), onDisk);
        const std::string log = moved.log();
        EXPECT_EQ(log.find("Found orphaned files in My Files Dir"), std::string::npos) << log;
        EXPECT_EQ(log.find("damaged or dependent version(s)"), std::string::npos) << log;
    };
    {
        RunningProgram program(moved.path, {});
        ASSERT_TRUE(program.waitUntilRunning()) << moved.err() << moved.log();
        EXPECT_EQ(program.stop(SIGKILL), 128 + SIGKILL);
    }
    expectWholeHistory("after a clean stop", true);
    {
        RunningProgram program(moved.path, {"-clean3"});
        ASSERT_TRUE(program.waitUntilRunning()) << moved.err() << moved.log();
        EXPECT_EQ(program.stop(SIGTERM), 0) << moved.err();
    }
    ASSERT_NE(moved.log().find("About to do integrity checks. Mode = 3"), std::string::npos) << moved.log();
    expectWholeHistory("after a kill -9 and the full checks", true);
    const fs::path fromArchive = moved.path / "restored-from-the-archive";
    ASSERT_EQ(restoreEverything(moved, fromArchive, 0), 0) << RESTORE_CODES << moved.log();
    EXPECT_EQ(Testing::filesBelow(fromArchive), relativePaths);
    Testing::expectRestoredAsTheOriginals(alice.watched(), fromArchive, relativePaths);

    // MyFiles deleted: the full checks run again and keep every version for the locations.
    fs::remove_all(moved.folder() / "MyFiles");
    {
        RunningProgram program(moved.path, {"-clean3"});
        ASSERT_TRUE(program.waitUntilRunning()) << moved.err() << moved.log();
        EXPECT_EQ(program.stop(SIGTERM), 0) << moved.err();
    }
    expectWholeHistory("after MyFiles was deleted", false);
    const fs::path fromLocations = moved.path / "restored-from-the-locations";
    ASSERT_EQ(restoreEverything(moved, fromLocations, relativePaths.size()), 0)
        << RESTORE_CODES << moved.log();
    EXPECT_EQ(Testing::filesBelow(fromLocations), relativePaths);
    Testing::expectRestoredAsTheOriginals(alice.watched(), fromLocations, relativePaths);
}

// A disk whose records (its index of chunks) were altered so that the documents of mode 0600 ask
// for 0777, those of mode 0640 for set-user-ID 04640, and those of mode 0444 for a folder of 0777:
// a new computer that learns the files from that disk alone never writes any of them. The record
// asking for set-user-ID is not a record of a version, and those documents are not learnt at all;
// the chunk files of the 0777 ones and of the wider folder are signed with the real modes, do not
// match what the records ask for, and those documents are not restored. Every other document
// comes back as it was.
TEST_F(RestoreRoad, AlteredDiskRecordsAskingForOtherModesAreNeverWritten) {
    ASSERT_NO_FATAL_FAILURE(backUpAlicesDocuments());
    // Only the disk speaks to the new computer.
    EXPECT_EQ(bobsProgram->stop(SIGTERM), 0) << bob.err();
    bobsProgram.reset();

    const fs::path index = disk / "index.db";
    ASSERT_TRUE(fs::is_regular_file(index));
    int toWorldWritable = 0, toSetUserID = 0, toWiderFolder = 0;
    for (const Testing::Rows::value_type& row : Testing::rowsOf(index, "SELECT chunk FROM chunks")) {
        std::string record = Cryptography::base64Decode(row[0]).str();
        const Chunk chunk = fromBytes<Chunk>(record);
        ASSERT_TRUE(chunk.id.mode.has_value());
        // The version record's mode, before its attributes (a short field) and the chunk's index,
        // count and size.
        ASSERT_FALSE(chunk.id.attributes.folders.empty());
        const size_t attributesAt =
            record.size() - 3 * sizeof(uint32_t) - chunk.id.attributes.toBytes().size();
        const size_t at = attributesAt - 2 - 2;
        if (*chunk.id.mode == 0444) {
            // The first folder's mode, after the flags, the group and the count.
            const size_t folderAt = attributesAt + 1 + (chunk.id.attributes.group ? 4 : 0) + 2;
            record[folderAt] = static_cast<char>(0xFF); // 0777
            record[folderAt + 1] = 0x01;
            ++toWiderFolder;
        } else if (*chunk.id.mode == 0600) {
            record[at] = static_cast<char>(0xFF); // 0777
            record[at + 1] = 0x01;
            ++toWorldWritable;
        } else if (*chunk.id.mode == 0640) {
            record[at] = static_cast<char>(0xA0); // 04640
            record[at + 1] = 0x09;
            ++toSetUserID;
        } else {
            continue;
        }
        ASSERT_TRUE(Testing::execute(
            index, "UPDATE chunks SET chunk = " + quoted(Cryptography::base64Encode(record)) +
                       " WHERE chunk = " + quoted(row[0])));
    }
    ASSERT_GT(toWorldWritable, 0);
    ASSERT_GT(toSetUserID, 0);
    ASSERT_GT(toWiderFolder, 0);
    auto modeOf = [](size_t n) { return MODES[n % 6]; };
    // "restorable": neither 0600, 0640 nor 0444
    std::vector<fs::path> restorable, worldWritable, widerFolder;
    std::string restorableVersions, worldWritableVersions;
    {
        int versions = 0, asking = 0;
        for (int n = 0; n < FILES; ++n) {
            const fs::path path = relativeOf(n);
            if (modeOf(n) == fs::perms(0640))
                continue;
            const int count = std::find(changed.begin(), changed.end(), path) != changed.end() ? 2 : 1;
            versions += count;
            if (modeOf(n) == fs::perms(0600))
                asking += count;
            (modeOf(n) == fs::perms(0600)   ? worldWritable
             : modeOf(n) == fs::perms(0444) ? widerFolder
                                            : restorable)
                .push_back(path);
        }
        restorableVersions = std::to_string(versions);
        worldWritableVersions = std::to_string(asking);
    }
    std::sort(restorable.begin(), restorable.end());
    const std::string learntFiles =
        std::to_string(restorable.size() + worldWritable.size() + widerFolder.size());

    ProgramHome newComputer(root, "new-computer", "alice");
    newComputer.takesOver = true;
    ASSERT_NE(newComputer.port, 0u);
    Testing::writeProgramConstants(root, newComputer, standIn.port, certificates);
    const fs::path newDatabase = newComputer.database();
    ASSERT_EQ(withRootObject(newComputer, [](VelmoraClass&) { return 0; }), 0) << newComputer.log();
    {
        RunningProgram program(newComputer.path, {});
        ASSERT_TRUE(program.waitUntilRunning()) << newComputer.err() << newComputer.log();
        EXPECT_TRUE(Testing::eventually(
            [&] {
                return valueOf(newDatabase, "SELECT COUNT(*) FROM VERSIONS") == restorableVersions &&
                       valueOf(newDatabase, "SELECT COUNT(*) FROM WATCHEDFILES WHERE RECOVEREDSTATUS = 2 "
                                            "AND BACKUPSTATUS > 0") == learntFiles;
            },
            std::chrono::milliseconds(300000)))
            << "versions " << valueOf(newDatabase, "SELECT COUNT(*) FROM VERSIONS") << " of "
            << restorableVersions << "\n"
            << newComputer.log();
        EXPECT_EQ(program.stop(SIGTERM), 0) << newComputer.err();
    }
    ASSERT_FALSE(HasFailure());
    // What the altered records asked for is all the new computer knows of those documents.
    EXPECT_EQ(valueOf(newDatabase, "SELECT COUNT(*) FROM VERSIONS WHERE MODE = 511"), worldWritableVersions);
    EXPECT_EQ(valueOf(newDatabase, "SELECT COUNT(*) FROM VERSIONS WHERE MODE NOT IN (511, 448, 493, 292)"),
              "0");

    const fs::path into = newComputer.path / "restored";
    const int problems = withRootObject(newComputer, [&](VelmoraClass&) {
        RecoverFiles restore({}, {FilePath()}, FilePath(alice.watched().string()), FilePath(into.string()),
                             TimeStamp(std::numeric_limits<int64_t>::max()), nullptr);
        return static_cast<int>(std::min<size_t>(restore.run(nullptr).size(), 100));
    });
    // Each document whose records asked for 0777 or a wider folder is reported, not written.
    EXPECT_EQ(problems, static_cast<int>(worldWritable.size() + widerFolder.size())) << newComputer.log();
    EXPECT_EQ(Testing::filesBelow(into), restorable);
    Testing::expectRestoredAsTheOriginals(alice.watched(), into, restorable);
    for (const fs::path& relative : Testing::filesBelow(into)) {
        const fs::perms mode = fs::status(into / relative).permissions();
        EXPECT_EQ(mode & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit |
                          fs::perms::others_write),
                  fs::perms::none)
            << relative;
    }
}

} // namespace
} // namespace Velmora
