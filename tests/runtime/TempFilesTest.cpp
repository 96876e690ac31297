/*
 * Checks that getTempFilePath gives a different path on each call, from two threads at once,
 * directly in TEMP_DIR and with a name made of digits.
 */
#include "runtime/TempFiles.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "runtime/Settings.h"

namespace Velmora {
namespace {

TEST(TempFilesTest, PathsAreFreshAcrossThreadsAndInTheTemporaryFolder) {
    const FilePath saved = TEMP_DIR;
    TEMP_DIR = FilePath(L"/tmp/corvane-temp");
    std::vector<FilePath> first, second;
    auto take = [](std::vector<FilePath>& into) {
        for (int i = 0; i < 2000; ++i)
            into.push_back(getTempFilePath());
    };
    std::thread a(take, std::ref(first)), b(take, std::ref(second));
    a.join();
    b.join();
    // Restored before the checks, because a failing ASSERT returns at once and would leave the
    // global changed for later tests.
    TEMP_DIR = saved;

    std::set<FilePath> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    EXPECT_EQ(all.size(), 4000u);
    for (const FilePath& path : all) {
        ASSERT_EQ(path.getParentFolder(), FilePath(L"/tmp/corvane-temp"));
        ASSERT_FALSE(path.getNamePart().empty());
        ASSERT_TRUE(path.getNamePart().find_first_not_of(L"0123456789") == std::wstring::npos) << path.toUTF8();
    }
}

} // namespace
} // namespace Velmora
