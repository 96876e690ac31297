/*
 * Checks a list that packs paths into blocks of a chosen byte size and gives them back by index. A
 * shared sample list is added in order, then read back at block sizes from 8 bytes to 1 MiB.
 * Release is tested as a reader moving forward would use it: read a path, drop everything before
 * the next index, read on.
 */
#include "watch/ScannedPaths.h"

#include "support/FilePathPrinting.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Velmora {
namespace {

// Paths of several lengths, non-ASCII ones among them, and one longer than a whole block.
std::vector<FilePath> samplePaths(size_t blockBytes) {
    std::vector<FilePath> paths;
    for (int i = 0; i < 40; ++i)
        paths.push_back(FilePath(L"/home/me/d" + std::to_wstring(i % 7) + L"/f" + std::to_wstring(i) +
                                 (i % 3 == 0 ? L"-\u00e9t\u00e9-\u65e5\u672c.txt" : L".txt")));
    // Index 17 puts the long path between ordinary ones, so a large block is already part filled
    // when it arrives. At 1 << 20 it has 2,097,152 x's, which no single block of that size can
    // hold.
    paths.insert(paths.begin() + 17, FilePath(L"/home/me/" + std::wstring(blockBytes * 2, L'x')));
    paths.push_back(FilePath(L"/"));
    return paths;
}

TEST(ScannedPathsTest, PathsComeBackWholeAndInOrderAcrossBlockBoundaries) {
    // From blocks that hold one path or less to one block for everything.
    for (const size_t blockBytes : {size_t{8}, size_t{64}, size_t{100}, size_t{1} << 20}) {
        SCOPED_TRACE(blockBytes);
        const std::vector<FilePath> paths = samplePaths(blockBytes);
        ScannedPaths scanned(blockBytes);
        for (const FilePath& path : paths)
            scanned.add(path);
        ASSERT_EQ(scanned.size(), paths.size());
        for (size_t i = 0; i < paths.size(); ++i)
            EXPECT_EQ(scanned.at(i), paths[i]) << i;
        if (blockBytes <= 100)
            EXPECT_GT(scanned.blockCount(), 3u);
        else
            EXPECT_EQ(scanned.blockCount(), 3u); // the paths before the long one, it, those after
    }
}

TEST(ScannedPathsTest, ReleasingWhatWasCheckedKeepsEveryPathStillToCome) {
    const std::vector<FilePath> paths = samplePaths(64);
    ScannedPaths scanned(64);
    for (const FilePath& path : paths)
        scanned.add(path);
    // Taken before the loop, because the releases bring the count down to 0.
    const size_t blocks = scanned.blockCount();
    for (size_t i = 0; i < paths.size(); ++i) {
        ASSERT_EQ(scanned.at(i), paths[i]) << i;
        // The bound is exclusive: i + 1 gives up path i but must keep a block that path i shares
        // with later paths. The last round passes 42, the full size, so no block remains.
        scanned.releaseBefore(i + 1);
        for (size_t later = i + 1; later < paths.size(); ++later)
            ASSERT_EQ(scanned.at(later), paths[later]) << i << " " << later;
    }
    EXPECT_EQ(scanned.blockCount(), 0u);
    EXPECT_GT(blocks, 3u);
}

TEST(ScannedPathsTest, AnEmptyListingHoldsNothing) {
    ScannedPaths scanned;
    EXPECT_EQ(scanned.size(), 0u);
    EXPECT_EQ(scanned.blockCount(), 0u);
    // Index 0 equals the size here, so releasing up to the end must also work with no blocks.
    scanned.releaseBefore(0);
    EXPECT_EQ(scanned.blockCount(), 0u);
}

} // namespace
} // namespace Velmora
