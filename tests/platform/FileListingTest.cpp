/*
 * Builds a small folder tree and checks which files and folders a listing returns, in which order,
 * and how hidden items, system items, links, mount points and unreadable folders are treated.
 * Listing functions and path checks consult the same global fileListSettings pointer, which a test
 * points at an object of its own and clears again. Some tests also redirect the system root to a
 * folder with a made-up mount table, and must reset it before they end. The last test runs a
 * listing in a second thread and uses two gates to interrupt it at a known point.
 */
#include "platform/FileListing.h"

#include "platform/FileOperations.h"
#include "platform/MountTable.h"
#include "platform/Thread.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/FilePathPrinting.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

class Settings : public FileListSettings {
public:
    Settings(bool hidden, bool system, bool links) : hidden(hidden), system(system), links(links) {}
    bool includeHiddenFiles() override { return hidden; }
    bool includeSystemFiles() override { return system; }
    bool includeLinks() override { return links; }
    // Public and not const, so that a test can change an answer while the object is installed.
    bool hidden, system, links;
};

// Installs the settings for the test's duration.
class InstalledSettings {
public:
    InstalledSettings(bool hidden, bool system, bool links) : settings(hidden, system, links) {
        // The global holds a bare pointer to the member, so the guard must outlive every listing
        // that uses it.
        fileListSettings = &settings;
    }
    // The body runs before the member is destroyed, so the global never points to a dead object.
    // It sets null and not the former value, which means these guards cannot be nested.
    ~InstalledSettings() { fileListSettings = nullptr; }
    Settings settings;
};

// root/ a.txt .hidden.txt .hiddendir/inner.txt sub/b.txt sub/deeper/c.txt fifo
//       link-out -> a folder outside with outside.txt, link-file -> a.txt, a name of raw bytes
class ListingTree : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("root/a.txt", "a");
        dir.write("root/.hidden.txt", "h");
        dir.write("root/.hiddendir/inner.txt", "i");
        dir.write("root/sub/b.txt", "b");
        dir.write("root/sub/deeper/c.txt", "c");
        dir.write("outside/outside.txt", "o");
        // The named pipe serves as the system item of the tree: it is neither a regular file, a
        // folder nor a link. A failure here ends the set-up and the test body does not run.
        ASSERT_EQ(mkfifo((dir.path() / "root/fifo").c_str(), 0600), 0);
        fs::create_directory_symlink(dir.path() / "outside", dir.path() / "root/link-out");
        fs::create_symlink(dir.path() / "root/a.txt", dir.path() / "root/link-file");
        // The byte ff never occurs in UTF-8, so this name cannot be turned into a FilePath.
        // Listings have to leave it out, which is why it is missing from every expected result.
        dir.write("root/bad\xff"
                  "name.txt",
                  "x");
        root = FilePath(dir.str()) / L"root";
    }

    // Cuts the root off each path, so root/sub/b.txt becomes "sub/b.txt". The order in which a
    // folder yields its entries is not defined, hence the sorting; tests about the order itself
    // pass false.
    std::vector<std::wstring> relative(const std::vector<FilePath>& paths, bool sorted = true) const {
        std::vector<std::wstring> names;
        for (const FilePath& path : paths)
            names.push_back(path.removeAncestor(root));
        if (sorted)
            std::sort(names.begin(), names.end());
        return names;
    }

    // Returns sorted names relative to root, so expected lists must be written in sorted order
    // too: '.' comes before the letters, and ".hidden.txt" before ".hiddendir/inner.txt".
    std::vector<std::wstring> files(bool unfiltered, bool recursive = true) const {
        std::vector<FilePath> list;
        Platform::listDirFiles(root, list, unfiltered, recursive);
        return relative(list);
    }

    Testing::TempDir dir;
    FilePath root;
};

TEST_F(ListingTree, TheSettingsDecideWhatIsListedAndLinksAreNeverFollowed) {
    struct Case {
        bool hidden, system, links, unfiltered;
        std::vector<std::wstring> expected;
    };
    // Each row adds what one switch lets through to the plain result of the first. hidden brings
    // in .hidden.txt and the content of .hiddendir, system brings in the fifo, and links changes
    // nothing, as neither link is listed as a file. unfiltered overrides the settings for hidden
    // and system items, but still leaves out both links and the name of raw bytes.
    const std::vector<Case> cases = {
        {false, false, false, false, {L"a.txt", L"sub/b.txt", L"sub/deeper/c.txt"}},
        {true,
         false,
         false,
         false,
         {L".hidden.txt", L".hiddendir/inner.txt", L"a.txt", L"sub/b.txt", L"sub/deeper/c.txt"}},
        {false, true, false, false, {L"a.txt", L"fifo", L"sub/b.txt", L"sub/deeper/c.txt"}},
        {false, false, true, false, {L"a.txt", L"sub/b.txt", L"sub/deeper/c.txt"}},
        {false,
         false,
         false,
         true,
         {L".hidden.txt", L".hiddendir/inner.txt", L"a.txt", L"fifo", L"sub/b.txt", L"sub/deeper/c.txt"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.hidden << test.system << test.links << test.unfiltered);
        InstalledSettings settings(test.hidden, test.system, test.links);
        EXPECT_EQ(files(test.unfiltered), test.expected);
    }
}

TEST_F(ListingTree, WithoutInstalledSettingsNothingHiddenSystemOrLinkedPasses) {
    // Checks that no earlier test left its settings installed; the results below hold only for a
    // null pointer.
    ASSERT_EQ(fileListSettings.load(), nullptr);
    EXPECT_EQ(files(false), (std::vector<std::wstring>{L"a.txt", L"sub/b.txt", L"sub/deeper/c.txt"}));
    EXPECT_FALSE(Platform::includeHiddenSystemItemRecursive(root / L".hidden.txt"));
    EXPECT_TRUE(Platform::includeHiddenSystemItemRecursive(root / L"a.txt"));
}

TEST_F(ListingTree, ANameThatIsNotUTF8IsSkippedWithAWarningNamingItsFolderAndTheName) {
    Testing::LogFileCapture log(2);
    // Even the unfiltered listing drops the name, and it does so without failing: the other
    // entries of the folder are still returned.
    EXPECT_EQ(files(true, false), (std::vector<std::wstring>{L".hidden.txt", L"a.txt", L"fifo"}));
    const std::vector<std::string> messages = log.messages();
    EXPECT_NE(
        std::find(messages.begin(), messages.end(),
                  "Skipped a name that is not valid UTF-8 in folder " + root.toUTF8() + ": bad\\xffname.txt"),
        messages.end())
        << log.text();
}

TEST(NameBytesForMessage, KeepsUTF8AndEscapesEveryOtherByte) {
    // Well-formed sequences of two, three and four bytes stay as they are. A lead byte without its
    // continuation (c3 at the end), an overlong form (c0 af) and an encoded surrogate (ed a0 80)
    // are escaped byte by byte. Control characters are valid UTF-8 but are escaped too, so a name
    // with a line break cannot split a log line in two.
    const struct {
        std::string bytes, shown;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad\xffname", "bad\\xffname"},
        {"cut\xc3", "cut\\xc3"},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"line\nbreak\x7f", "line\\x0abreak\\x7f"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::nameBytesForMessage(c.bytes), c.shown) << c.shown;
}

TEST_F(ListingTree, FoldersComeAfterEverythingBelowThem) {
    // Adds a third level, so that the order is checked between a folder and its parent twice on
    // one path.
    dir.write("root/sub/deeper/deepest/d.txt", "d");
    std::vector<FilePath> list;
    Platform::listDirSubDirs(root, list, true, true);
    // Unsorted, since the order of the listing is what is being tested.
    const std::vector<std::wstring> names = relative(list, false);
    // A missing name is reported here and then yields the position after the last entry, so the
    // comparisons that follow stay well defined.
    auto position = [&](const std::wstring& name) {
        auto found = std::find(names.begin(), names.end(), name);
        EXPECT_NE(found, names.end()) << name.size();
        return found - names.begin();
    };
    EXPECT_LT(position(L"sub/deeper/deepest"), position(L"sub/deeper"));
    EXPECT_LT(position(L"sub/deeper"), position(L"sub"));
    // The four are .hiddendir, sub, sub/deeper and sub/deeper/deepest.
    EXPECT_EQ(names.size(), 4u); // .hiddendir too, but no link
    list.clear();
    Platform::listDirSubDirs(root, list, false, false);
    // Filtered and not recursive: .hiddendir is refused and the folders below sub are not visited.
    EXPECT_EQ(relative(list), (std::vector<std::wstring>{L"sub"}));
}

TEST_F(ListingTree, VisitingGivesTheFilesOfTheListingInItsOrder) {
    dir.write("root/sub/deeper/deepest/d.txt", "d");
    dir.write("root/sub/e.txt", "e");
    // Runs all eight combinations of the three switches; the trace shows them as digits, for
    // example 011 for a visible-only, unfiltered, recursive pass.
    for (const bool hidden : {false, true})
        for (const bool unfiltered : {false, true})
            for (const bool recursive : {false, true}) {
                SCOPED_TRACE(::testing::Message() << hidden << unfiltered << recursive);
                InstalledSettings settings(hidden, false, false);
                std::vector<FilePath> listed;
                Platform::listDirFiles(root, listed, unfiltered, recursive);
                std::vector<FilePath> visited;
                Platform::visitDirFiles(root, unfiltered, recursive,
                                        [&visited](FilePath&& file) { visited.push_back(std::move(file)); });
                // Compared without sorting, so the visitor must receive the files in the very
                // order in which the listing stores them.
                EXPECT_EQ(visited, listed);
                // Two empty results would be equal as well. a.txt passes under every combination,
                // so an empty one means that nothing was listed at all.
                EXPECT_FALSE(visited.empty());
            }
}

TEST_F(ListingTree, ListingAppendsToWhatTheListHeld) {
    std::vector<FilePath> list = {FilePath(L"/already/there")};
    Platform::listDirFiles(root / L"sub", list, false, false);
    // Not recursive, so of sub only b.txt is added and the content of deeper stays out. The entry
    // already present keeps its place in front.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], FilePath(L"/already/there"));
    EXPECT_EQ(list[1], root / L"sub/b.txt");
}

TEST_F(ListingTree, AHiddenFolderGivenDirectlyIsNotListed) {
    Testing::LogFileCapture log(2);
    std::vector<FilePath> list;
    // The filter applies to the starting folder and its ancestors too. inner.txt has no hidden
    // name itself, yet nothing is listed, and the refusal is logged instead of thrown.
    Platform::listDirFiles(root / L".hiddendir", list, false, true);
    EXPECT_TRUE(list.empty());
    EXPECT_NE(log.text().find("Dir " + (root / L".hiddendir").toUTF8() +
                              " or ancestors was hidden/system and not considered for backup"),
              std::string::npos);
    // With unfiltered set the starting folder is no longer checked, so inner.txt is found.
    Platform::listDirFiles(root / L".hiddendir", list, true, true);
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(ListingTree, AMissingFolderCannotBeListed) {
    std::vector<FilePath> list;
    const FilePath missing = root / L"missing";
    // Error 2 is ENOENT for the missing folder, and error 20 below is ENOTDIR for a path that
    // exists but is a file. Both carry the same text and differ only in the code.
    EXPECT_EQ(
        Testing::messageOfThrown<FileException>([&] { Platform::listDirFiles(missing, list, true, true); }),
        "Can't do find all for directory " + missing.toUTF8() + " [OS Error: 2]");
    // A file is not a folder either.
    EXPECT_EQ(Testing::messageOfThrown<FileException>(
                  [&] { Platform::listDirFiles(root / L"a.txt", list, true, true); }),
              "Can't do find all for directory " + (root / L"a.txt").toUTF8() + " [OS Error: 20]");
}

TEST_F(ListingTree, AFolderOfAnotherFileSystemIsNotEntered) {
    // The mount table (a fixture here) says sub/deeper is a mount point: it is neither listed nor
    // entered, as a link is not.
    const std::string rootText = root.toUTF8();
    Testing::TempDir system;
    // In this format the fifth field is the mount point. The second entry puts a vfat volume on
    // sub/deeper, although on disk that is still an ordinary folder, so only the table can make
    // the listing stop there.
    system.write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                        "40 22 8:17 / " +
                                            rootText + "/sub/deeper rw - vfat /dev/sdb1 rw\n");
    Platform::setSystemRoot(system.str());
    // Compared with an ordinary unfiltered listing only sub/deeper/c.txt is missing: unfiltered
    // does not lift the rule about mount points.
    EXPECT_EQ(files(true), (std::vector<std::wstring>{L".hidden.txt", L".hiddendir/inner.txt", L"a.txt",
                                                      L"fifo", L"sub/b.txt"}));
    std::vector<FilePath> folders;
    Platform::listDirSubDirs(root, folders, true, true);
    EXPECT_EQ(relative(folders), (std::vector<std::wstring>{L".hiddendir", L"sub"}));
    // Listed directly, a mount point is listed as any folder.
    std::vector<FilePath> inside;
    // The rule concerns folders met on the way down, not the starting folder, so c.txt is found
    // here.
    Platform::listDirFiles(root / L"sub/deeper", inside, false, true);
    EXPECT_EQ(inside.size(), 1u);
    // The system root outlives the test object, so it must be reset before the folder with the
    // made-up table goes out of scope.
    Platform::setSystemRoot("");
}

// The walk up a path looks at the mount table once, and every walk looks again: an ancestor that
// becomes the mount point of a pseudo file system (a system item) excludes the file from the next
// walk on, and stops doing so once it is unmounted.
TEST_F(ListingTree, EachWalkSeesTheMountTableAsItIsNow) {
    InstalledSettings settings(false, false, false);
    const std::string rootText = root.toUTF8();
    const FilePath file = root / L"sub/deeper/c.txt";
    Testing::TempDir system;
    const std::string plain = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    // Mounts a proc file system on sub. That makes sub a system item, and with it excludes
    // everything below.
    const std::string mounted = plain + "40 22 0:5 / " + rootText + "/sub rw - proc proc rw\n";
    system.write("proc/self/mountinfo", plain);
    Platform::setSystemRoot(system.str());
    // Covers every kind of step: mounting, staying mounted, unmounting and mounting again. An
    // answer remembered from the previous step would be wrong at each change.
    const std::vector<std::string> tables = {plain, mounted, mounted, plain, mounted};
    for (size_t step = 0; step < tables.size(); ++step) {
        SCOPED_TRACE(step);
        system.write("proc/self/mountinfo", tables[step]);
        const bool underProc = tables[step] == mounted;
        EXPECT_EQ(Platform::includeHiddenSystemItemRecursive(file), !underProc);
        // The mount point itself is excluded together with what lies below it, while a.txt beside
        // it keeps its answer throughout.
        EXPECT_EQ(Platform::includeHiddenSystemItemRecursive(root / L"sub"), !underProc);
        EXPECT_TRUE(Platform::includeHiddenSystemItemRecursive(root / L"a.txt"));
    }
    Platform::setSystemRoot("");
}

TEST_F(ListingTree, HiddenSystemAndLinkFlagsOfItemsAndTheirAncestors) {
    InstalledSettings settings(false, false, false);
    struct Case {
        std::wstring path; // below root
        bool hidden, system, link;
    };
    const std::vector<Case> cases = {
        {L"a.txt", false, false, false},     {L".hidden.txt", true, false, false},
        {L".hiddendir", true, false, false}, {L"fifo", false, true, false},
        {L"link-out", false, false, true},   {L"link-file", false, false, true},
        {L"sub", false, false, false},
    };
    for (const Case& test : cases) {
        // All three start as true, so a flag that getFileFlags() failed to write would show up in
        // the rows that expect false.
        bool hidden = true, system = true, link = true;
        Platform::getFileFlags(root / test.path.c_str(), hidden, system, link);
        EXPECT_EQ(hidden, test.hidden) << root / test.path.c_str();
        EXPECT_EQ(system, test.system) << root / test.path.c_str();
        EXPECT_EQ(link, test.link) << root / test.path.c_str();
    }
    // The file itself has no flag; it is refused because of a folder above it. The same holds for
    // the file reached through link-out on the next line.
    EXPECT_FALSE(Platform::includeHiddenSystemItemRecursive(root / L".hiddendir/inner.txt"));
    EXPECT_FALSE(Platform::includeHiddenSystemItemRecursive(root / L"link-out/outside.txt"));
    EXPECT_FALSE(Platform::includeHiddenSystemItemRecursive(root / L"fifo"));
    EXPECT_TRUE(Platform::includeHiddenSystemItemRecursive(root / L"sub/deeper/c.txt"));
    EXPECT_TRUE(Platform::includeHiddenSystemItemRecursive(FilePath(L"/")));
    // The global points at this very object, so the change takes effect at the next question
    // without installing anything again.
    settings.settings.links = true;
    // The check accepts a path that leads through a link once links are allowed. That differs from
    // the listings, which do not enter a link even then.
    EXPECT_TRUE(Platform::includeHiddenSystemItemRecursive(root / L"link-out/outside.txt"));
    settings.settings.hidden = true;
    EXPECT_TRUE(Platform::includeHiddenSystemItemRecursive(root / L".hiddendir/inner.txt"));
}

TEST_F(ListingTree, ACheckOfManyItemsAnswersAsTheWalkAndSeesEveryChangeInTime) {
    InstalledSettings settings(false, false, false);
    Platform::HiddenSystemCheck check;
    // The paths pair a file with its expected answer under settings that allow nothing special. A
    // path that does not exist counts as refused, not as an error.
    const std::vector<std::pair<std::wstring, bool>> cases = {
        {L"a.txt", true},
        {L".hidden.txt", false},
        {L".hiddendir/inner.txt", false},
        {L"fifo", false},
        {L"link-out/outside.txt", false},
        {L"sub/b.txt", true},
        {L"sub/deeper/c.txt", true},
        {L"missing/file.txt", false},
    };
    // Twice: the second round answers from the folders the first one looked at.
    for (int round = 0; round < 2; ++round)
        for (const auto& [path, included] : cases) {
            SCOPED_TRACE(::testing::Message() << round << " " << (root / path.c_str()));
            // The check object and the single walk are asked side by side, as remembering folders
            // must make no difference to the answer.
            EXPECT_EQ(check.includes(root / path.c_str()), included);
            EXPECT_EQ(Platform::includeHiddenSystemItemRecursive(root / path.c_str()), included);
        }

    // The settings are applied afresh at every question, to remembered folders too.
    settings.settings.links = true;
    // link-out was looked at in the rounds above, so what is remembered must be its flags and not
    // the verdict reached under the earlier settings.
    EXPECT_TRUE(check.includes(root / L"link-out/outside.txt"));
    settings.settings.links = false;
    EXPECT_FALSE(check.includes(root / L"link-out/outside.txt"));

    // The item itself is looked at every time.
    fs::remove(dir.path() / "root/sub/b.txt");
    ASSERT_EQ(mkfifo((dir.path() / "root/sub/b.txt").c_str(), 0600), 0);
    EXPECT_FALSE(check.includes(root / L"sub/b.txt"));

    // A folder on the way that becomes a link is refused once its flags are looked at again.
    ASSERT_TRUE(check.includes(root / L"sub/deeper/c.txt"));
    fs::rename(dir.path() / "root/sub/deeper", dir.path() / "root/sub/real");
    // c.txt can still be reached through the new link, so a refusal is due to the link on the way
    // and not to a missing file.
    fs::create_directory_symlink(dir.path() / "root/sub/real", dir.path() / "root/sub/deeper");
    EXPECT_FALSE(Platform::includeHiddenSystemItemRecursive(root / L"sub/deeper/c.txt"));
    // The single walk above notices the link at once. The check may still answer from the flags it
    // remembers, so it is asked repeatedly until it refuses.
    EXPECT_TRUE(Testing::eventually([&] { return !check.includes(root / L"sub/deeper/c.txt"); }));
}

TEST_F(ListingTree, AMissingItemIsTreatedAsHiddenWithAWarning) {
    Testing::LogFileCapture log(2);
    // The check must not throw for a vanished item: it logs the exception and answers false, so a
    // caller leaves the item out and goes on.
    EXPECT_FALSE(Platform::includeHiddenSystemItemRecursive(root / L"missing/file.txt"));
    EXPECT_NE(
        log.text().find("Caught FileException while checking status of file and ancestors - treating as "
                        "hidden/system"),
        std::string::npos);
    bool hidden, system, link;
    // getFileFlags() itself does throw. Its three outputs are left uninitialised here, as nothing
    // reads them after the exception.
    EXPECT_EQ(Testing::messageOfThrown<FileException>(
                  [&] { Platform::getFileFlags(root / L"missing", hidden, system, link); }),
              "File " + (root / L"missing").toUTF8() + " not valid");
}

TEST(FileListingTest, TheKernelsOwnTreesAreSystemItems) {
    // Drive roots are never hidden nor links; proc and sysfs are system items, the root is not.
    ASSERT_EQ(Platform::getSystemRoot(), "");
    bool hidden = true, system = true, link = true;
    // The flags start as true, so the root must actively clear all three.
    Platform::getFileFlags(FilePath(L"/"), hidden, system, link);
    EXPECT_FALSE(hidden || system || link);
    Platform::getFileFlags(FilePath(L"/proc"), hidden, system, link);
    EXPECT_TRUE(system);
    EXPECT_FALSE(hidden || link);
    // The file is refused through its ancestor /proc, which the lines above found to be a system
    // item.
    EXPECT_FALSE(Platform::includeHiddenSystemItemRecursive(FilePath(L"/proc/self/status")));
    EXPECT_FALSE(Platform::includeHiddenSystemItemRecursive(FilePath(L"/sys/kernel")));
}

TEST_F(ListingTree, AnUnreadableSubFolderIsSkippedButListedItself) {
    dir.write("root/locked/secret.txt", "s");
    // Mode 0 does not keep out a privileged process, so the tree is handed to an ordinary user for
    // the locked folder to be really unreadable.
    Testing::giveToUnprivilegedUser(dir.path());
    // Every failed step returns a number of its own, from 10 to 14, and 0 means that all passed.
    // The code compared at the end so tells which step went wrong.
    const int code = Testing::runInChild(
        [&] {
            if (chmod((dir.path() / "root/locked").c_str(), 0) != 0)
                return 10;
            std::vector<FilePath> list;
            // An unreadable folder below the start is passed over in silence: its file is missing,
            // but the listing goes on with sub.
            Platform::listDirFiles(root, list, false, true);
            if (relative(list) != std::vector<std::wstring>{L"a.txt", L"sub/b.txt", L"sub/deeper/c.txt"})
                return 11;
            list.clear();
            Platform::listDirSubDirs(root, list, false, true);
            // Listing a folder needs only its entry in the parent, so locked appears although its
            // content cannot be read.
            if (relative(list) != std::vector<std::wstring>{L"locked", L"sub", L"sub/deeper"})
                return 12;
            // The folder that cannot be read at the top fails the listing.
            try {
                // Nothing useful can be returned when the starting folder itself cannot be read,
                // so here the error reaches the caller, with EACCES as its code.
                Platform::listDirFiles(root / L"locked", list, false, true);
                return 13;
            } catch (FileException& e) {
                if (e.getOSError() != EACCES)
                    return 14;
            }
            return 0;
        },
        true);
    // Gives the owner access again, since the entries of a folder with mode 0 cannot be listed or
    // removed by an ordinary user.
    chmod((dir.path() / "root/locked").c_str(), 0700);
    EXPECT_EQ(code, 0);
}

// Stands in a listing until the test has interrupted the listing thread.
class BlockingSettings : public FileListSettings {
public:
    bool includeHiddenFiles() override {
        // Reports first and waits afterwards. The test opens release only once reached is open, so
        // the other order would leave both threads waiting for each other.
        reached.open();
        release.waitOpen();
        return false;
    }
    bool includeSystemFiles() override { return false; }
    bool includeLinks() override { return false; }
    Testing::Gate reached, release;
};

TEST_F(ListingTree, AnInterruptedListingStopsAtTheNextEntryAndKeepsWhatItFound) {
    for (int i = 0; i < 200; ++i)
        dir.write("root/many/f" + std::to_string(i), "");
    // The one hidden name among the 200 files, which gives the listing a reason to ask
    // includeHiddenFiles().
    dir.write("root/many/.blocker", "");
    BlockingSettings settings;
    fileListSettings = &settings;
    std::atomic<bool> interrupted{false};
    std::atomic<size_t> found{0};
    std::atomic<bool> done{false};
    const uint32_t thread = Thread::startThread(
        [&] {
            // Declared outside the try block, so the files found before the interruption can still
            // be counted after the exception.
            std::vector<FilePath> list;
            try {
                Platform::listDirFiles(root / L"many", list, false, false);
            } catch (ThreadInterruptedException&) {
                interrupted = true;
            }
            found = list.size();
            // Set last: once the test sees done, found and interrupted already hold their final
            // values.
            done = true;
        },
        PRIORITY_NORMAL, "listing");
    // The interruption is sent only when the listing is known to be under way, and before the gate
    // opens. The thread therefore cannot finish its work before the request arrives.
    ASSERT_TRUE(settings.reached.waitOpen());
    Thread::interrupt(thread);
    settings.release.open();
    ASSERT_TRUE(Testing::eventually([&] { return done.load(); }));
    // Cleared only after the thread has finished, since until then the listing may still call into
    // the settings object on this stack.
    fileListSettings = nullptr;
    EXPECT_TRUE(interrupted.load());
    // Fewer than all 200 files shows that the listing broke off part way and did not run to its
    // end before throwing.
    EXPECT_LT(found.load(), 200u);
}

} // namespace
} // namespace Velmora
