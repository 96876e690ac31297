// A pass encodes versions on several workers at once, with the real archive, the real tool for the
// files that need it and a real database, and records them on its own thread.

#include "watch/SnapshotWorkers.h"

#include "platform/Exceptions.h"
#include "platform/Thread.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "watch/SnapshotterTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ArchiveFolders;
using Testing::eventually;
using Testing::pathOf;

class SnapshotWorkersTest : public Testing::SnapshotterFixture {
protected:
    // The tool's runs for files named "slow*" record their process id and then hang until killed;
    // every other run is the real wrapper's.
    void makeSlowFilesHang() {
        const fs::path pids = folders.dir.path() / "pids";
        fs::create_directories(pids);
        folders.setToolBody("case \"$*\" in *slow*) echo $$ > \"" + pids.string() +
                            "/$$\"; exec sleep 600;; esac\nexec \"" + folders.realWrapper.string() +
                            "\" \"$@\"");
    }
    std::vector<pid_t> hangingTools() const {
        std::vector<pid_t> out;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folders.dir.path() / "pids", ignored))
            out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
        return out;
    }
    static bool isAlive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }
    // Every version of every run of the path, decoded, oldest first.
    std::vector<std::string> versionsOf(const FilePath& path) {
        std::vector<std::string> out;
        for (const WatchedFile& run : runsOf(path))
            for (uint32_t v = 0; v < run.getVersionCount(); ++v)
                out.push_back(decoded(run, v));
        return out;
    }
    size_t recordedVersions(const std::vector<FilePath>& paths) {
        size_t count = 0;
        for (const FilePath& path : paths)
            for (const WatchedFile& run : runsOf(path))
                count += run.getVersionCount();
        return count;
    }
};

// Many files, a few of them through the tool, on eight workers: every version is recorded once,
// decodes to its file, and the later version of each run is a delta on the earlier one.
TEST_F(SnapshotWorkersTest, ManyWorkersRecordEveryVersionInItsRunsOrder) {
    SNAPSHOT_ARCHIVE_WORKERS = 8;
    std::vector<FilePath> files;
    std::vector<std::string> contents;
    for (int i = 0; i < 60; ++i) {
        // Every fifth file above the size the archive stores itself, so that the tool runs too.
        // The others small, yet large enough that a second version stays in the run.
        contents.push_back(Testing::versionText(i, i % 5 == 0 ? 2000 : 100));
        files.push_back(write(Testing::numbered("f", 100 + i), contents.back()));
    }
    snapshotter.scheduleScanDir(root);
    snapshotter.scanDirectory(nullptr);
    ASSERT_EQ(passAfterBackOff(), 60);
    for (size_t i = 0; i < files.size(); i += 3) {
        contents[i] += " and a second version";
        append(files[i], " and a second version");
        snapshotter.scheduleCheckFile(files[i]);
    }
    ASSERT_EQ(passAfterBackOff(), 20);
    EXPECT_EQ(snapshotter.getPendingCount(), 0u);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].toUTF8());
        const std::vector<WatchedFile> runs = runsOf(files[i]);
        ASSERT_EQ(runs.size(), 1u);
        const std::vector<std::string> versions = versionsOf(files[i]);
        ASSERT_EQ(versions.size(), i % 3 == 0 ? 2u : 1u);
        EXPECT_EQ(versions.back(), contents[i]);
        if (versions.size() == 2) {
            EXPECT_EQ(versions[0] + " and a second version", versions[1]);
        }
    }
    // Nothing unrecorded is left in the archive or the temporary folder.
    EXPECT_EQ(folders.filesIn(MY_FILES_DIR), 80u);
    EXPECT_EQ(folders.filesIn(TEMP_DIR), 0u);
}

// The pass's thread is interrupted while two tools hang and the other versions are done: the pass
// ends, the tools are killed, the finished versions are recorded and decode, the hanging files keep
// their queue entries and no stored file is left without its record.
TEST_F(SnapshotWorkersTest, AnInterruptedPassEndsEveryWorkerAndChild) {
    SNAPSHOT_ARCHIVE_WORKERS = 8;
    makeSlowFilesHang();
    std::vector<FilePath> fast, slow;
    // Texts of 20,000 lines are above the size that the archive compresses in its own process:
    // their versions go through the tool.
    for (int i = 0; i < 30; ++i)
        fast.push_back(
            write(Testing::numbered("f", 100 + i), Testing::versionText(i, i % 4 == 0 ? 20000 : 100)));
    for (int i = 0; i < 2; ++i)
        slow.push_back(write(Testing::numbered("slow", i), Testing::versionText(50 + i, 20000)));
    snapshotter.scheduleScanDir(root);
    snapshotter.scanDirectory(nullptr);
    clock.advanceMs(SNAPSHOT_BACK_OFF_MS + 1);
    snapshotter.getPendingSnapshots().expireTimer();

    std::atomic<bool> ended{false}, interrupted{false};
    std::atomic<uint32_t> passThread{0};
    Thread::startThread(
        [&] {
            passThread = Thread::getCurrentThreadID();
            try {
                int count = 0;
                snapshotter.runSnapshotPass(count);
            } catch (ThreadInterruptedException&) {
                interrupted = true;
            }
            ended = true;
        },
        PRIORITY_NORMAL, "test pass");
    // Should the test fail while the pass still waits for the hanging tools, they go with it, so
    // that the pass ends instead of holding the suite for their ten minutes. Until the pass has
    // reaped them, their process ids are still theirs.
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } killHanging{[&] {
        if (!ended.load())
            for (pid_t pid : hangingTools())
                kill(pid, SIGKILL);
    }};
    // Thirty versions, eight of them through the tool, take a while on a loaded machine under the
    // sanitizers.
    ASSERT_TRUE(
        eventually([&] { return hangingTools().size() == 2 && recordedVersions(fast) == fast.size(); },
                   std::chrono::milliseconds(180000)));
    EXPECT_FALSE(ended.load());
    Thread::interrupt(passThread);
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_TRUE(interrupted.load());

    for (pid_t pid : hangingTools())
        EXPECT_FALSE(isAlive(pid)) << pid;
    for (size_t i = 0; i < fast.size(); ++i) {
        const std::vector<std::string> versions = versionsOf(fast[i]);
        ASSERT_EQ(versions.size(), 1u) << i;
        EXPECT_EQ(versions[0], ArchiveFolders::read(fast[i]));
    }
    EXPECT_EQ(recordedVersions(slow), 0u);
    EXPECT_EQ(folders.filesIn(MY_FILES_DIR), fast.size());
    EXPECT_EQ(folders.filesIn(TEMP_DIR), 0u);
    EXPECT_EQ(snapshotter.getPendingCount(), slow.size());

    // The next pass takes them, with a tool that works.
    folders.setToolBody("exec \"" + folders.realWrapper.string() + "\" \"$@\"");
    EXPECT_EQ(passAfterBackOff(), 2);
    for (const FilePath& path : slow)
        EXPECT_EQ(versionsOf(path), std::vector<std::string>{ArchiveFolders::read(path)});
}

// The file is written to while a worker takes its version, after the tool has read it, and the
// watcher's notice comes meanwhile: the torn version is given up, the entry stays queued, and the
// next pass takes the later content.
TEST_F(SnapshotWorkersTest, AFileWrittenToWhileItsVersionIsTakenIsTakenAgain) {
    SNAPSHOT_ARCHIVE_WORKERS = 2;
    const fs::path pids = folders.dir.path() / "pids";
    const fs::path gate = folders.dir.path() / "gate";
    fs::create_directories(pids);
    // The tool's runs for "slow*" do their work, then tell of it and wait for the gate.
    folders.setToolBody("case \"$*\" in *slow*) \"" + folders.realWrapper.string() +
                        "\" \"$@\"; status=$?; echo $$ > \"" + pids.string() +
                        "/$$\"; while [ ! -e \"" + gate.string() +
                        "\" ]; do sleep 0.02; done; exit $status;; esac\nexec \"" +
                        folders.realWrapper.string() + "\" \"$@\"");
    // Above the size that the archive compresses in its own process: the tool takes it.
    const FilePath file = write("slow0", Testing::versionText(7, 20000));
    const std::string first = ArchiveFolders::read(file);
    snapshotter.scheduleScanDir(root);
    snapshotter.scanDirectory(nullptr);
    clock.advanceMs(SNAPSHOT_BACK_OFF_MS + 1);
    snapshotter.getPendingSnapshots().expireTimer();

    std::atomic<bool> ended{false};
    std::atomic<int> taken{0};
    Thread::startThread(
        [&] {
            int count = 0;
            snapshotter.runSnapshotPass(count);
            taken = count;
            ended = true;
        },
        PRIORITY_NORMAL, "test pass");
    ASSERT_TRUE(eventually([&] { return hangingTools().size() == 1; }));
    // The watcher's notice of the edit, while the version of the earlier content is being taken.
    append(file, " and an edit made while the version was taken");
    EXPECT_TRUE(snapshotter.scheduleCheckFile(file));
    std::ofstream(gate.string()).put('x');
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_EQ(taken.load(), 0);
    EXPECT_TRUE(versionsOf(file).empty());
    EXPECT_EQ(folders.filesIn(MY_FILES_DIR), 0u);
    EXPECT_EQ(snapshotter.getPendingCount(), 1u);

    EXPECT_EQ(passAfterBackOff(), 1);
    const std::vector<std::string> versions = versionsOf(file);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_NE(versions[0], first);
    EXPECT_EQ(versions[0], ArchiveFolders::read(file));
    EXPECT_EQ(snapshotter.getPendingCount(), 0u);
    // A notice of a file that has not changed since its version leaves nothing queued.
    EXPECT_FALSE(snapshotter.scheduleCheckFile(file));
    EXPECT_EQ(snapshotter.getPendingCount(), 0u);
}

// The pool on its own: jobs run at once up to the count, failures come back with their ticket, and
// stop ends a worker that is in the middle of a job.
TEST(SnapshotWorkersPoolTest, JobsFailuresAndStop) {
    SnapshotWorkers workers(3);
    std::atomic<int> running{0};
    Testing::Gate release;
    for (uint64_t ticket = 0; ticket < 3; ++ticket)
        workers.submit(ticket, [&, ticket] {
            ++running;
            release.waitOpen();
            if (ticket == 1)
                THROW_EXCEPTION(FileException("gone", ENOENT));
        });
    ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
    EXPECT_FALSE(workers.hasRoom());
    release.open();
    std::set<uint64_t> succeeded, failed;
    while (succeeded.size() + failed.size() < 3)
        for (const SnapshotWorkers::Finished& done : workers.collect(-1))
            (done.failure ? failed : succeeded).insert(done.ticket);
    EXPECT_EQ(succeeded, (std::set<uint64_t>{0, 2}));
    EXPECT_EQ(failed, (std::set<uint64_t>{1}));
    EXPECT_EQ(workers.outstanding(), 0u);

    std::atomic<bool> started{false}, sawInterruption{false};
    workers.submit(9, [&] {
        started = true;
        try {
            for (;;)
                Thread::sleep(10);
        } catch (ThreadInterruptedException&) {
            sawInterruption = true;
            throw;
        }
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    workers.stop();
    EXPECT_TRUE(sawInterruption.load());
}

// A worker that has ended is not interrupted by the stop (which would log that the thread is not
// known): here each worker is interrupted by its own job, leaves its loop and ends before the stop.
TEST(SnapshotWorkersPoolTest, TheStopInterruptsOnlyTheWorkersStillInTheirLoop) {
    Testing::LogFileCapture log;
    SnapshotWorkers workers(4);
    std::mutex idsLock;
    std::vector<uint32_t> ids;
    std::atomic<int> running{0};
    for (uint64_t ticket = 0; ticket < 4; ++ticket)
        workers.submit(ticket, [&] {
            {
                std::lock_guard<std::mutex> guard(idsLock);
                ids.push_back(Thread::getCurrentThreadID());
            }
            ++running;
            while (running.load() < 4)
                Thread::sleep(1);
            Thread::interruptCurrent();
        });
    size_t collected = 0;
    while (collected < 4)
        collected += workers.collect(-1).size();
    ASSERT_EQ(ids.size(), 4u);
    ASSERT_TRUE(eventually([&] {
        return std::none_of(ids.begin(), ids.end(), [](uint32_t id) { return Thread::isRegistered(id); });
    }));
    workers.stop();
    for (const std::string& message : log.messages())
        EXPECT_EQ(message.find("Couldn't find thread"), std::string::npos) << message;
}

// Wakes of idle workers are batched: a job handed over while every worker sleeps may wait unseen,
// but never for good. With every worker started and asleep, a single job (fewer than a batch)
// still runs without anyone collecting; a burst of jobs that only finish together (each waits
// until all are running) all start when the pass waits for them, on as many workers.
TEST(SnapshotWorkersPoolTest, JobsLeftUnseenByBatchedWakesStillRun) {
    SnapshotWorkers workers(8);
    std::atomic<int> done{0};
    for (uint64_t ticket = 0; ticket < 8; ++ticket)
        workers.submit(ticket, [&] { ++done; });
    size_t collected = 0;
    while (collected < 8)
        collected += workers.collect(-1).size();
    ASSERT_EQ(done.load(), 8);

    workers.submit(8, [&] { ++done; });
    ASSERT_TRUE(eventually([&] { return done.load() == 9; }));
    ASSERT_TRUE(eventually([&] { return workers.outstanding() == 1; }));
    EXPECT_EQ(workers.collect(-1).size(), 1u);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> running{0};
        const int burst = 3 + round * 2; // 3, 5 and 7 jobs
        for (int job = 0; job < burst; ++job)
            workers.submit(static_cast<uint64_t>(100 + job), [&, burst] {
                ++running;
                while (running.load() < burst)
                    Thread::sleep(1);
            });
        size_t finished = 0;
        while (finished < static_cast<size_t>(burst))
            finished += workers.collect(-1).size();
        EXPECT_EQ(running.load(), burst);
        EXPECT_EQ(workers.outstanding(), 0u);
    }
}

} // namespace
} // namespace Velmora
