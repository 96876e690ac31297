#include "platform/Memory.h"

#include "support/Sanitizers.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

// The process's resident anonymous memory: its heaps, not its mapped files.
double residentAnonMb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("RssAnon:", 0) == 0)
            return std::strtod(line.c_str() + 8, nullptr) / 1024.0;
    return -1;
}

// What the database's page cache leaves when it shrinks: runs of page-sized blocks freed between
// blocks that stay, allocated by another thread, so that the free memory lies in holes of that
// thread's arena where no free() hands it back.
TEST(MemoryTest, FreedHolesInAnotherThreadsArenaGoBackToTheSystem) {
    if (Testing::UNDER_A_SANITIZER)
        GTEST_SKIP() << "a sanitizer's allocator keeps its own heap";
    constexpr size_t BLOCKS = 24000; // about 96 MB of pages
    constexpr size_t RUN = 16;       // pages between two blocks that stay
    std::vector<char*> pages(BLOCKS), keepers;
    std::thread([&] {
        for (size_t i = 0; i < BLOCKS; ++i) {
            pages[i] = static_cast<char*>(std::malloc(4096));
            for (size_t b = 0; b < 4096; b += 512)
                pages[i][b] = static_cast<char>(i); // resident, as a read page is
            if (i % RUN == RUN - 1)
                keepers.push_back(static_cast<char*>(std::malloc(32)));
        }
    }).join();
    for (char* page : pages)
        std::free(page);
    const double held = residentAnonMb();

    Platform::returnFreeMemoryToSystem();
    const double after = residentAnonMb();
    for (char* keeper : keepers)
        std::free(keeper);

    ASSERT_GT(held, 0);
    // Most of the 96 MB of holes were still resident, and most of them are gone now.
    EXPECT_LT(after, held - 60) << "held " << held << " MB, after " << after << " MB";
}

} // namespace
} // namespace Velmora
