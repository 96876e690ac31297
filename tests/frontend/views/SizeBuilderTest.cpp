/*
 * Checks a background count of the files and bytes that a set of backup choices covers. Each test
 * writes files of known length to a temporary folder, makes the choices in a BackupSets change and
 * starts the counter on that change's copy, which is never applied. The count runs beside the
 * test, so totals are read once isRunning() is false or cancel() has returned.
 */
#include "frontend/views/SizeBuilder.h"

#include "support/Eventually.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

FilePath pathOf(const Testing::TempDir& dir, const std::string& relative) {
    return FilePath((dir.path() / relative).string());
}

TEST(SizeBuilder, CountsWhatTheSelectionKeepsSkippingExcludedFoldersAndCountingSingleFilesOnce) {
    Testing::TempDir dir;
    // The lengths double from file to file, so a wrong total tells which files were counted: 10 +
    // 20 + 160 gives 190, while 230 would mean that skip/c.txt got in.
    dir.write("root/a.txt", std::string(10, 'a'));
    dir.write("root/keep/b.txt", std::string(20, 'b'));
    dir.write("root/skip/c.txt", std::string(40, 'c'));
    dir.write("root/keep/ignored.txt", std::string(80, 'd'));
    dir.write("loose/e.txt", std::string(160, 'e'));
    BackupSets sets(nullptr);
    BackupSets::Changes changes = sets.makeChanges();
    changes.addDir(pathOf(dir, "root"));
    changes.removeDir(pathOf(dir, "root/skip"));
    changes.removeFile(pathOf(dir, "root/keep/ignored.txt"));
    changes.addFile(pathOf(dir, "loose/e.txt"));
    SizeBuilder counter;
    counter.start(changes.copy.get());
    ASSERT_TRUE(Testing::eventually([&] { return !counter.isRunning(); }));
    EXPECT_EQ(counter.reportedCount(), 3u);
    EXPECT_EQ(counter.reportedSize(), 10u + 20u + 160u);

    // Nothing chosen: nothing reported.
    BackupSets empty(nullptr);
    BackupSets::Changes none = empty.makeChanges();
    // The same counter is started again, so zeros here also show that the totals of 3 files and
    // 190 bytes were dropped.
    counter.start(none.copy.get());
    ASSERT_TRUE(Testing::eventually([&] { return !counter.isRunning(); }));
    EXPECT_EQ(counter.reportedCount(), 0u);
    EXPECT_EQ(counter.reportedSize(), 0u);
}

TEST(SizeBuilder, ARootThatCannotBeReadEndsOnlyItsOwnCountAndACancelStopsTheThread) {
    Testing::TempDir dir;
    dir.write("second/x.txt", std::string(7, 'x'));
    std::filesystem::create_directories(dir.path() / "first");
    BackupSets sets(nullptr);
    BackupSets::Changes changes = sets.makeChanges();
    changes.addDir(pathOf(dir, "first"));
    changes.addDir(pathOf(dir, "second"));
    std::filesystem::remove(dir.path() / "first"); // gone before the count
    SizeBuilder counter;
    counter.start(changes.copy.get());
    ASSERT_TRUE(Testing::eventually([&] { return !counter.isRunning(); }));
    EXPECT_EQ(counter.reportedCount(), 1u);
    EXPECT_EQ(counter.reportedSize(), 7u);

    for (int i = 0; i < 200; ++i)
        dir.write("many/f" + std::to_string(i), "y");
    BackupSets::Changes many = sets.makeChanges();
    many.addDir(pathOf(dir, "many"));
    counter.start(many.copy.get());
    // How far the count got by now depends on timing, so only the upper bound of 200 is checked.
    // isRunning() is read without waiting: the run must be over when cancel() returns.
    counter.cancel();
    EXPECT_FALSE(counter.isRunning());
    EXPECT_LE(counter.reportedCount(), 200u);
}

} // namespace
} // namespace Velmora::Frontend
