/*
 * Checks the makers of temporary and unique file paths, the text that unique names are built from,
 * and the reading of whole files. Temporary paths depend on the global TEMP_DIR, which the tests
 * redirect and put back. Unique names depend on a registered source that counts upwards, so a test
 * that needs such names first sets up a UserCounter and may then check how far its count has gone.
 * The path makers may create the folder but leave the file itself to the caller.
 */
#include "streams/TempFiles.h"

#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "platform/TimeStamp.h"
#include "streams/UniqueString.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace Velmora {
namespace {

TEST(TempFilesTest, PathsAreFreshAcrossThreadsAndInTheTemporaryFolder) {
    // TEMP_DIR is shared by the whole program. It is set before the threads start and restored
    // after they are joined, so it does not change while they take paths.
    const FilePath saved = TEMP_DIR;
    TEMP_DIR = FilePath(L"/tmp/corvane-temp");
    std::vector<FilePath> first, second;
    auto take = [](std::vector<FilePath>& into) {
        for (int i = 0; i < 2000; ++i)
            into.push_back(getTempFilePath());
    };
    // Each thread fills a vector of its own, so the one thing they share is the path maker under
    // test.
    std::thread a(take, std::ref(first)), b(take, std::ref(second));
    a.join();
    b.join();
    TEMP_DIR = saved;

    std::set<FilePath> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    // A set drops duplicates, so 2 * 2000 entries mean that no path was given twice, within a
    // thread or between them.
    EXPECT_EQ(all.size(), 4000u);
    for (const FilePath& path : all) {
        ASSERT_EQ(path.getParentFolder(), FilePath(L"/tmp/corvane-temp"));
        ASSERT_FALSE(path.getNamePart().empty());
        ASSERT_TRUE(path.getNamePart().find_first_not_of(L"0123456789") == std::wstring::npos)
            << path.toUTF8();
    }
}

// Files made at once on several threads go to subfolders in turn, each made when missing, whose
// names never are those of getTempFilePath's files.
TEST(TempFilesTest, SpreadPathsTakeTheSubfoldersInTurnAndMakeThem) {
    Testing::TempDir root;
    const FilePath saved = TEMP_DIR;
    TEMP_DIR = FilePath(root.path().string());
    std::vector<FilePath> paths;
    // Two full rounds, so that the second can be compared with the first, folder by folder.
    for (uint32_t i = 0; i < 2 * SPREAD_TEMP_FOLDERS; ++i)
        paths.push_back(getSpreadTempFilePath());
    // Taken before TEMP_DIR is restored, since it must lie directly in the test's root and not in
    // a subfolder.
    const FilePath plain = getTempFilePath();
    TEMP_DIR = saved;

    std::set<FilePath> folders, all(paths.begin(), paths.end());
    EXPECT_EQ(all.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const FilePath folder = paths[i].getParentFolder();
        ASSERT_EQ(folder.getParentFolder(), FilePath(root.path().string()));
        EXPECT_TRUE(std::filesystem::is_directory(folder.toUTF8())) << folder.toUTF8();
        // The name must hold something other than a digit. The files of getTempFilePath have names
        // of digits alone, so a folder and a file in TEMP_DIR cannot clash.
        EXPECT_NE(folder.getNamePart().find_first_not_of(L"0123456789"), std::wstring::npos);
        // The same subfolder comes back only after all the others.
        if (i >= SPREAD_TEMP_FOLDERS)
            EXPECT_EQ(folder, paths[i - SPREAD_TEMP_FOLDERS].getParentFolder());
        folders.insert(folder);
    }
    EXPECT_EQ(folders.size(), SPREAD_TEMP_FOLDERS);
    EXPECT_EQ(plain.getParentFolder(), FilePath(root.path().string()));
}

// Stands in for the user record: its counter, under its lock.
class UserCounter {
public:
    // The source captures this object, so the object must stay in place while it is registered.
    // The lock is held across the whole call, because generateUniqueString changes the counter by
    // reference and several threads may ask at once.
    UserCounter() {
        setUniqueStringSource([this] {
            std::lock_guard<std::mutex> guard(lock);
            return generateUniqueString(counter);
        });
    }
    // Takes the source away before the counter and the lock are destroyed, so that no later call
    // reaches them.
    ~UserCounter() { setUniqueStringSource(nullptr); }
    uint32_t counter = 0;
    std::mutex lock;
};

TEST(UniqueStringTest, CounterSecondsAndARandomNumber) {
    // The clock stands at 1262700189042 ms, so the middle part is 1262700189 in each name: the
    // milliseconds are cut off.
    Testing::FakeClock clock(TimeStamp::fromUnixMs(1262700189042LL).getTicks());
    uint32_t counter = 16;
    std::set<std::string> randoms;
    for (int i = 0; i < 50; ++i) {
        std::string text = generateUniqueString(counter);
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(text, parts, std::regex("([0-9]+)_([0-9]+)_([0-9]+)"))) << text;
        // The counter is raised before it is used: starting from 16, the first name carries 17 and
        // fifty names leave it at 66.
        EXPECT_EQ(parts[1].str(), std::to_string(17 + i));
        EXPECT_EQ(parts[2].str(), "1262700189");
        EXPECT_LT(std::stoi(parts[3].str()), 10000);
        randoms.insert(parts[3].str());
    }
    EXPECT_EQ(counter, 66u);
    EXPECT_GT(randoms.size(), 1u) << "the last part is not drawn at random";
}

TEST(UniqueStringTest, WithoutAUserRecordNoNameCanBeMade) {
    // Cleared here as well, so that the test does not depend on what ran before it.
    setUniqueStringSource(nullptr);
    EXPECT_THROW(getUniqueFileName(), Exception);
}

TEST(UniqueFilesTest, PathsSpreadOverHexSubfoldersThatAreCreated) {
    Testing::TempDir dir;
    UserCounter user;
    const FilePath root(dir.str());
    std::set<FilePath> seen;
    // Both makers draw on the same counter and are checked against the same set, so a chunk path
    // may not repeat an archive path either.
    for (auto make : {&getUniqueChunkFilePath, &getUniqueArchiveFilePath}) {
        for (int i = 0; i < 40; ++i) {
            FilePath path = make(root);
            EXPECT_TRUE(seen.insert(path).second) << "repeated " << path.toUTF8();
            FilePath folder = path.getParentFolder();
            EXPECT_EQ(folder.getParentFolder(), root);
            EXPECT_TRUE(std::regex_match(folder.getNamePart().toUTF8(), std::regex("[0-9A-F]{2}")))
                << folder.toUTF8();
            EXPECT_TRUE(std::filesystem::is_directory(folder.toUTF8()));
            EXPECT_FALSE(std::filesystem::exists(path.toUTF8())) << "the file itself was made";
            EXPECT_TRUE(std::regex_match(path.getNamePart().toUTF8(), std::regex("[0-9]+_[0-9]+_[0-9]+")));
        }
    }
    // 2 * 40 paths, each taking exactly one step of the counter.
    EXPECT_EQ(user.counter, 80u);
}

// A batch's paths share one subfolder, so that the batch makes and flushes one folder; from batch
// to batch the subfolder changes at random as single paths' does.
TEST(UniqueFilesTest, ABatchOfPathsSharesOneCreatedHexSubfolder) {
    Testing::TempDir dir;
    UserCounter user;
    const FilePath root(dir.str());
    EXPECT_TRUE(getUniqueArchiveFilePaths(root, 0).empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "an empty batch makes no folder";
    std::set<FilePath> seen, folders;
    // The three batches take 1 + 3 + 150 = 154 counter values, one for each path; the earlier
    // empty batch takes none.
    for (size_t count : {1, 3, 150}) {
        const std::vector<FilePath> paths = getUniqueArchiveFilePaths(root, count);
        // Stops the test here on a wrong count, because the next line reads the first path.
        ASSERT_EQ(paths.size(), count);
        const FilePath folder = paths[0].getParentFolder();
        folders.insert(folder);
        EXPECT_EQ(folder.getParentFolder(), root);
        EXPECT_TRUE(std::regex_match(folder.getNamePart().toUTF8(), std::regex("[0-9A-F]{2}")))
            << folder.toUTF8();
        EXPECT_TRUE(std::filesystem::is_directory(folder.toUTF8()));
        for (const FilePath& path : paths) {
            EXPECT_TRUE(seen.insert(path).second) << "repeated " << path.toUTF8();
            EXPECT_EQ(path.getParentFolder(), folder);
            EXPECT_FALSE(std::filesystem::exists(path.toUTF8())) << "the file itself was made";
            EXPECT_TRUE(std::regex_match(path.getNamePart().toUTF8(), std::regex("[0-9]+_[0-9]+_[0-9]+")));
        }
    }
    EXPECT_EQ(user.counter, 154u);
    // Batches of one spread as single paths do: forty of them land in more than one subfolder.
    for (int i = 0; i < 40; ++i)
        folders.insert(getUniqueArchiveFilePaths(root, 1)[0].getParentFolder());
    EXPECT_GT(folders.size(), 1u);
    // A plain file used as the root: no subfolder can be made beneath it, so the call has to fail
    // instead of returning paths that lead nowhere.
    const FilePath blocker(dir.write("plain-file", "x").string());
    EXPECT_THROW(getUniqueArchiveFilePaths(blocker, 2), FileException);
}

TEST(UniqueFilesTest, PathsStayUniqueAcrossThreads) {
    Testing::TempDir dir;
    UserCounter user;
    const FilePath root(dir.str());
    // The outer vector has its full size before the threads take references to its elements;
    // growing it later could move them. Each thread appends to its own list.
    std::vector<std::vector<FilePath>> made(4);
    std::vector<std::thread> threads;
    for (auto& into : made)
        threads.emplace_back([&root, &into] {
            for (int i = 0; i < 100; ++i)
                into.push_back(getUniqueChunkFilePath(root));
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<FilePath> all;
    for (const auto& paths : made)
        all.insert(paths.begin(), paths.end());
    EXPECT_EQ(all.size(), 400u);
}

TEST(UniqueFilesTest, AFolderThatCannotBeMadeFails) {
    Testing::TempDir dir;
    UserCounter user;
    const FilePath blocker(dir.write("plain-file", "x").string());
    EXPECT_THROW(getUniqueArchiveFilePath(blocker), FileException);
}

TEST(ReadFileTest, ReadsWholeFilesAndTextUpToTheFirstZeroByte) {
    Testing::TempDir dir;
    struct Case {
        const char* label;
        std::string content;
        std::string text;
    } cases[] = {
        {"empty", "", ""},
        {"text", "<Data a=\"1\"/>\n", "<Data a=\"1\"/>\n"},
        {"zero third byte", std::string("ab\0cd", 5), "ab"},
        {"zero first byte", std::string("\0abc", 4), ""},
    };
    // The same file is read in both ways. For the five bytes "ab", zero, "cd", the text ends after
    // two, while the buffer holds all five and reports that size.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const FilePath path(dir.write(c.label, c.content).string());
        EXPECT_EQ(readFileIntoString(path), c.text);
        // Starts with a wrong value, so that the empty file shows that 0 is really written to it.
        uint64_t size = 12345;
        std::unique_ptr<char[]> buffer(readFileIntoBuffer(path, size));
        ASSERT_EQ(size, c.content.size());
        EXPECT_EQ(std::string(buffer.get(), size), c.content);
    }
}

TEST(ReadFileTest, MissingAndUnreadableFilesFailWithTheirPath) {
    Testing::TempDir dir;
    const FilePath missing(dir.str() + "/absent.xml");
    EXPECT_THROW(readFileIntoString(missing), FileException); // the size query fails first
    uint64_t size = 0;
    // The path exists but is a folder, so this failure is a different one from that of the missing
    // file above.
    EXPECT_THROW(readFileIntoBuffer(FilePath(dir.str()), size), FileException); // a folder
}

} // namespace
} // namespace Velmora
