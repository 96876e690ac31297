// The cloud road through the real programs. The central server's stand-in gives Alice's account
// storage at the cloud store (its switch), and the cloud store's stand-in keeps that account; both
// run as programs of their own over TLS on loopback. Alice's program learns the cloud location and
// its password from the central server alone (nothing of the cloud is written into her files by
// hand), and backs her documents up to it. Then a new computer takes over her account, learns the
// cloud location the same way and every file from its list, and restores everything from the cloud
// alone: each file compared with the original, its bytes and modification time (and its mode, which
// is the one a new file gets: restores give every file that mode).

#include "backup/RecoverFiles.h"
#include "root/VelmoraClass.h"
#include "support/AccountSetUp.h"
#include "support/Eventually.h"
#include "support/ProgramHomes.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "watch/BackupSets.h"
#include "watch/FileWatcher.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ProgramHome;
using Testing::RunningProgram;
using Testing::TempDir;
using Testing::valueOf;
using Testing::withRootObject;

constexpr const char* APP_KEY = "6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5";
constexpr const char* CLOUD_PASSWORD = "cloud-road-Pw-7731";
constexpr const char* CLOUD_LOCATION = "!webstore_alice";

std::string randomContent(std::mt19937& random, size_t size) {
    std::string content(size, '\0');
    for (char& byte : content)
        byte = static_cast<char>(random());
    return content;
}

// Whether the data file keeps a backup location of the cloud's type.
bool keepsACloudLocation(const fs::path& dataFile) {
    const std::string text = TempDir::read(dataFile);
    for (size_t at = text.find("<BackupLocation "); at != std::string::npos;
         at = text.find("<BackupLocation ", at + 1)) {
        const std::string tag = text.substr(at, text.find('>', at) - at);
        if (tag.find(" type=\"2\"") != std::string::npos)
            return true;
    }
    return false;
}

class CloudRoad : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        if (!fs::exists(std::string(bin) + "/xdelta3"))
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        ASSERT_NE(standIn.port, 0u);
        ASSERT_FALSE(cloud.host.empty());
        ASSERT_NE(alice.port, 0u);
        writeConstants(alice);
    }

    // Only the cloud store's address and key: the location and the password come from the
    // central server.
    void writeConstants(const ProgramHome& home) {
        Testing::writeProgramConstants(root, home, standIn.port, certificates,
                                       std::string("<NIRVANIX_APP_KEY>") + APP_KEY +
                                           "</NIRVANIX_APP_KEY><NIRVANIX_SSL_LOGIN_ENDPOINT>https://" +
                                           cloud.host +
                                           "/ws/Authentication.asmx</NIRVANIX_SSL_LOGIN_ENDPOINT>");
    }

    static std::string passwordFile(const TempDir& root) {
        const fs::path file = root.path() / "cloud-password";
        { std::ofstream(file) << CLOUD_PASSWORD << "\n"; }
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        return file.string();
    }

    // Versions and chunks of the cloud location in a database, and whether every chunk of every
    // version is there.
    struct Held {
        std::string versions, chunks, chunksOfVersions;
        bool complete(const std::string& allVersions) const {
            return versions == allVersions && chunks == chunksOfVersions && chunks != "0";
        }
    };
    static Held heldInTheCloud(const fs::path& database) {
        const std::string at = std::string(" FROM STOREDFILES WHERE BUDDY = '") + CLOUD_LOCATION + "'";
        return Held{
            valueOf(database, "SELECT COUNT(*) FROM (SELECT DISTINCT WF_PATH, WF_TIME, VERSION" + at + ")"),
            valueOf(database, "SELECT COUNT(*)" + at),
            valueOf(database, "SELECT SUM(M) FROM (SELECT MAX(MAXCHUNKS) AS M" + at +
                                  " GROUP BY WF_PATH, WF_TIME, VERSION)")};
    }

    // Alice's documents: one of two chunks and small ones, in two folders, each with a time of its
    // own.
    void writeDocuments() {
        std::mt19937 random(74);
        const auto now = fs::file_time_type::clock::now();
        const std::vector<std::pair<std::string, size_t>> documents{{"report.bin", 2 * 1024 * 1024 + 4099},
                                                                    {"notes.txt", 1},
                                                                    {"sub/letter.txt", 31337},
                                                                    {"sub/deeper/photo.jpg", 700000},
                                                                    {"sub/empty-ish", 2}};
        for (size_t n = 0; n < documents.size(); ++n) {
            const fs::path relative = documents[n].first;
            const fs::path path = alice.watched() / relative;
            fs::create_directories(path.parent_path());
            { std::ofstream(path, std::ios::binary) << randomContent(random, documents[n].second); }
            fs::last_write_time(path, now - std::chrono::hours(24 * static_cast<int>(n + 3)));
            relativePaths.push_back(relative.lexically_normal());
        }
        std::sort(relativePaths.begin(), relativePaths.end());
    }

    int restoreEverything(const ProgramHome& home, const fs::path& into) {
        return withRootObject(home, [&](VelmoraClass&) {
            RecoverFiles restore({}, {FilePath()}, FilePath(alice.watched().string()),
                                 FilePath(into.string()), TimeStamp(std::numeric_limits<int64_t>::max()),
                                 nullptr);
            if (restore.getDownloadItems().size() != relativePaths.size())
                return 30;
            return restore.run(nullptr).empty() ? 0 : 32;
        });
    }

    TempDir root;
    Testing::TestCertificates certificates;
    Testing::StandInProgram standIn{root, certificates, {"--cloud-storage", "alice:" + passwordFile(root)}};
    Testing::CloudStoreProgram cloud{
        certificates.serverKeyAndCertificate("cloud", "DNS:localhost,IP:127.0.0.1"), APP_KEY, "alice",
        passwordFile(root)};
    ProgramHome alice{root, "alice", "alice"};
    std::vector<fs::path> relativePaths; // sorted
};

TEST_F(CloudRoad, AnAccountWithCloudStorageBacksUpToItAndANewComputerRestoresFromItAlone) {
    fs::create_directories(alice.watched());
    writeDocuments();
    ASSERT_EQ(withRootObject(alice,
                             [&](VelmoraClass&) {
                                 BackupSets::Changes changes = fileWatcher->getBackupSets().makeChanges();
                                 if (changes.addDir(FilePath(alice.watched().string())) !=
                                     BackupSets::AR_ADDED)
                                     return 11;
                                 changes.applyChanges(false, nullptr);
                                 return 0;
                             }),
              0)
        << alice.log();
    // Nothing in the test names the cloud location to the program: its first start learned it
    // from the central server, which named it when asked for the account's other locations.
    EXPECT_TRUE(keepsACloudLocation(alice.folder() / "Data.xml")) << alice.log();

    std::string versions;
    {
        RunningProgram program(alice.path, {});
        ASSERT_TRUE(program.waitUntilRunning()) << alice.err() << alice.log();
        ASSERT_TRUE(Testing::eventually(
            [&] {
                versions = valueOf(alice.database(), "SELECT COUNT(*) FROM VERSIONS");
                return versions == std::to_string(relativePaths.size()) &&
                       heldInTheCloud(alice.database()).complete(versions);
            },
            std::chrono::milliseconds(300000)))
            << "versions " << versions << "; in the cloud " << heldInTheCloud(alice.database()).versions
            << " versions, " << heldInTheCloud(alice.database()).chunks << " of "
            << heldInTheCloud(alice.database()).chunksOfVersions << " chunks\n"
            << alice.log();
        EXPECT_EQ(program.stop(SIGTERM), 0) << alice.err();
    }
    const Held atTheCloud = heldInTheCloud(alice.database());
    // The location is kept in Data.xml, its password in User.xml only in protected form.
    EXPECT_TRUE(keepsACloudLocation(alice.folder() / "Data.xml"));
    const std::string record = TempDir::read(alice.folder() / "User.xml");
    EXPECT_NE(record.find("webStorePassword=\""), std::string::npos);
    EXPECT_EQ(record.find("webStorePassword=\"\""), std::string::npos);
    EXPECT_EQ(record.find(CLOUD_PASSWORD), std::string::npos);
    EXPECT_EQ(alice.log().find(CLOUD_PASSWORD), std::string::npos);

    ProgramHome newComputer(root, "new-computer", "alice");
    newComputer.takesOver = true;
    ASSERT_NE(newComputer.port, 0u);
    writeConstants(newComputer);
    const fs::path newDatabase = newComputer.database();
    ASSERT_EQ(withRootObject(newComputer, [](VelmoraClass&) { return 0; }), 0) << newComputer.log();
    {
        // Its program learns the cloud location from the central server, and every file and
        // version from the cloud's list.
        RunningProgram program(newComputer.path, {});
        ASSERT_TRUE(program.waitUntilRunning()) << newComputer.err() << newComputer.log();
        const std::string count = std::to_string(relativePaths.size());
        EXPECT_TRUE(Testing::eventually(
            [&] {
                return valueOf(newDatabase, "SELECT COUNT(*) FROM WATCHEDFILES WHERE RECOVEREDSTATUS = 2 "
                                            "AND BACKUPSTATUS > 0") == count &&
                       valueOf(newDatabase, "SELECT COUNT(*) FROM VERSIONS") == versions &&
                       heldInTheCloud(newDatabase).chunks == atTheCloud.chunks;
            },
            std::chrono::milliseconds(300000)))
            << "watched files " << valueOf(newDatabase, "SELECT COUNT(*) FROM WATCHEDFILES") << ", versions "
            << valueOf(newDatabase, "SELECT COUNT(*) FROM VERSIONS") << " of " << versions
            << ", chunks in the cloud " << heldInTheCloud(newDatabase).chunks << " of " << atTheCloud.chunks
            << "\n"
            << newComputer.log();
        EXPECT_EQ(program.stop(SIGTERM), 0) << newComputer.err();
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(TempDir::read(newComputer.folder() / "User.xml").find(CLOUD_PASSWORD), std::string::npos);

    const fs::path restored = newComputer.path / "restored";
    ASSERT_EQ(restoreEverything(newComputer, restored), 0)
        << "30 not every file to download, 32 restore problems, 142 timed out\n"
        << newComputer.log();
    EXPECT_EQ(Testing::filesBelow(restored), relativePaths);
    Testing::expectRestoredAsTheOriginals(alice.watched(), restored, relativePaths);
    EXPECT_EQ(newComputer.log().find(CLOUD_PASSWORD), std::string::npos);
}

} // namespace
} // namespace Velmora
