#include "watch/BackupSets.h"

#include "platform/Settings.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace Velmora {
namespace {

using Testing::TempDir;

// Records what a selection asks of the file system; answers from the sets a test fills.
class RecordingFS : public BackupSets::IFSInteraction {
public:
    // The suffix puts the recursion flag into the recorded string, so one comparison checks path
    // and kind of watch: a root gives "… tree", the folder of an unrooted file gives "… dir".
    void watchDirectory(const FilePath& dir, bool recursive) override {
        watches.push_back(dir.toUTF8() + (recursive ? " tree" : " dir"));
    }
    void deleteBackups(BackupSets* selection, std::vector<FilePath>& files, std::vector<FilePath>& dirs,
                       ActivityAndProgressCallback*) override {
        // The lists arrive by reference, so their contents are copied; the expectations read them
        // after the edit that was applied has gone out of scope.
        deletionSelection = selection;
        deletedFiles = files;
        deletedDirs = dirs;
    }
    void scanDirectory(const FilePath& dir) override { scans.push_back(dir.toUTF8()); }
    void checkFile(const FilePath& file) override { checks.push_back(file.toUTF8()); }
    // Makes "tmp" the one ignored extension, which is why a/x.tmp is not covered although it lies
    // under the root a.
    bool hasIgnoredExtension(const FilePath& file) override { return file.hasExtension(L"tmp"); }
    // Everything is accepted unless a test put it into refused; addDir answers AR_HIDDEN_OR_SYSTEM
    // for a refused folder.
    bool includeHiddenSystemItem(const FilePath& path) override { return !refused.count(path); }
    bool hasBackupsOfFile(const FilePath& file) override { return backedUp.count(file) != 0; }
    bool hasBackupsInDirectory(const FilePath& dir) override { return backedUp.count(dir) != 0; }
    void scheduleSerialise() override { ++serialiseRequests; }

    std::vector<std::string> watches, scans, checks;
    BackupSets* deletionSelection = nullptr;
    std::vector<FilePath> deletedFiles, deletedDirs;
    // backedUp serves files and directories alike. It is read at the moment of the question, so a
    // test can change the answer halfway through an edit.
    std::set<FilePath> refused, backedUp;
    int serialiseRequests = 0;
};

class BackupSetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown restores by index, so this order and the one there must change together.
        saved = {ROOT_DIR, MY_FILES_DIR, OTHER_PEOPLES_FILES_DIR, QUARANTINE_DIR, DECOMP_CACHE, TEMP_DIR};
        data = path("data");
        ROOT_DIR = data;
        MY_FILES_DIR = data / L"MyFiles";
        OTHER_PEOPLES_FILES_DIR = data / L"OtherPeoplesFiles";
        QUARANTINE_DIR = data / L"Quarantine";
        DECOMP_CACHE = data / L"DecompCache";
        TEMP_DIR = data / L"Temp";
        // The folders and files must really exist, because outside virtual mode addDir and addFile
        // answer AR_NOT_FOUND for a missing path.
        for (const char* name : {"data/MyFiles", "data/OtherPeoplesFiles", "data/Quarantine",
                                 "data/DecompCache", "data/Temp", "a/b/deep", "a/c/d", "other"})
            std::filesystem::create_directories(dir.path() / name);
        for (const char* name : {"a/x.txt", "a/y.txt", "a/b/f.txt", "a/c/f.txt", "a/c/d/f.txt", "other/u.txt",
                                 "other/v.txt", "data/MyFiles/own.txt"})
            dir.write(name, "content");
    }
    void TearDown() override {
        // These variables are global and outlive the fixture; left alone, they would still name
        // this test's temporary tree when the next test starts.
        ROOT_DIR = saved[0];
        MY_FILES_DIR = saved[1];
        OTHER_PEOPLES_FILES_DIR = saved[2];
        QUARANTINE_DIR = saved[3];
        DECOMP_CACHE = saved[4];
        TEMP_DIR = saved[5];
    }

    FilePath path(const std::string& relative) const { return FilePath((dir.path() / relative).string()); }

    // The root whose settings cover the item, "unrooted", or "none".
    std::string coveredBy(BackupSets& sets, const std::string& relative, bool isDirectory) {
        BackupSettings* settings = sets.getBackupSettings(path(relative), isDirectory);
        if (!settings)
            return "none";
        // Settings that are not a BackupSet have no root to report, and are the ones given for
        // files chosen singly. The temporary folder is stripped from a root so that the expected
        // values can be written as relative paths.
        if (auto* set = dynamic_cast<BackupSets::BackupSet*>(settings))
            return FilePath(set->root).removeAncestor(FilePath(dir.str())).toUTF8();
        return "unrooted";
    }

    TempDir dir;
    FilePath data;
    std::vector<FilePath> saved;
    RecordingFS fs;
};

std::string written(const Serialisable& object) {
    // The inner block ends the XML stream before the text is taken, so anything it still writes on
    // destruction is part of the result.
    std::ostringstream out;
    {
        xmlw::XmlStream x(out);
        object.serialise(x);
    }
    return out.str();
}

// Builds nested roots, ignored items and single files in one edit, then asks about paths on every
// side of them. The deeper root wins for a/b/f.txt, and a file added by name wins over the ignored
// folder a/c above it.
TEST_F(BackupSetsTest, TheDeepestRootDecidesAndUnrootedFilesOverrideIgnores) {
    BackupSets sets(&fs);
    auto changes = sets.makeChanges();
    EXPECT_EQ(changes.addDir(path("a")), BackupSets::AR_ADDED);
    EXPECT_EQ(changes.addDir(path("a/b/")), BackupSets::AR_ADDED); // one trailing separator is dropped
    // a/c has no root of its own but lies under the root a, so removing it records an ignore entry
    // in that root.
    changes.removeDir(path("a/c"));
    changes.removeFile(path("a/y.txt"));
    changes.removeDir(path("a/c/d")); // below an ignored folder: nothing to do
    EXPECT_EQ(changes.addFile(path("a/c/d/f.txt")), BackupSets::AR_ADDED); // inside an ignored folder
    EXPECT_EQ(changes.addFile(path("other/u.txt")), BackupSets::AR_ADDED);
    // A single file inside the program's own data folder is accepted, while addDir refuses that
    // folder itself with AR_NO_ACCESS.
    EXPECT_EQ(changes.addFile(path("data/MyFiles/own.txt")), BackupSets::AR_ADDED);
    changes.applyChanges(false, nullptr);

    struct Case {
        const char* path;
        bool isDirectory;
        const char* expected;
    };
    // The directory flag matters: "a" asked as a directory is the root itself and is covered, but
    // asked as a file it would have to lie below the root, so nothing covers it.
    const Case cases[] = {
        {"a", true, "a"},
        {"a", false, "none"}, // a root is not below itself
        {"a/x.txt", false, "a"},
        {"a/b", true, "a/b"},
        {"a/b/f.txt", false, "a/b"},
        {"a/b/deep/new.txt", false, "a/b"},
        {"a/y.txt", false, "none"},
        {"a/c", true, "none"},
        {"a/c/f.txt", false, "none"},
        {"a/c/d", true, "none"},
        {"a/c/d/f.txt", false, "unrooted"},
        {"a/x.tmp", false, "none"}, // an ignored extension
        {"other/u.txt", false, "unrooted"},
        {"other/v.txt", false, "none"},
        {"other", true, "none"},
        {"data/MyFiles/own.txt", false, "unrooted"}, // the user chose it by name
        {"elsewhere/z.txt", false, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(coveredBy(sets, c.path, c.isDirectory), c.expected);
    }
    BackupSets::BackupSet outer;
    ASSERT_TRUE(sets.getBackupSet(path("a"), outer));
    EXPECT_EQ(outer.ignoredSubDirs.size(), 1u) << "a/c/d stays out: its ancestor is already ignored";

    // The second argument decides whether a root counts as its own ancestor: a/b has no root below
    // it, so it gives false without the flag and true with it.
    EXPECT_TRUE(sets.isAncestorOfBackupDirectory(path(""), false));
    EXPECT_TRUE(sets.isAncestorOfBackupDirectory(path("a"), false)) << "a/b is below it";
    EXPECT_FALSE(sets.isAncestorOfBackupDirectory(path("a/b"), false));
    EXPECT_TRUE(sets.isAncestorOfBackupDirectory(path("a/b"), true));
    EXPECT_TRUE(sets.isAncestorOfBackupDirectory(path("other"), false)) << "an unrooted file is below it";
    EXPECT_TRUE(sets.anythingChosen());
    // The roots come back in path order, and the folders of unrooted files are not among them.
    EXPECT_EQ(sets.getRootDirectories(), (std::vector<FilePath>{path("a"), path("a/b")}));
}

// Runs a chain of edits, each in its own block and each starting from the selection that the one
// before left, so the blocks cannot be reordered.
TEST_F(BackupSetsTest, EditsOfRootsAndIgnores) {
    BackupSets sets(&fs);
    {
        auto changes = sets.makeChanges();
        changes.addDir(path("a"));
        changes.addDir(path("a/b"));
        changes.applyChanges(false, nullptr);
    }
    // Removing the outer root takes the inner one with it.
    {
        auto changes = sets.makeChanges();
        changes.removeDir(path("a"));
        EXPECT_TRUE(sets.isWatchedDirectory(path("a/b"))) << "the live selection is untouched until applied";
        changes.applyChanges(false, nullptr);
        EXPECT_FALSE(sets.anythingChosen());
    }
    // Removing an inner root under a remaining outer one ignores it there; adding it back as a
    // root covers it again through the deeper root while the outer ignore entry stays.
    {
        auto changes = sets.makeChanges();
        changes.addDir(path("a"));
        changes.addDir(path("a/b"));
        changes.applyChanges(false, nullptr);
    }
    {
        auto changes = sets.makeChanges();
        changes.removeDir(path("a/b"));
        changes.applyChanges(false, nullptr);
    }
    EXPECT_EQ(coveredBy(sets, "a/b/f.txt", false), "none");
    {
        auto changes = sets.makeChanges();
        EXPECT_EQ(changes.addDir(path("a/b")), BackupSets::AR_ADDED);
        // The second call sees the root still pending in this same edit; nothing has been applied
        // in between.
        EXPECT_EQ(changes.addDir(path("a/b")), BackupSets::AR_ALREADY_EXISTS);
        changes.applyChanges(false, nullptr);
    }
    EXPECT_EQ(coveredBy(sets, "a/b/f.txt", false), "a/b");
    BackupSets::BackupSet outer;
    ASSERT_TRUE(sets.getBackupSet(path("a"), outer));
    // Two entries now speak about a/b, the ignore entry in the outer root and the root of its own.
    // Lookups still answer a/b because the deeper root is consulted ahead of the outer one's
    // ignore list.
    EXPECT_TRUE(outer.ignoredSubDirs.contains(path("a/b")));

    // Adding an ignored file of a root takes it off the ignore list instead of making it unrooted.
    {
        auto changes = sets.makeChanges();
        changes.removeFile(path("a/x.txt"));
        changes.applyChanges(false, nullptr);
    }
    EXPECT_EQ(coveredBy(sets, "a/x.txt", false), "none");
    {
        auto changes = sets.makeChanges();
        changes.addFile(path("a/x.txt"));
        // The flag stored with the added file is false here, which goes with getUnrootedFiles
        // staying empty after the edit is applied.
        EXPECT_EQ(changes.addedFiles.at(path("a/x.txt")), false);
        changes.applyChanges(false, nullptr);
    }
    EXPECT_EQ(coveredBy(sets, "a/x.txt", false), "a");
    EXPECT_TRUE(sets.getUnrootedFiles().empty());

    BackupSets::BackupSet set(path("a"));
    // A set can answer only for paths below its root; one outside it raises an exception instead
    // of counting as not ignored.
    EXPECT_EQ(Testing::messageOfThrown<InvalidArgException>([&] { set.isIgnoredFile(path("other/u.txt")); }),
              "Added item must be a sub dir of root");
}

TEST_F(BackupSetsTest, AddResultsOfMissingRefusedAndProgramFolders) {
    // Both links lead to the data folder by another spelling: alias points straight at it, and
    // top/data goes through a link to its parent. Comparing path text alone would let these
    // through.
    std::filesystem::create_symlink(dir.path() / "data", dir.path() / "alias");
    std::filesystem::create_symlink(dir.path(), dir.path() / "top");
    fs.refused.insert(path("other"));
    BackupSets sets(&fs);
    auto changes = sets.makeChanges();
    EXPECT_EQ(changes.addDir(path("missing")), BackupSets::AR_NOT_FOUND);
    EXPECT_EQ(changes.addFile(path("a/missing.txt")), BackupSets::AR_NOT_FOUND);
    EXPECT_EQ(changes.addDir(path("other")), BackupSets::AR_HIDDEN_OR_SYSTEM);
    for (const char* folder : {"data", "data/MyFiles", "data/Temp", "alias", "alias/MyFiles", "top/data"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(changes.addDir(path(folder)), BackupSets::AR_NO_ACCESS);
    }
    EXPECT_EQ(changes.addDir(path("a")), BackupSets::AR_ADDED);
    // The calls that were turned down left nothing behind in the pending set, so a caller can go
    // on with the same edit after a failure.
    EXPECT_EQ(changes.addedDirs, (std::set<FilePath>{path("a")}));

    // A description of a choice only: nothing is checked, and it cannot be applied.
    auto described = sets.makeChanges();
    described.virtualMode = true;
    EXPECT_EQ(described.addDir(path("missing")), BackupSets::AR_ADDED);
    EXPECT_EQ(Testing::messageOfThrown<InvalidArgException>([&] { described.applyChanges(true, nullptr); }),
              "Cannot apply changes in virtual mode");
    EXPECT_FALSE(sets.anythingChosen());
}

// Follows two applied edits and one dropped edit through the recorder, to see that the requests
// match the net change and not each single call.
TEST_F(BackupSetsTest, ApplyingWatchesScansAndDeletesWhatTheEditChanged) {
    BackupSets sets(&fs);
    {
        auto changes = sets.makeChanges();
        changes.addDir(path("a"));
        changes.addFile(path("other/u.txt"));
        changes.addFile(path("other/v.txt"));
        EXPECT_TRUE(changes.additionsRequired());
        EXPECT_FALSE(changes.deletionsRequired());
        changes.applyChanges(true, nullptr);
    }
    // Two files in the same folder share one non-recursive watch, while the root gets a recursive
    // one.
    EXPECT_EQ(fs.watches,
              (std::vector<std::string>{path("a").toUTF8() + " tree", path("other").toUTF8() + " dir"}));
    // A new root is scanned as a whole, whereas files chosen singly are checked one at a time;
    // their folder is not scanned.
    EXPECT_EQ(fs.scans, (std::vector<std::string>{path("a").toUTF8()}));
    EXPECT_EQ(fs.checks,
              (std::vector<std::string>{path("other/u.txt").toUTF8(), path("other/v.txt").toUTF8()}));
    EXPECT_EQ(fs.serialiseRequests, 1);
    EXPECT_TRUE(fs.deletedFiles.empty() && fs.deletedDirs.empty());

    // Added and removed again in one edit: nothing to add, and deletions only where backups exist.
    {
        auto changes = sets.makeChanges();
        changes.addDir(path("a/b"));
        changes.removeDir(path("a/b"));
        // a/b was covered by the root a before, so dropping it matters only if backups of it
        // exist. The same edit therefore changes its answer once backedUp names the folder. It is
        // never applied, so the live selection keeps a as it was.
        EXPECT_FALSE(changes.additionsRequired());
        EXPECT_FALSE(changes.deletionsRequired());
        fs.backedUp.insert(path("a/b"));
        EXPECT_TRUE(changes.deletionsRequired());
    }
    // Settings handed out before an edit stay readable after it (the snapshotter may hold them).
    BackupSettings* held = sets.getBackupSettings(path("a/x.txt"), false);
    ASSERT_NE(held, nullptr);
    // A removed root and file reach the deletion; a watch is never registered twice.
    fs.watches.clear();
    {
        auto changes = sets.makeChanges();
        changes.removeDir(path("a"));
        changes.removeFile(path("other/u.txt"));
        changes.addFile(path("other/u.txt")); // put back: no deletion of it
        changes.removeFile(path("other/v.txt"));
        changes.addDir(path("a"));
        changes.removeDir(path("a"));
        changes.applyChanges(true, nullptr);
    }
    // Nothing new needs watching: a ends up removed, and the folder "other" has had its watch
    // since the first edit.
    EXPECT_TRUE(fs.watches.empty());
    EXPECT_EQ(fs.deletionSelection, &sets);
    // The folder appears once although it was removed twice, and it is passed on even though
    // backedUp does not name it.
    EXPECT_EQ(fs.deletedDirs, (std::vector<FilePath>{path("a")}));
    EXPECT_EQ(fs.deletedFiles, (std::vector<FilePath>{path("other/v.txt")}));
    EXPECT_EQ(sets.getUnrootedFiles(), (std::vector<FilePath>{path("other/u.txt")}));
    EXPECT_TRUE(sets.getRootDirectories().empty());
    // The root behind this pointer has been removed by now, so the selection must keep the object
    // alive; 0 is the resolution of a set that was given none.
    EXPECT_EQ(held->getBackupResolutionSec(), 0u);
}

TEST_F(BackupSetsTest, XmlFormAndLoadingRegistersTheWatches) {
    BackupSets sets(nullptr);
    {
        auto changes = sets.makeChanges();
        // The paths below need not exist on the machine, so the checks are switched off while they
        // are added. The flag must be cleared again before applyChanges, which throws in virtual
        // mode.
        changes.virtualMode = true;
        changes.addDir(FilePath("/home/me/Documents"));
        changes.addDir(FilePath("/home/me/A&B"));
        changes.removeDir(FilePath("/home/me/Documents/old"));
        changes.removeFile(FilePath("/home/me/Documents/big.iso"));
        changes.addFile(FilePath("/etc/hosts"));
        changes.virtualMode = false;
        changes.applyChanges(false, nullptr);
    }
    // Roots are written in path order, so A&B precedes Documents although it was added second, and
    // the ampersand is escaped in the attribute.
    const std::string golden =
        "<BackupSets>"
        "<BackupSet dir=\"/home/me/A&amp;B\" backupResolution=\"0\"><ignoredSubDirs></ignoredSubDirs>\n"
        "<ignoredFiles></ignoredFiles>\n</BackupSet>\n"
        "<BackupSet dir=\"/home/me/Documents\" backupResolution=\"0\"><ignoredSubDirs>"
        "<item value=\"/home/me/Documents/old\"></item>\n</ignoredSubDirs>\n"
        "<ignoredFiles><item value=\"/home/me/Documents/big.iso\"></item>\n</ignoredFiles>\n</BackupSet>\n"
        "<unrootedFiles><item value=\"/etc/hosts\"></item>\n</unrootedFiles>\n"
        "</BackupSets>\n";
    EXPECT_EQ(written(sets), golden);

    // A set without "dir" ends the reading of sets; those before it stay, the watches follow.
    const std::string saved =
        "<BackupSets>"
        "<BackupSet dir=\"/srv/a\" backupResolution=\"30\"><ignoredSubDirs></ignoredSubDirs>\n"
        "<ignoredFiles></ignoredFiles>\n</BackupSet>\n"
        "<BackupSet backupResolution=\"5\"></BackupSet>\n"
        "<BackupSet dir=\"/srv/b\"></BackupSet>\n"
        "</BackupSets>\n";
    BackupSets loaded(&fs);
    XmlReader reader(saved);
    ASSERT_TRUE(loaded.deSerialise(&reader));
    // /srv/b is well formed but stands after the set without "dir", so it is not loaded, while the
    // call as a whole still reports success.
    EXPECT_EQ(loaded.getRootDirectories(), (std::vector<FilePath>{FilePath("/srv/a")}));
    EXPECT_EQ(loaded.getBackupSettings(FilePath("/srv/a/f"), false)->getBackupResolutionSec(), 30u);
    EXPECT_EQ(fs.watches, (std::vector<std::string>{"/srv/a tree"}));

    BackupSets again(&fs);
    XmlReader round(golden);
    ASSERT_TRUE(again.deSerialise(&round));
    // Loading and writing again must reproduce the text exactly, ignore lists and unrooted file
    // included.
    EXPECT_EQ(written(again), golden);
    // The watch for the folder of the unrooted file is registered last, after those of the roots.
    EXPECT_EQ(fs.watches.back(), "/etc dir");

    XmlReader other("<FileWatcher></FileWatcher>\n");
    // A different outer element is reported by the return value, not by an exception.
    EXPECT_FALSE(BackupSets(&fs).deSerialise(&other));
}

} // namespace
} // namespace Velmora
