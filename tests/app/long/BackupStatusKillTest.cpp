// A user's program is killed with SIGKILL at random points while it backs a few hundred files up to
// a buddy's program and to a disk location, round after round, and started again each time. Once a
// start has settled, every watched file's cached level must be what its versions' chunks at the two
// locations give, as the database records them and as the disk location's files show, and the
// counts that the home panel, the tray and the status strip read must agree with those levels:
// the start after a kill repairs whatever the kill left stale, and sends nothing twice.
//
// The set-up is the buddy programs' one (support/ProgramHomes.h): both accounts at the central
// server's stand-in, made the way a first start makes them, then each `corvane` a child process of
// its own with its own folders.

#include "support/AccountSetUp.h"
#include "support/Eventually.h"
#include "support/ProgramHomes.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ProgramHome;
using Testing::Rows;
using Testing::rowsOf;
using Testing::RunningProgram;
using Testing::TempDir;

constexpr int ROUNDS = 20;
constexpr int FILES = 200;

// One reading of the user's database, taken in one read transaction so that its tables agree.
struct Reading {
    struct File {
        std::string path;
        int recovered = 0;
        int cached = -1;       // BACKUPSTATUS
        int expected = 0;      // what the stored-chunk records give
        bool complete = false; // every chunk of every version at both locations
        size_t versions = 0;
    };
    std::vector<File> files;
    uint32_t rootFully = 0, rootMinimally = 0, rootNot = 0;
    bool rootRow = false;
    uint64_t storedRows = 0, versionRows = 0;
    std::vector<std::string> missingDiskFiles;
    std::map<std::string, std::string> lastVersionTime; // of each live file, its newest version's
    bool read = false;
};

// Levels as the backup levels define them, here with two copies asked for and one the least: a
// chunk at both locations is level 2, at one level 1, at none 0; a version takes its lowest chunk
// (no chunks recorded gives 0), a file its lowest version (none gives 0), the versions numbered
// from 0 without a gap.
Reading readState(const fs::path& database, const std::string& diskId, const fs::path& diskRoot) {
    Reading reading;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return reading;
    }
    sqlite3_busy_timeout(db, 10000);
    auto query = [&](const std::string& sql) {
        Rows rows;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            return rows;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
        return rows;
    };
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return reading;
    }
    const Rows files =
        query("SELECT FILE, TIME, ENCRYPTEDPATH, RECOVEREDSTATUS, BACKUPSTATUS FROM WATCHEDFILES");
    const Rows versions =
        query("SELECT WF_FILE, WF_TIME, VERSION, TIME FROM VERSIONS ORDER BY WF_FILE, WF_TIME, VERSION");
    const Rows stored =
        query("SELECT WF_PATH, WF_TIME, VERSION, CHUNK, MAXCHUNKS, BUDDY, ACTUALFILE FROM STOREDFILES");
    const Rows root = query("SELECT FULLY, MINIMALLY, _NOT FROM DIRECTORIES WHERE PATH = ''");
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (files.empty())
        return reading;

    // (encrypted path, time, version) -> chunk -> locations holding it; and the chunk count.
    using VersionKey = std::tuple<std::string, std::string, std::string>;
    std::map<VersionKey, std::map<int, std::set<std::string>>> holders;
    std::map<VersionKey, int> chunkCounts;
    for (const auto& row : stored) {
        const VersionKey key{row[0], row[1], row[2]};
        holders[key][std::stoi(row[3])].insert(row[5]);
        chunkCounts[key] = std::stoi(row[4]);
        if (row[5] == diskId) {
            const fs::path file = fs::path(row[6]).is_absolute() ? fs::path(row[6]) : diskRoot / row[6];
            if (row[6].empty() || !fs::is_regular_file(file))
                reading.missingDiskFiles.push_back(row[6]);
        }
    }
    std::map<std::pair<std::string, std::string>, std::vector<int>> versionsOf;
    std::map<std::pair<std::string, std::string>, std::string> lastTimeOf;
    for (const auto& row : versions) {
        versionsOf[{row[0], row[1]}].push_back(std::stoi(row[2]));
        lastTimeOf[{row[0], row[1]}] = row[3];
    }
    for (const auto& row : files) {
        Reading::File file;
        file.path = row[0];
        file.recovered = std::stoi(row[3]);
        file.cached = row[4].empty() ? -1 : std::stoi(row[4]);
        const std::vector<int>& numbers = versionsOf[{row[0], row[1]}];
        file.versions = numbers.size();
        if (file.recovered == 0)
            reading.lastVersionTime[file.path] = lastTimeOf[{row[0], row[1]}];
        int level = numbers.empty() ? 0 : 2;
        bool complete = !numbers.empty();
        for (size_t i = 0; i < numbers.size(); ++i) {
            if (numbers[i] != static_cast<int>(i)) {
                level = 0;
                complete = false;
                break;
            }
            const VersionKey key{row[2], row[1], std::to_string(i)};
            const auto count = chunkCounts.find(key);
            if (count == chunkCounts.end() || count->second == 0) {
                level = 0;
                complete = false;
                continue;
            }
            for (int chunk = 0; chunk < count->second; ++chunk) {
                const auto& chunks = holders[key];
                const auto at = chunks.find(chunk);
                const size_t copies = at == chunks.end() ? 0 : at->second.size();
                level = std::min(level, copies >= 2 ? 2 : static_cast<int>(copies));
                complete = complete && copies >= 2;
            }
        }
        file.expected = level;
        file.complete = complete;
        reading.files.push_back(file);
    }
    if (!root.empty()) {
        reading.rootRow = true;
        reading.rootFully = static_cast<uint32_t>(std::stoul(root[0][0]));
        reading.rootMinimally = static_cast<uint32_t>(std::stoul(root[0][1]));
        reading.rootNot = static_cast<uint32_t>(std::stoul(root[0][2]));
    }
    reading.storedRows = stored.size();
    reading.versionRows = versions.size();
    reading.read = true;
    return reading;
}

// The home panel's status line when nothing is being sent, both locations are there and no file
// is locked: all backed up once every file has every copy asked for, else the files short of them.
std::string homeLine(uint32_t watched, uint32_t fullyBackedUp) {
    if (fullyBackedUp >= watched)
        return "All files backed up";
    return "Waiting for " + std::to_string(watched - fullyBackedUp) + " files to be ready before backing up";
}

// A file's modification time as the versions record it: 100-nanosecond ticks since 1601.
std::string modificationTicks(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return "none";
    return std::to_string((static_cast<int64_t>(status.st_mtim.tv_sec) + 11644473600LL) * 10000000LL +
                          status.st_mtim.tv_nsec / 100);
}

uint32_t unversioned(const Reading& reading) {
    uint32_t count = 0;
    for (const Reading::File& file : reading.files)
        count += file.recovered == 0 && file.versions == 0 ? 1 : 0;
    return count;
}

std::string randomContent(std::mt19937& random, size_t size) {
    std::string content(size, '\0');
    for (char& byte : content)
        byte = static_cast<char>(random());
    return content;
}

// Written as an editor saves: a new file beside, then renamed over the old one.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    { std::ofstream(path.string() + ".part", std::ios::binary) << content; }
    fs::rename(path.string() + ".part", path);
}

TEST(BackupStatusKills, EveryStartAfterAKillBringsTheLevelsBackInStepWithTheStoredChunks) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    if (!fs::exists(std::string(bin) + "/xdelta3"))
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    const uint32_t seed = std::random_device()();
    RecordProperty("Seed", std::to_string(seed));
    std::mt19937 random(seed);
    TempDir root;
    Testing::TestCertificates certificates;
    Testing::StandInProgram standIn(root, certificates);
    ASSERT_NE(standIn.port, 0u);
    ProgramHome alice(root, "alice", "alice");
    ProgramHome bob(root, "bob", "bob");
    ASSERT_NE(alice.port, 0u);
    ASSERT_NE(bob.port, 0u);
    for (const ProgramHome* home : {&alice, &bob})
        Testing::writeProgramConstants(root, *home, standIn.port, certificates,
                                       "<DELAY_DIR_SCAN_AT_STARTUP_MS>200</DELAY_DIR_SCAN_AT_STARTUP_MS>");

    // A few hundred small files in a few folders, and some of more than one chunk.
    std::vector<fs::path> paths;
    for (int i = 0; i < FILES; ++i) {
        const fs::path path =
            alice.watched() / ("folder" + std::to_string(i % 6)) / ("file" + std::to_string(i));
        const size_t size = i % 60 == 7 ? 2 * 2097152 + 1000 + size_t(i) : 500 + random() % 6000;
        writeFile(path, randomContent(random, size));
        paths.push_back(path);
    }

    const fs::path diskRoot = root.path() / "disk";
    ASSERT_EQ(Testing::makeBuddies(alice, bob, diskRoot), 0)
        << "1 bob, 10 not allowed, 11 not watched, 12 bob refused, 13 disk refused, 14 disk not added\n"
        << alice.log() << bob.log();

    RunningProgram bobsProgram(bob.path, {});
    ASSERT_TRUE(bobsProgram.waitUntilRunning()) << bob.err() << bob.log();

    std::string diskId;
    auto findDisk = [&] {
        if (diskId.empty()) {
            const Rows rows =
                rowsOf(alice.database(), "SELECT DISTINCT BUDDY FROM STOREDFILES WHERE BUDDY <> 'bob'");
            if (rows.size() == 1)
                diskId = rows[0][0];
        }
        return !diskId.empty();
    };
    auto describe = [&](const Reading& reading) {
        std::string text = "stored rows " + std::to_string(reading.storedRows) + ", versions " +
                           std::to_string(reading.versionRows) + ", files " +
                           std::to_string(reading.files.size()) + "\n";
        int shown = 0;
        for (const Reading::File& file : reading.files)
            if ((file.cached != file.expected || !file.complete) && shown++ < 10)
                text += "  " + file.path + ": cached " + std::to_string(file.cached) + ", from the records " +
                        std::to_string(file.expected) + (file.complete ? "" : ", incomplete") + "\n";
        return text;
    };

    // Settled: every file written is watched, each version's every chunk is at both locations, and
    // nothing changed for a while.
    auto waitUntilSettled = [&](Reading& reading) {
        uint64_t lastStored = 0, lastVersions = 0;
        auto stableSince = std::chrono::steady_clock::now();
        return Testing::eventually(
            [&] {
                if (!findDisk())
                    return false;
                reading = readState(alice.database(), diskId, diskRoot);
                if (!reading.read || reading.files.size() < paths.size())
                    return false;
                for (const Reading::File& file : reading.files)
                    if (file.recovered == 0 && !file.complete)
                        return false;
                // Each file's last change has its version, also a change made just before a kill.
                for (const fs::path& path : paths)
                    if (reading.lastVersionTime[path.string()] != modificationTicks(path))
                        return false;
                const auto now = std::chrono::steady_clock::now();
                if (reading.storedRows != lastStored || reading.versionRows != lastVersions) {
                    lastStored = reading.storedRows;
                    lastVersions = reading.versionRows;
                    stableSince = now;
                    return false;
                }
                return now - stableSince > std::chrono::seconds(2);
            },
            std::chrono::milliseconds(300000));
    };
    // The levels may be rewritten a moment after the records: they get a generous while.
    auto levelsAgree = [&](Reading& reading) {
        return Testing::eventually(
            [&] {
                reading = readState(alice.database(), diskId, diskRoot);
                if (!reading.read)
                    return false;
                uint32_t fully = 0, minimally = 0, none = 0;
                for (const Reading::File& file : reading.files) {
                    if (file.cached != file.expected)
                        return false;
                    if (file.recovered != 0)
                        continue;
                    (file.cached == 2 ? fully : file.cached == 1 ? minimally : none)++;
                }
                return reading.rootRow && reading.rootFully == fully && reading.rootMinimally == minimally &&
                       reading.rootNot == none;
            },
            std::chrono::milliseconds(60000));
    };

    int killsMidBackup = 0;
    for (int round = 0; round <= ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RunningProgram alicesProgram(alice.path, {});
        ASSERT_TRUE(alicesProgram.waitUntilRunning()) << alice.err() << alice.log();
        if (round > 0) {
            // The start after a kill: once settled, what was sent before the kill and since agrees
            // with every level, and with the counts the home panel, the tray and the status strip
            // read (the root row of the folder counts).
            Reading reading;
            ASSERT_TRUE(waitUntilSettled(reading))
                << describe(reading) << alice.log() << alice.err() << "threads:\n"
                << alicesProgram.threadStates();
            const bool agree = levelsAgree(reading);
            EXPECT_TRUE(agree) << describe(reading) << "root row " << reading.rootFully << "/"
                               << reading.rootMinimally << "/" << reading.rootNot;
            EXPECT_TRUE(reading.missingDiskFiles.empty())
                << reading.missingDiskFiles.size() << " chunks recorded at the disk have no file there, e.g. "
                << reading.missingDiskFiles.front();
            // The home panel's line for this state, from the levels and from the counts it reads:
            // nothing is being sent, both locations are there and no file is locked.
            uint32_t live = 0, fully = 0;
            for (const Reading::File& file : reading.files) {
                live += file.recovered == 0 ? 1 : 0;
                fully += file.recovered == 0 && file.expected == 2 ? 1 : 0;
            }
            const uint32_t counted = reading.rootFully + reading.rootMinimally + reading.rootNot;
            EXPECT_EQ(homeLine(counted, reading.rootFully), homeLine(live, fully));
            // What was sent before the kill counts: every file with a version is at both
            // locations, so only files the watcher has not looked at again may wait.
            EXPECT_EQ(homeLine(live, fully), homeLine(live, live - unversioned(reading)));
            if (!agree)
                break;
        }
        if (round == ROUNDS) {
            EXPECT_EQ(alicesProgram.stop(SIGTERM), 0) << alice.err();
            break;
        }
        // Changes that give the program chunks to send: some files rewritten, one added.
        std::uniform_int_distribution<size_t> pick(0, paths.size() - 1);
        for (int i = 0; i < (round == 0 ? 0 : 12); ++i) {
            const fs::path& path = paths[pick(random)];
            writeFile(path, randomContent(random, 500 + random() % 9000));
        }
        if (round > 0) {
            const fs::path added = alice.watched() / "added" / ("new" + std::to_string(round));
            writeFile(added, randomContent(random, 3000 + random() % 3000));
            paths.push_back(added);
        }
        // A random point: after a random number of chunk records more than before (each version
        // gives at least one chunk at each of the two locations), or, every third round, a random
        // moment after the start, which may land in the start's own works or the archiving.
        auto storedCount = [&] {
            const Rows rows = rowsOf(alice.database(), "SELECT COUNT(*) FROM STOREDFILES");
            return rows.empty() ? uint64_t(0) : static_cast<uint64_t>(std::stoull(rows[0][0]));
        };
        if (round % 3 == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
        } else {
            const uint64_t target = storedCount() + 1 + random() % (round == 0 ? 2 * FILES : 24);
            Testing::eventually([&] { return storedCount() >= target; }, std::chrono::milliseconds(60000));
        }
        EXPECT_EQ(alicesProgram.stop(SIGKILL), 128 + SIGKILL);
        if (findDisk()) {
            const Reading after = readState(alice.database(), diskId, diskRoot);
            bool incomplete = false;
            for (const Reading::File& file : after.files)
                incomplete = incomplete || (file.recovered == 0 && !file.complete);
            killsMidBackup += incomplete ? 1 : 0;
        } else {
            ++killsMidBackup;
        }
    }
    RecordProperty("KillsMidBackup", std::to_string(killsMidBackup));
    EXPECT_EQ(bobsProgram.stop(SIGTERM), 0) << bob.err();
}

} // namespace
} // namespace Velmora
