// Installations as child programs, each with a data folder of its own. Two back up to each other
// over TCP on loopback and restore byte for byte. The serving buddy killed in the middle of a
// backup request and of a delete: after its restart it holds no half-recorded chunk, its records
// and its files agree, and the client recorded nothing of the batch that was cut.

#include "../archive/RestoreTestSupport.h"
#include "FloodSupport.h"
#include "network/BackupBuddy.h"
#include "supernode/SpaceAllowances.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Velmora {
namespace {

using Testing::Allowances;
using Testing::RestoreWorld;

// The serving installation, its standard input and output on pipes; killed by its PID at the
// latest when the test ends.
class BuddyChild {
public:
    explicit BuddyChild(const std::filesystem::path& data, std::string user = "dave") {
        int out[2];
        int in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        for (int fd : {out[0], out[1], in[0], in[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::string program = CORVANE_BUDDY_CHILD;
        std::string folder = data.string();
        std::string port = "0";
        char* argv[] = {program.data(), folder.data(), port.data(), user.data(), nullptr};
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        input = in[1];
        output = ::fdopen(out[0], "r");
        held = line();
        const std::string listening = line();
        if (listening.rfind("listening=", 0) == 0)
            port_ = static_cast<uint32_t>(std::stoul(listening.substr(10)));
    }
    ~BuddyChild() {
        kill();
        if (output)
            std::fclose(output);
        if (input >= 0)
            ::close(input);
    }
    std::string line() {
        char text[256];
        if (!output || !std::fgets(text, sizeof text, output))
            return "";
        std::string result(text);
        if (!result.empty() && result.back() == '\n')
            result.pop_back();
        return result;
    }
    int kill() {
        if (pid <= 0)
            return -1;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    uint32_t port() const { return port_; }
    // One command and its answer.
    std::string command(const std::string& text) {
        const std::string line = text + "\n";
        if (::write(input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "";
        return this->line();
    }

    std::string held; // what it held when it started

private:
    pid_t pid = -1;
    int input = -1;
    FILE* output = nullptr;
    uint32_t port_ = 0;
};

// Kills the child once the first chunk of the batch has gone.
class KillAfterFirstChunk : public ChunkTransferProgress {
public:
    explicit KillAfterFirstChunk(BuddyChild& child) : child(child) {}
    void transferEnded(int) override {
        if (++ended == 1)
            child.kill();
    }
    void bytesTransferred(int) override {}
    BuddyChild& child;
    int ended = 0;
};

// Kills the child as soon as the request's list has been sent.
class KillAfterList : public ProgressCallback {
public:
    explicit KillAfterList(BuddyChild& child) : child(child) {}
    void progress(const ActivityProgress& progress) override {
        if (progress.total != 0 && progress.done >= progress.total && !killed) {
            killed = true;
            child.kill();
        }
    }
    void progressUnknown() override {}
    BuddyChild& child;
    bool killed = false;
};

class BuddyKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(serving.path() / "data");
        std::filesystem::copy_file(CORVANE_TEMPLATE_DATABASE, serving.path() / "data" / "corvane.db");
        services.user = &world.keys;
        services.archive = &world.archiver;
    }
    std::unique_ptr<BackupBuddy> buddyAt(uint32_t port) {
        RemoteObjectDetails details;
        details.id = UniqueID("dave");
        details.setPublicKey(Testing::fixtureKeyText("other_public"));
        details.localAddress = IPAddressesAndPorts({"127.0.0.1"}, {port});
        details.address = IPAddressMultiplePorts("127.0.0.1", {port});
        details.freeSharedSpace = 500;
        return std::make_unique<BackupBuddy>(true, details, services);
    }

    RestoreWorld world;
    Allowances allowances;
    Testing::TempDir serving;
    BuddyServices services;
};

TEST_F(BuddyKillTest, AKilledServerHoldsNothingHalfRecordedAndTheClientRecordsNothingOfTheCutBatch) {
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    WatchedFile file = world.watch("big.bin");
    world.archive(file, Testing::randomBytes(7 * 1024 * 1024, 21));
    const std::vector<Chunk> chunks = world.chunksOf(file, 0);
    ASSERT_EQ(chunks.size(), 4u);
    const std::filesystem::path data = serving.path() / "data";
    uint32_t stored = 0;
    {
        BuddyChild child(data);
        ASSERT_NE(child.port(), 0u);
        EXPECT_EQ(child.held, "held rows=0 files=0 missing=0");
        auto buddy = buddyAt(child.port());
        KillAfterFirstChunk killer(child);
        EXPECT_TRUE(buddy->backupChunks(chunks, &killer).empty());
        EXPECT_EQ(killer.ended, 1) << "the batch went on after its buddy went";
        buddy->getStoredChunksSize(stored);
        EXPECT_EQ(stored, 0u);
    }
    {
        BuddyChild child(data);
        EXPECT_EQ(child.held, "held rows=0 files=0 missing=0");
        auto buddy = buddyAt(child.port());
        ASSERT_EQ(buddy->backupChunks(chunks, nullptr), chunks);
        KillAfterList killer(child);
        EXPECT_THROW(buddy->deleteChunks(chunks, &killer), NetworkException);
        EXPECT_TRUE(killer.killed);
    }
    BuddyChild child(data);
    // However far the deletion got: every record has its file and every file its record.
    const std::string held = child.held;
    unsigned rows = 99, files = 99, missing = 99;
    ASSERT_EQ(std::sscanf(held.c_str(), "held rows=%u files=%u missing=%u", &rows, &files, &missing), 3)
        << held;
    EXPECT_EQ(rows, files) << held;
    EXPECT_EQ(missing, 0u) << held;
    EXPECT_LE(rows, 4u);
}

// Whether the xdelta3 the backups need stands beside the built programs.
bool haveXdelta3() {
    return std::filesystem::exists(
        std::string(std::getenv("CORVANE_BIN_DIR") ? std::getenv("CORVANE_BIN_DIR") : "") + "/xdelta3");
}

// Folders a and b below the given one, each a data folder with a fresh copy of the template database.
void makeTwoDataFolders(const Testing::TempDir& folders) {
    for (const char* name : {"a", "b"}) {
        std::filesystem::create_directories(folders.path() / name);
        std::filesystem::copy_file(CORVANE_TEMPLATE_DATABASE, folders.path() / name / "corvane.db");
    }
}

TEST(BuddyInstancesTest, TwoInstallationsBackUpToEachOtherAndRestoreByteForByte) {
    if (!haveXdelta3())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    Testing::TempDir folders;
    makeTwoDataFolders(folders);
    BuddyChild a(folders.path() / "a", "me");
    BuddyChild b(folders.path() / "b", "dave");
    ASSERT_NE(a.port(), 0u);
    ASSERT_NE(b.port(), 0u);
    const std::string toB = std::to_string(b.port());
    const std::string toA = std::to_string(a.port());

    const std::string sentByA = a.command("backup " + toB);
    const std::string sentByB = b.command("backup " + toA);
    // Three versions of a 3 MiB file: version 0 is two chunks, each delta at least one.
    unsigned sent = 0, of = 0;
    ASSERT_EQ(std::sscanf(sentByA.c_str(), "sent=%u of=%u", &sent, &of), 2) << sentByA;
    EXPECT_EQ(sent, of);
    EXPECT_GE(sent, 4u);
    EXPECT_EQ(sentByB, sentByA);

    EXPECT_EQ(a.command("restore " + toB), "restored=same");
    EXPECT_EQ(b.command("restore " + toA), "restored=same");
    EXPECT_EQ(a.command("list " + toB), "listed=" + std::to_string(sent));
    EXPECT_EQ(a.command("deleteAll " + toB), "listed=0");
    EXPECT_EQ(b.command("list " + toA), "listed=" + std::to_string(sent));
}

// The campaign's flood against a serving installation: 300 connections from 16 addresses
// (127.0.0.2 ... 127.0.0.17), each opened again once the server has closed it, at most 20 times a
// second. The buddy was last seen at its address (it listed its chunks before), and its backup of
// three versions goes through whole while the flood lasts.
TEST(BuddyInstancesTest, ABuddyBacksUpWhileStrangersFloodItsBuddyFromSixteenAddresses) {
    if (!haveXdelta3())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    Testing::TempDir folders;
    makeTwoDataFolders(folders);
    BuddyChild a(folders.path() / "a", "me");
    BuddyChild b(folders.path() / "b", "dave");
    ASSERT_NE(a.port(), 0u);
    ASSERT_NE(b.port(), 0u);
    const std::string toB = std::to_string(b.port());
    ASSERT_EQ(a.command("list " + toB), "listed=0");

    Testing::ReconnectingTCPFlood flood(b.port(), Testing::loopbackAddresses(2, 16), 300, 20);
    ASSERT_TRUE(Testing::eventually([&] { return flood.getOpens() >= 1000; }));
    const std::string sent = a.command("backup " + toB);
    const uint64_t opens = flood.getOpens();
    flood.stop();
    std::cout << "strangers opened " << opens << " connections during the backup: " << sent << std::endl;
    unsigned stored = 0, of = 0;
    ASSERT_EQ(std::sscanf(sent.c_str(), "sent=%u of=%u", &stored, &of), 2) << sent;
    EXPECT_EQ(stored, of);
    EXPECT_GE(stored, 4u);
    EXPECT_EQ(a.command("list " + toB), "listed=" + std::to_string(stored));
}

} // namespace
} // namespace Velmora
