// A restore in place that is killed while the tool decodes: the tool dies with the program, and
// the next start removes the partial file beside the user's file, and nothing of the user's. A
// restore killed while it rebuilds many versions from their chunks at once leaves every version
// whole or still to be rebuilt, and the next pass rebuilds the rest.

#include "ArchiveTestSupport.h"
#include "RestoreTestSupport.h"
#include "archive/FileArchiver.h"
#include "archive/IntegrityChecks.h"
#include "archive/PartialRestoreFiles.h"
#include "database/ConsistencyChecks.h"
#include "streams/crypto/Hashes.h"
#include "support/Eventually.h"
#include "support/KillChild.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ArchiveFolders;
using Testing::pathOf;

class NoChecks : public ConsistencyChecks {
public:
    void checkLocalFilesFullScan(bool) override {}
    void checkOthersFilesFullScan(bool) override {}
    void checkQuarantineFiles(bool) override {}
    void rebuildWatchedFilesAnyVersionField() override {}
    void rebuildFileAndDirTables() override {}
    void checkLocalFilesQuickCheck() override {}
    void checkOthersFilesQuickCheck() override {}
    void rebuildVersionAutoDeleteFlag() override {}
};

// Starts the program with these arguments, the first its path; 0 when it could not be started.
pid_t spawn(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

// The id of a child of the process with the given command name, or 0.
pid_t childNamed(pid_t parent, const std::string& name) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit))
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
            stat.substr(open + 1, close - open - 1) == name)
            return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the child under strace (the flushes, renames and writes, with the file of each
// descriptor; with opens, also the files opened and the whole data written), its output to a
// file; the child's exit status, or -1 when it could not be run.
int runTraced(const std::vector<std::string>& childArguments, const fs::path& trace, const fs::path& output,
              bool withOpens = false, bool wholeStrings = false) {
    std::vector<std::string> arguments = {
        "/usr/bin/strace", "-f", "-qq", "-y", "-o", trace.string(), "-e",
        std::string("trace=fsync,fdatasync,syncfs,sync_file_range,rename,renameat,renameat2,write") +
            (withOpens ? ",openat" : "")};
    if (withOpens || wholeStrings) {
        arguments.push_back("-s");
        arguments.push_back("4096");
    }
    arguments.insert(arguments.end(), childArguments.begin(), childArguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The leak checker of a sanitized build cannot work under a tracer; the rest of it does.
    std::vector<std::string> environment;
    std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0";
    for (char** variable = environ; *variable; ++variable) {
        const std::string text = *variable;
        if (text.rfind("ASAN_OPTIONS=", 0) == 0)
            sanitizer = text + ":detect_leaks=0";
        else
            environment.push_back(text);
    }
    environment.push_back(sanitizer);
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t traced = 0;
    const int spawned = posix_spawn(&traced, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(traced, &status, 0) != traced || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The quoted strings of a trace line (the paths of a rename).
std::vector<std::string> quotedIn(const std::string& line) {
    std::vector<std::string> parts;
    for (size_t at = line.find('"'); at != std::string::npos;) {
        const size_t end = line.find('"', at + 1);
        if (end == std::string::npos)
            break;
        parts.push_back(line.substr(at + 1, end - at - 1));
        at = line.find('"', end + 1);
    }
    return parts;
}

// A trace line that flushes the file or folder at the path (named through strace's -y).
bool isFlushOf(const std::string& line, const std::string& path) {
    const bool flush = line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos;
    return flush && line.find("<" + path + ">") != std::string::npos;
}

// A sync of a whole file system, by a descriptor of something under the root.
bool isSyncUnder(const std::string& line, const std::string& root) {
    return line.find("syncfs(") != std::string::npos && line.find("<" + root + "/") != std::string::npos;
}

// Whether the file's data reached the disk between the lines from and to: flushed by itself, or
// written and waited for and then its file system (the one under the root) synced before to.
bool reachedTheDisk(const std::vector<std::string>& lines, size_t from, size_t to, const std::string& path,
                    const std::string& root) {
    for (size_t i = from; i < to; ++i) {
        if (isFlushOf(lines[i], path))
            return true;
        const bool waited = lines[i].find("sync_file_range(") != std::string::npos &&
                            lines[i].find("SYNC_FILE_RANGE_WAIT_AFTER") != std::string::npos &&
                            lines[i].find("<" + path + ">") != std::string::npos;
        if (waited)
            for (size_t j = i + 1; j < to; ++j)
                if (isSyncUnder(lines[j], root))
                    return true;
    }
    return false;
}

// The line where the child wrote "done" to its output, or the count of lines.
size_t doneLineIn(const std::vector<std::string>& lines) {
    size_t done = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("write(1") != std::string::npos && lines[i].find("\"done\\n\"") != std::string::npos)
            done = i;
    return done;
}

class KilledRestoreTest : public testing::Test {
protected:
    void SetUp() override {
        if (!folders.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        savedCleanShutdown = CLEANSHUTDOWN_FLAG_FILE;
        savedCheckRun = CHECK_RUN_LAST_TIME;
        CLEANSHUTDOWN_FLAG_FILE = pathOf(folders.dir.path() / "cleanshutdown");
        CHECK_RUN_LAST_TIME = pathOf(folders.dir.path() / "checkdoneonce");
        // Orphans of this process's children come to it, so that the tool's end can be seen.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override {
        for (pid_t pid : {tool, child})
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        if (fifo >= 0)
            close(fifo);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (!savedCleanShutdown.empty() || !savedCheckRun.empty()) {
            CLEANSHUTDOWN_FLAG_FILE = savedCleanShutdown;
            CHECK_RUN_LAST_TIME = savedCheckRun;
        }
    }

    // A batch of files restored in place, some in folders that are gone at the restore.
    struct BatchFiles {
        fs::path home;
        std::vector<FilePath> targets;
        std::vector<std::string> contents;
        std::vector<std::string> before; // at each target when the restore starts ("" for none)
        std::set<std::string> folders;
    };
    BatchFiles archiveBatchFiles(const std::string& users) {
        BatchFiles made;
        made.home = folders.dir.path() / "home";
        FileArchiver archive;
        for (const char* name : {"a/one.txt", "a/two.txt", "b/three.txt", "b/c/four.txt", "d/e/five.txt"}) {
            const fs::path file = made.home / name;
            fs::create_directories(file.parent_path());
            made.contents.push_back(std::string("restored ") + name + "\n" + Testing::versionText(3, 50));
            std::ofstream(file, std::ios::binary) << made.contents.back();
            WatchedFile watched =
                WatchedFile::insert(pathOf(file), TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
            archive.archiveNewVersion(watched);
            std::ofstream(file, std::ios::binary | std::ios::trunc) << users;
            made.targets.push_back(pathOf(file));
            made.before.push_back(made.targets.size() == 5 ? "" : users);
            made.folders.insert(file.parent_path().string());
        }
        // The user removed a folder since: the restore makes it again.
        fs::remove_all(made.home / "d");
        return made;
    }
    std::vector<std::string> arguments(const std::string& mode) {
        return {CORVANE_RESTORE_CHILD, (folders.dir.path() / "data").string(),
                (db.folder().path() / "corvane.db").string(), mode};
    }
    // The partial files beside the batch's files.
    static size_t partialsIn(const BatchFiles& files) {
        size_t partials = 0;
        for (const std::string& folder : files.folders)
            for (const std::string& name : namesIn(folder))
                partials += isPartialRestoreFileName(name) ? 1 : 0;
        return partials;
    }
    // The contents of the records there are.
    static std::vector<std::string> records() {
        std::vector<std::string> contents;
        const fs::path folder(partialRestoreRecordFolder().toUTF8());
        for (const std::string& name : namesIn(folder))
            contents.push_back(ArchiveFolders::read(pathOf(folder / name)));
        return contents;
    }
    // A batch's restore killed at that point and then run again: every file comes back and no
    // partial file or record stays.
    void killBatchAndRunAgain(const std::string& mode, bool renamedAtKill) {
        const std::string users = "the user's newer content";
        const BatchFiles files = archiveBatchFiles(users);
        {
            Testing::KillChild stopped(arguments(mode));
            ASSERT_TRUE(stopped.started());
            ASSERT_EQ(stopped.nextLine(), "stopped");
            // One record for the whole batch, naming each folder of its files.
            const std::vector<std::string> during = records();
            ASSERT_EQ(during.size(), 1u);
            const std::string header = "corvane restore record 2\n";
            ASSERT_EQ(during[0].compare(0, header.size(), header), 0) << during[0];
            std::set<std::string> recorded;
            for (size_t at = header.size(); at < during[0].size();) {
                const size_t end = during[0].find('\0', at);
                ASSERT_NE(end, std::string::npos) << "a folder without its end";
                recorded.insert(during[0].substr(at, end - at));
                at = end + 1;
            }
            EXPECT_EQ(recorded, files.folders);
            EXPECT_EQ(partialsIn(files), renamedAtKill ? 0u : files.targets.size());
            EXPECT_EQ(stopped.kill(), 128 + SIGKILL);
        }
        for (size_t i = 0; i < files.targets.size(); ++i)
            EXPECT_EQ(ArchiveFolders::read(files.targets[i]), renamedAtKill ? files.contents[i] : files.before[i]);

        // The next start removes what the record names and the record; nothing of the user's.
        EXPECT_EQ(removeLeftoverPartialRestoreFiles(), renamedAtKill ? 0u : files.targets.size());
        EXPECT_EQ(records(), std::vector<std::string>{});
        EXPECT_EQ(partialsIn(files), 0u);
        for (size_t i = 0; i < files.targets.size(); ++i)
            EXPECT_EQ(ArchiveFolders::read(files.targets[i]), renamedAtKill ? files.contents[i] : files.before[i]);

        const pid_t again = spawn(arguments("--batch"));
        ASSERT_GT(again, 0);
        int status = 0;
        ASSERT_EQ(waitpid(again, &status, 0), again);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (size_t i = 0; i < files.targets.size(); ++i)
            EXPECT_EQ(ArchiveFolders::read(files.targets[i]), files.contents[i]) << files.targets[i].toUTF8();
        EXPECT_EQ(namesIn(files.home / "a"), (std::vector<std::string>{"one.txt", "two.txt"}));
        EXPECT_EQ(namesIn(files.home / "b"), (std::vector<std::string>{"c", "three.txt"}));
        EXPECT_EQ(namesIn(files.home / "b/c"), std::vector<std::string>{"four.txt"});
        EXPECT_EQ(namesIn(files.home / "d/e"), std::vector<std::string>{"five.txt"});
        EXPECT_EQ(records(), std::vector<std::string>{});
    }

    Testing::WatchedFilesDatabase db; // first: it sets the default settings
    ArchiveFolders folders;
    FilePath savedCleanShutdown, savedCheckRun;
    pid_t child = 0, tool = 0;
    int fifo = -1;
};

TEST_F(KilledRestoreTest, TheToolDiesWithTheProgramAndTheNextStartRemovesThePartialFile) {
    const fs::path home = folders.dir.path() / "home";
    fs::create_directories(home);
    const FilePath watchedPath = pathOf(home / "report.txt");
    std::ofstream(watchedPath.toUTF8(), std::ios::binary) << Testing::versionText(0);
    WatchedFile watched = WatchedFile::insert(watchedPath, TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
    FileArchiver archive;
    const Version version = archive.archiveNewVersion(watched);
    const std::string newer = "the user's newer content, not saved yet\n";
    std::ofstream(watchedPath.toUTF8(), std::ios::binary | std::ios::trunc) << newer;
    // The stored version becomes a pipe that delivers nothing: the tool, once it has it open,
    // waits for ever, and the kill comes while it decodes.
    const std::string stored = version.getFileData().toUTF8();
    fs::remove(stored);
    ASSERT_EQ(mkfifo(stored.c_str(), 0600), 0);

    child = spawn({CORVANE_RESTORE_CHILD, (folders.dir.path() / "data").string(),
                   (db.folder().path() / "corvane.db").string(), watchedPath.toUTF8()});
    ASSERT_GT(child, 0);
    // Opening the pipe's end for writing succeeds once the tool has opened it for reading.
    ASSERT_TRUE(Testing::eventually([&] {
        fifo = ::open(stored.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fifo >= 0;
    })) << "the tool never opened the stored version";
    ASSERT_TRUE(Testing::eventually([&] { return (tool = childNamed(child, "xdelta3")) > 0; }));
    // The partial file is there, made before the tool ran.
    const std::vector<std::string> during = namesIn(home);
    EXPECT_EQ(during.size(), 2u);
    EXPECT_TRUE(during.size() == 2 && isPartialRestoreFileName(during[0])) << during[0];

    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    child = 0;
    int status = 0;
    ASSERT_TRUE(Testing::eventually([&] { return waitpid(tool, &status, WNOHANG) == tool; }))
        << "the tool runs on after the program was killed";
    tool = 0;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // A file of the user's that looks like a partial file, and a record naming the user's file:
    // neither is the program's to remove.
    const fs::path lookAlike = home / ".corvane-9_9_9.part";
    std::ofstream(lookAlike) << "the user's own";
    const fs::path records(partialRestoreRecordFolder().toUTF8());
    std::ofstream(records / "9_9_9") << watchedPath.toUTF8();
    std::ofstream(records / "8_8_8") << (home / ".corvane-7_7_7.part").string();
    std::ofstream(home / ".corvane-7_7_7.part") << "not the file its record was made for";

    NoChecks checks;
    doIntegrityChecks(INTEGRITY_CHECKS_NONE, checks, nullptr);
    EXPECT_EQ(namesIn(home),
              (std::vector<std::string>{".corvane-7_7_7.part", ".corvane-9_9_9.part", "report.txt"}));
    EXPECT_EQ(ArchiveFolders::read(watchedPath), newer);
    EXPECT_EQ(namesIn(records), std::vector<std::string>{});
}

// A restore that says it is done has every file on the disk: traced (strace) in a child that
// restores a batch of files in place with hard flushes, each partial file's data is on the disk
// before it is renamed over the user's file (flushed, or written and its file system synced), and
// every folder of the batch is flushed, or its file system synced, after the last rename, all
// before the child says it is done. The batch is large enough for its flushes to run on several
// threads at once.
TEST_F(KilledRestoreTest, ABatchIsFlushedAndItsFoldersSyncedBeforeTheRestoreSaysItIsDone) {
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is missing";
    const fs::path home = folders.dir.path() / "home";
    std::vector<FilePath> targets;
    std::vector<std::string> contents;
    FileArchiver archive;
    std::vector<std::string> names = {"a/one.txt", "a/two.txt", "b/three.txt", "b/c/four.txt"};
    for (int i = 0; i < 60; ++i)
        names.push_back("d/many" + std::to_string(i) + ".txt");
    for (const std::string& name : names) {
        const fs::path file = home / name;
        fs::create_directories(file.parent_path());
        contents.push_back(std::string("restored ") + name + "\n" + Testing::versionText(1, 50));
        std::ofstream(file, std::ios::binary) << contents.back();
        WatchedFile watched = WatchedFile::insert(pathOf(file), TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
        archive.archiveNewVersion(watched);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "the user's newer content";
        targets.push_back(pathOf(file));
    }
    const fs::path trace = folders.dir.path() / "restore.trace";
    const fs::path output = folders.dir.path() / "restore.out";
    ASSERT_EQ(runTraced({CORVANE_RESTORE_CHILD, (folders.dir.path() / "data").string(),
                         (db.folder().path() / "corvane.db").string(), "--batch"},
                        trace, output, true),
              0);
    EXPECT_EQ(ArchiveFolders::read(pathOf(output)), "done\n");
    for (size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(ArchiveFolders::read(targets[i]), contents[i]);

    // The trace's lines in order: the flushes with the file each descriptor names, the renames
    // with their two paths, and the child's "done".
    const std::vector<std::string> lines = linesOf(trace);
    const size_t done = doneLineIn(lines);
    ASSERT_LT(done, lines.size()) << "no \"done\" in the trace";
    size_t lastRename = 0;
    for (const FilePath& target : targets) {
        SCOPED_TRACE(target.toUTF8());
        size_t renamed = lines.size();
        std::string partial;
        for (size_t i = 0; i < lines.size(); ++i) {
            // A failed flush or rename would have failed the child: every one listed succeeded.
            if (lines[i].find("rename") == std::string::npos)
                continue;
            const std::vector<std::string> paths = quotedIn(lines[i]);
            if (paths.size() == 2 && paths[1] == target.toUTF8()) {
                renamed = i;
                partial = paths[0];
            }
        }
        ASSERT_LT(renamed, done) << "not renamed before done";
        EXPECT_TRUE(isPartialRestoreFileName(fs::path(partial).filename().string())) << partial;
        EXPECT_TRUE(reachedTheDisk(lines, 0, renamed, partial, home.string()))
            << "the data was not flushed before the rename";
        lastRename = std::max(lastRename, renamed);
    }
    for (const char* folder : {"a", "b", "b/c", "d"}) {
        bool synced = false;
        for (size_t i = lastRename + 1; i < done; ++i)
            synced = synced || isFlushOf(lines[i], (home / folder).string()) || isSyncUnder(lines[i], home.string());
        EXPECT_TRUE(synced) << folder << " was not flushed between the last rename and done";
    }
    // Each folder is in the batch's one record, on the disk, before the first partial file is
    // made in it: a kill or a crash never leaves a partial file that no record names.
    const std::string records = partialRestoreRecordFolder().toUTF8() + "/";
    std::set<std::string> recordFiles;
    for (const char* folder : {"a", "b", "b/c"}) {
        SCOPED_TRACE(folder);
        const std::string path = (home / folder).string();
        size_t made = lines.size();
        for (size_t i = 0; i < lines.size() && made == lines.size(); ++i)
            if (lines[i].find("openat(") != std::string::npos && lines[i].find("O_EXCL") != std::string::npos &&
                lines[i].find("\"" + path + "/.corvane-") != std::string::npos)
                made = i;
        ASSERT_LT(made, lines.size()) << "no partial file made";
        size_t recorded = lines.size();
        for (size_t i = 0; i < made; ++i)
            if (lines[i].find("write(") != std::string::npos && lines[i].find("<" + records) != std::string::npos &&
                lines[i].find(path + "\\0") != std::string::npos)
                recorded = i;
        ASSERT_LT(recorded, made) << "the folder was not recorded before its first partial file";
        const size_t start = lines[recorded].find("<" + records) + 1;
        const std::string recordFile = lines[recorded].substr(start, lines[recorded].find('>', start) - start);
        recordFiles.insert(recordFile);
        bool flushed = false;
        for (size_t i = recorded + 1; i < made; ++i)
            flushed = flushed || isFlushOf(lines[i], recordFile);
        EXPECT_TRUE(flushed) << "the record was not flushed before the partial file was made";
    }
    EXPECT_EQ(recordFiles.size(), 1u) << "one record for the batch";
}

// A batch of a restore killed midway, while the tool decodes one of its files, and then run again:
// the files decoded before the kill had not taken their places (their batch was not committed),
// so each of the user's files is either as it was or, after the second run, the whole version;
// the next start removes the partial files, and the second run gives every file back.
TEST_F(KilledRestoreTest, ABatchKilledMidwayAndRunAgainGivesEveryFileBack) {
    const fs::path home = folders.dir.path() / "home";
    std::vector<FilePath> targets;
    std::vector<std::string> contents;
    FileArchiver archive;
    std::string blocked;
    const std::string users = "the user's newer content";
    for (const char* name : {"a/one.txt", "a/two.txt", "b/three.txt", "b/four.txt"}) {
        const fs::path file = home / name;
        fs::create_directories(file.parent_path());
        contents.push_back(std::string("restored ") + name + "\n" + Testing::versionText(2, 50));
        std::ofstream(file, std::ios::binary) << contents.back();
        WatchedFile watched = WatchedFile::insert(pathOf(file), TimeStamp(1000), BL_NOT, WatchedFile::RS_LIVE);
        const Version version = archive.archiveNewVersion(watched);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << users;
        targets.push_back(pathOf(file));
        if (targets.size() == 3)
            blocked = version.getFileData().toUTF8();
    }
    // The third file's stored version becomes a pipe that delivers nothing: the first run is
    // killed while the tool waits on it, after the two before it were decoded.
    const fs::path kept = folders.dir.path() / "kept-version";
    fs::copy_file(blocked, kept);
    fs::remove(blocked);
    ASSERT_EQ(mkfifo(blocked.c_str(), 0600), 0);

    const std::vector<std::string> arguments = {CORVANE_RESTORE_CHILD,
                                                (folders.dir.path() / "data").string(),
                                                (db.folder().path() / "corvane.db").string(), "--batch"};
    child = spawn(arguments);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(Testing::eventually([&] {
        fifo = ::open(blocked.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fifo >= 0;
    })) << "the tool never opened the stored version";
    ASSERT_TRUE(Testing::eventually([&] { return (tool = childNamed(child, "xdelta3")) > 0; }));
    // Two files decoded beside the user's, and the third begun: none has taken its place.
    size_t partials = 0;
    for (const char* folder : {"a", "b"})
        for (const std::string& name : namesIn(home / folder))
            partials += isPartialRestoreFileName(name) ? 1 : 0;
    EXPECT_EQ(partials, 3u);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    child = 0;
    ASSERT_TRUE(Testing::eventually([&] { return waitpid(tool, nullptr, WNOHANG) == tool; }));
    tool = 0;
    close(std::exchange(fifo, -1));
    for (const FilePath& target : targets)
        EXPECT_EQ(ArchiveFolders::read(target), users);

    // The next start removes the partial files; the run again, with the version back, restores all.
    NoChecks checks;
    doIntegrityChecks(INTEGRITY_CHECKS_NONE, checks, nullptr);
    fs::remove(blocked);
    fs::copy_file(kept, blocked);
    const pid_t again = spawn(arguments);
    ASSERT_GT(again, 0);
    int status = 0;
    ASSERT_EQ(waitpid(again, &status, 0), again);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(ArchiveFolders::read(targets[i]), contents[i]) << targets[i].toUTF8();
    EXPECT_EQ(namesIn(home / "a"), (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(namesIn(home / "b"), (std::vector<std::string>{"four.txt", "three.txt"}));
}

TEST_F(KilledRestoreTest, ABatchKilledAfterItsRecordBeforeTheRenamesIsCleanedUpAndRunAgain) {
    killBatchAndRunAgain("--batch-stop-before-commit", false);
}

TEST_F(KilledRestoreTest, ABatchKilledAfterItsRenamesLeavesEveryFileAndTheNextStartOnlyItsRecord) {
    killBatchAndRunAgain("--batch-stop-after-commit", true);
}

// A record of the form that an earlier version of the program wrote, one per partial file, is
// still read at the next start: its partial file and the record go.
TEST_F(KilledRestoreTest, ARecordOfTheEarlierFormLeftFromBeforeIsStillCleanedUp) {
    const fs::path home = folders.dir.path() / "home";
    fs::create_directories(home);
    std::ofstream(home / "report.txt") << "the user's own";
    std::ofstream(home / ".corvane-5_5_5.part") << "half a version";
    const fs::path records(partialRestoreRecordFolder().toUTF8());
    fs::create_directories(records);
    std::ofstream(records / "5_5_5") << (home / ".corvane-5_5_5.part").string();

    EXPECT_EQ(removeLeftoverPartialRestoreFiles(), 1u);
    EXPECT_EQ(namesIn(home), std::vector<std::string>{"report.txt"});
    EXPECT_EQ(ArchiveFolders::read(pathOf(home / "report.txt")), "the user's own");
    EXPECT_EQ(namesIn(records), std::vector<std::string>{});
}

// A record of a batch names folders; in them only the regular files named after its stem go.
TEST_F(KilledRestoreTest, ABatchRecordRemovesOnlyRegularFilesNamedAfterItsStemInItsFolders) {
    const fs::path home = folders.dir.path() / "home";
    for (const char* folder : {"x", "torn", "unlisted"})
        fs::create_directories(home / folder);
    std::ofstream(home / "target") << "the user's own";
    const std::vector<std::string> ours = {".corvane-4_4_4-0.part", ".corvane-4_4_4-17.part"};
    const std::vector<std::string> notOurs = {".corvane-4_4_4-1x.part", ".corvane-4_4_4-.part",
                                              ".corvane-3_3_3-0.part", ".corvane-4_4_4.part", "report.txt"};
    for (const std::vector<std::string>* names : {&ours, &notOurs})
        for (const std::string& name : *names)
            std::ofstream(home / "x" / name) << "content";
    fs::create_symlink(home / "target", home / "x" / ".corvane-4_4_4-2.part");
    fs::create_directory(home / "x" / ".corvane-4_4_4-3.part");
    std::ofstream(home / "torn" / ".corvane-4_4_4-0.part") << "content";
    std::ofstream(home / "unlisted" / ".corvane-4_4_4-0.part") << "content";
    const fs::path records(partialRestoreRecordFolder().toUTF8());
    fs::create_directories(records);
    {
        // A missing folder and a relative one are passed over; the last folder's name was cut short
        // by a kill before its end mark: no partial file had been made there.
        std::ofstream record(records / "4_4_4", std::ios::binary);
        record << "corvane restore record 2\n" << (home / "x").string() << '\0'
               << (home / "missing").string() << '\0' << "x" << '\0' << (home / "torn").string();
    }

    EXPECT_EQ(removeLeftoverPartialRestoreFiles(), ours.size());
    std::vector<std::string> left = notOurs;
    left.push_back(".corvane-4_4_4-2.part");
    left.push_back(".corvane-4_4_4-3.part");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(namesIn(home / "x"), left);
    EXPECT_EQ(ArchiveFolders::read(pathOf(home / "target")), "the user's own");
    EXPECT_EQ(namesIn(home / "torn"), std::vector<std::string>{".corvane-4_4_4-0.part"});
    EXPECT_EQ(namesIn(home / "unlisted"), std::vector<std::string>{".corvane-4_4_4-0.part"});
    EXPECT_EQ(namesIn(records), std::vector<std::string>{});
}

// A version whose chunks were put in quarantine for a release pass, and what it must come back as.
struct QuarantinedVersion {
    WatchedFile file;
    std::string content;
    std::vector<Chunk> chunks;
};

// After a killed release pass: each version is recorded with its whole stored file, or keeps every
// chunk, each with its file, for the next pass.
void expectRecordedWholeOrKeepingEveryChunk(Testing::RestoreWorld& world,
                                            const std::vector<QuarantinedVersion>& many) {
    for (const QuarantinedVersion& one : many) {
        SCOPED_TRACE(one.file.getFileUTF8());
        const FilePath stored = one.file.getVersion(0).getFileData();
        if (!stored.empty()) {
            EXPECT_EQ(Cryptography::hashFile(stored), one.file.getVersion(0).getCheckDelta());
            continue;
        }
        for (const Chunk& chunk : one.chunks) {
            ActualFile actual;
            ASSERT_TRUE(world.archiver.getQuarantineStore().findChunk(chunk, &actual)) << chunk.toString();
            EXPECT_TRUE(Platform::doesFileExist(actual.path)) << actual.path.toUTF8();
        }
    }
}

// The next pass rebuilds the rest, and every file comes back as it was.
void expectTheNextPassGivesEveryFileBack(Testing::RestoreWorld& world,
                                         const std::vector<QuarantinedVersion>& many) {
    std::vector<FileReconstructionException> failures;
    world.archiver.checkQuarantineFilesForRelease(failures, nullptr, nullptr);
    EXPECT_TRUE(failures.empty());
    for (size_t i = 0; i < many.size(); ++i) {
        SCOPED_TRACE(many[i].file.getFileUTF8());
        const FilePath out = pathOf(world.folders.dir.path() / "restored" / Testing::numbered("file", i));
        world.archiver.recoverLocalVersion(many[i].file, 0, out, nullptr);
        EXPECT_TRUE(ArchiveFolders::read(out) == many[i].content);
    }
    EXPECT_EQ(world.quarantineRows(), 0u);
}

TEST(KilledRebuildTest, AKillAmidManyRebuildsLeavesEachVersionWholeOrToBeRebuiltAndTheNextPassEndsIt) {
    Testing::RestoreWorld world;
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    // Versions of three chunks each, so that the pass takes a while and joins several at once.
    std::vector<QuarantinedVersion> many;
    std::set<bytes> storedChecks;
    std::mt19937 random(55);
    for (size_t i = 0; i < 12; ++i) {
        QuarantinedVersion one;
        one.file = world.watch(Testing::numbered("many", i) + ".bin");
        one.content.resize(2 * CHUNK_SIZE + 4096 * i);
        for (char& c : one.content)
            c = static_cast<char>(random());
        world.archive(one.file, one.content);
        one.chunks = world.chunksOf(one.file, 0);
        const std::map<uint32_t, FilePath> chunkFiles = world.chunkFilesOf(one.file, 0);
        storedChecks.insert(one.file.getVersion(0).getCheckDelta());
        one.file.getVersion(0).deleteLocalCache();
        for (const Chunk& chunk : one.chunks)
            world.archiver.putChunkInQuarantine(chunk, chunkFiles.at(chunk.chunk));
        many.push_back(std::move(one));
    }

    // Killed once the pass has moved its first rebuilt version into the archive.
    const fs::path data = world.folders.dir.path() / "child-data";
    auto storedFiles = [&] {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(data, ignored))
            if (entry.is_regular_file(ignored) && entry.path().extension() == ".xd")
                found.push_back(entry.path());
        return found;
    };
    size_t localAtKill = 0;
    {
        Testing::KillChild child({CORVANE_RESTORE_CHILD, data.string(),
                                  (world.db.folder().path() / "corvane.db").string(), "--release"});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(Testing::eventually([&] { return !storedFiles().empty(); }))
            << "the pass never rebuilt a version";
        EXPECT_EQ(child.kill(), 128 + SIGKILL);
        localAtKill = storedFiles().size();
    }
    RecordProperty("KilledMidPass", localAtKill < many.size() ? "yes" : "no");

    // Every stored version the pass moved into the archive is whole, recorded or not.
    for (const fs::path& stored : storedFiles())
        EXPECT_TRUE(storedChecks.count(Cryptography::hashFile(pathOf(stored)))) << stored;
    expectRecordedWholeOrKeepingEveryChunk(world, many);
    expectTheNextPassGivesEveryFileBack(world, many);
}

// A release pass killed after it moved a batch of rebuilt versions into the archive and before it
// committed their records: the moved files are whole and named by no record, every version is
// recorded whole or keeps all its chunks, and the next pass gives every file back.
TEST(KilledRebuildTest, AKillBetweenABatchsMovesAndItsRecordsLeavesEveryVersionToBeRebuilt) {
    Testing::RestoreWorld world;
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    std::vector<QuarantinedVersion> many;
    std::set<bytes> storedChecks;
    for (size_t i = 0; i < 8; ++i) {
        QuarantinedVersion one;
        one.file = world.watch(Testing::numbered("held", i) + ".txt");
        one.content = Testing::versionText(static_cast<int>(i), 300 + 20 * i);
        world.archive(one.file, one.content);
        one.chunks = world.chunksOf(one.file, 0);
        const std::map<uint32_t, FilePath> chunkFiles = world.chunkFilesOf(one.file, 0);
        storedChecks.insert(one.file.getVersion(0).getCheckDelta());
        one.file.getVersion(0).deleteLocalCache();
        for (const Chunk& chunk : one.chunks)
            world.archiver.putChunkInQuarantine(chunk, chunkFiles.at(chunk.chunk));
        many.push_back(std::move(one));
    }
    const fs::path data = world.folders.dir.path() / "child-data";
    {
        Testing::KillChild child({CORVANE_RESTORE_CHILD, data.string(),
                                  (world.db.folder().path() / "corvane.db").string(), "--release-held"});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(Testing::eventually([&] { return fs::exists(data / "held"); }))
            << "the pass never began to record a moved batch";
        EXPECT_EQ(child.kill(), 128 + SIGKILL);
    }

    std::set<std::string> named;
    for (const QuarantinedVersion& one : many)
        if (const FilePath stored = one.file.getVersion(0).getFileData(); !stored.empty())
            named.insert(stored.toUTF8());
    size_t unnamed = 0;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(data, ignored)) {
        if (!entry.is_regular_file(ignored) || entry.path().extension() != ".xd")
            continue;
        SCOPED_TRACE(entry.path().string());
        EXPECT_TRUE(storedChecks.count(Cryptography::hashFile(pathOf(entry.path()))));
        unnamed += named.count(entry.path().string()) ? 0 : 1;
    }
    // The batch held: moved into the archive, not yet recorded.
    EXPECT_GE(unnamed, 1u);
    expectRecordedWholeOrKeepingEveryChunk(world, many);
    expectTheNextPassGivesEveryFileBack(world, many);
}

// The versions a release pass rebuilds are on the disk before a committed record names them:
// traced (strace) in a child that releases many versions with hard flushes, each version's
// joined file is flushed (or written and its file system synced) before it is renamed into the
// archive, and the archive folder it went into is flushed (or its file system synced) after that
// rename and before the pass writes the version's records (the child tells that moment on its
// standard error), which a commit then follows; each version is recorded with a file that was
// renamed so. Other commits may come between a rename and its flush: the moves run beside the
// pass, which meanwhile commits the records of the versions moved before.
TEST(FlushedRebuildTest, RebuiltVersionsAreFlushedWithTheirFoldersBeforeTheirRecordsAreCommitted) {
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is missing";
    Testing::RestoreWorld world;
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    std::vector<WatchedFile> files;
    for (size_t i = 0; i < 24; ++i) {
        WatchedFile file = world.watch(Testing::numbered("flushed", i) + ".txt");
        world.archive(file, Testing::versionText(static_cast<int>(i), 100 + 10 * i));
        const std::map<uint32_t, FilePath> chunkFiles = world.chunkFilesOf(file, 0);
        file.getVersion(0).deleteLocalCache();
        for (const Chunk& chunk : world.chunksOf(file, 0))
            world.archiver.putChunkInQuarantine(chunk, chunkFiles.at(chunk.chunk));
        files.push_back(file);
    }
    const fs::path data = world.folders.dir.path() / "child-data";
    const fs::path trace = world.folders.dir.path() / "release.trace";
    const fs::path output = world.folders.dir.path() / "release.out";
    const std::string database = (world.db.folder().path() / "corvane.db").string();
    ASSERT_EQ(runTraced({CORVANE_RESTORE_CHILD, data.string(), database, "--release-flushed"}, trace, output,
                        false, true),
              0);
    EXPECT_EQ(ArchiveFolders::read(pathOf(output)), "done\n");

    const std::vector<std::string> lines = linesOf(trace);
    const size_t done = doneLineIn(lines);
    ASSERT_LT(done, lines.size()) << "no \"done\" in the trace";
    auto isCommit = [&](const std::string& line) {
        const bool flush = line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos;
        return flush && line.find("<" + database) != std::string::npos;
    };
    auto isRecording = [](const std::string& line, const std::string& archived) {
        return line.find("write(2") != std::string::npos &&
               line.find("\"recording " + archived + "\\n\"") != std::string::npos;
    };
    std::set<std::string> archived;
    for (size_t renamed = 0; renamed < done; ++renamed) {
        if (lines[renamed].find("rename") == std::string::npos)
            continue;
        const std::vector<std::string> paths = quotedIn(lines[renamed]);
        if (paths.size() != 2 || fs::path(paths[1]).extension() != ".xd")
            continue;
        SCOPED_TRACE(paths[1]);
        archived.insert(paths[1]);
        EXPECT_TRUE(reachedTheDisk(lines, 0, renamed, paths[0], data.string()))
            << "the joined file was not flushed before its rename";
        size_t recording = renamed + 1;
        while (recording < done && !isRecording(lines[recording], paths[1]))
            ++recording;
        ASSERT_LT(recording, done) << "the version was never recorded after its rename";
        bool folderFlushed = false;
        for (size_t i = renamed + 1; i < recording; ++i)
            folderFlushed = folderFlushed || isFlushOf(lines[i], fs::path(paths[1]).parent_path().string()) ||
                            isSyncUnder(lines[i], data.string());
        EXPECT_TRUE(folderFlushed) << "the archive folder was not flushed before the version was recorded";
        size_t commit = recording + 1;
        while (commit < done && !isCommit(lines[commit]))
            ++commit;
        EXPECT_LT(commit, done) << "no commit after the version was recorded";
    }
    ASSERT_EQ(archived.size(), files.size());
    for (const WatchedFile& file : files) {
        SCOPED_TRACE(file.getFileUTF8());
        const FilePath stored = file.getVersion(0).getFileData();
        EXPECT_TRUE(archived.count(stored.toUTF8())) << stored.toUTF8();
        EXPECT_EQ(Cryptography::hashFile(stored), file.getVersion(0).getCheckDelta());
    }
    EXPECT_EQ(world.quarantineRows(), 0u);
}

} // namespace
} // namespace Velmora

namespace Velmora {
namespace {

// A restore on a new computer killed amid its downloads, twice, and run again: each file a killed
// run put in place is whole, and the last run gives every file back, with nothing fetched for the
// restore left behind (no rebuilt file, chunk or stored version).
TEST(KilledDownloadTest, ARestoreKilledAmidItsDownloadsAndRunAgainGivesEveryFileBack) {
    Testing::RestoreWorld world;
    if (!world.haveTool())
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    const fs::path location = world.folders.dir.path() / "chunk-folder";
    fs::create_directories(location);
    constexpr size_t FILES = 24;
    std::vector<std::string> names, contents;
    for (size_t i = 0; i < FILES; ++i) {
        names.push_back(Testing::numbered("lost", i) + ".bin");
        contents.push_back(Testing::randomBytes(40000 + 977 * i, static_cast<uint32_t>(300 + i)));
        WatchedFile file = world.watch(names.back());
        world.archive(file, contents.back());
        for (const auto& [index, chunkFile] : world.chunkFilesOf(file, 0))
            fs::copy_file(chunkFile.toUTF8(),
                          location / (std::to_string(file.getRowId()) + "-" + std::to_string(index)));
        file.getVersion(0).deleteLocalCache();
        file.setBackupStatus(BL_FULLY);
    }
    const fs::path data = world.folders.dir.path() / "child-data";
    const fs::path out = world.folders.dir.path() / "restored";
    auto arguments = [&](const std::vector<std::string>& hold) {
        std::vector<std::string> all{CORVANE_RESTORE_CHILD,
                                     data.string(),
                                     (world.db.folder().path() / "corvane.db").string(),
                                     "--download",
                                     (world.folders.dir.path() / "home").string(),
                                     location.string(),
                                     out.string()};
        all.insert(all.end(), hold.begin(), hold.end());
        return all;
    };
    auto placed = [&] {
        size_t whole = 0;
        for (size_t i = 0; i < FILES; ++i)
            if (fs::exists(out / names[i])) {
                EXPECT_TRUE(ArchiveFolders::read(pathOf(out / names[i])) == contents[i]) << names[i];
                ++whole;
            }
        return whole;
    };
    // Killed twice once a third of the chunks were fetched, one to a request: the first time at
    // once, with versions rebuilt and not yet written, the second once more files are in place.
    for (const bool afterPlacing : {false, true}) {
        const size_t before = placed();
        Testing::KillChild child(arguments({std::to_string(FILES / 3)}));
        ASSERT_TRUE(child.started());
        const std::string line = child.nextLine();
        ASSERT_EQ(line, "held") << "the restore ended with " << child.wait();
        if (afterPlacing)
            EXPECT_TRUE(Testing::eventually([&] { return placed() > before; })) << "nothing more was placed";
        EXPECT_EQ(child.kill(), 128 + SIGKILL);
        const size_t after = placed();
        EXPECT_LT(after, FILES) << "the kill came after the whole restore";
        RecordProperty(afterPlacing ? "PlacedAtSecondKill" : "PlacedAtFirstKill", static_cast<int>(after));
    }

    Testing::KillChild again(arguments({}));
    ASSERT_TRUE(again.started());
    ASSERT_EQ(again.wait(), 0) << "the second restore failed";
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(namesIn(out), sorted) << "only the files, no partial one";
    for (size_t i = 0; i < FILES; ++i)
        EXPECT_TRUE(ArchiveFolders::read(pathOf(out / names[i])) == contents[i]) << names[i];
    EXPECT_EQ(world.quarantineRows(), 0u);
    EXPECT_EQ(world.folders.filesIn(pathOf(data / "Temp")), 0u);
    EXPECT_EQ(world.db.number("SELECT COUNT(*) FROM VERSIONS WHERE COALESCE(FILEDATA, '') <> ''"), 0);
}

} // namespace
} // namespace Velmora
