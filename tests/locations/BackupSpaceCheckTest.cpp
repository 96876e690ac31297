// The space and allowance check of a batch of chunks.

#include "locations/BackupSpaceCheck.h"

#include "locations/LocationTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "support/FixtureUserKeys.h"

#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::makeChunk;

class BackupSpaceCheckTest : public ::testing::Test {
protected:
    void SetUp() override { Settings::setDefaultSettings(); }
    uint64_t size(const Chunk& chunk) const { return chunk.getEncodedSize(keys); }

    Testing::FixtureUserKeys keys;
    // Sizes 1000, 3000, 2000 and 500 bytes before encoding.
    std::vector<Chunk> batch{makeChunk(0, 0, "owner", "p", 4, 1000), makeChunk(0, 1, "owner", "p", 4, 3000),
                             makeChunk(0, 2, "owner", "p", 4, 2000), makeChunk(0, 3, "owner", "p", 4, 500)};
};

TEST_F(BackupSpaceCheckTest, TheReserveOfFreeSpaceIsNeverUsed) {
    EXPECT_EQ(backupBudgetFromFreeSpace(0), 0u);
    EXPECT_EQ(backupBudgetFromFreeSpace(524288), 0u);
    EXPECT_EQ(backupBudgetFromFreeSpace(524289), 1u);
    EXPECT_THROW(checkSpaceAndAllowance(batch, backupBudgetFromFreeSpace(524288), nullptr, keys),
                 NotEnoughSpaceOnBuddyException);
}

TEST_F(BackupSpaceCheckTest, LeadingChunksThatFitAreKept) {
    const uint64_t firstTwo = size(batch[0]) + size(batch[1]);
    // Exactly the first two: both kept; the later, smaller fourth is not tried.
    EXPECT_EQ(checkSpaceAndAllowance(batch, firstTwo, nullptr, keys),
              (std::vector<Chunk>{batch[0], batch[1]}));
    EXPECT_EQ(checkSpaceAndAllowance(batch, firstTwo + size(batch[2]) - 1, nullptr, keys),
              (std::vector<Chunk>{batch[0], batch[1]}));
    EXPECT_EQ(checkSpaceAndAllowance(batch, UINT64_MAX / 2, nullptr, keys), batch);
}

TEST_F(BackupSpaceCheckTest, TheAllowanceLimitsTooAndNamesItsOwnFailure) {
    const uint64_t first = size(batch[0]);
    EXPECT_EQ(checkSpaceAndAllowance(batch, UINT64_MAX / 2, &first, keys), std::vector<Chunk>{batch[0]});
    const uint64_t none = first - 1;
    EXPECT_THROW(checkSpaceAndAllowance(batch, UINT64_MAX / 2, &none, keys),
                 NotEnoughSpaceAllowanceException);
    EXPECT_THROW(checkSpaceAndAllowance(batch, 0, &first, keys), NotEnoughSpaceOnBuddyException);
}

// A record that claims nearly 4 GiB has an encoded size past 32 bits: it must count whole, and a
// chunk larger than a chunk can be is never taken, however large the budget.
TEST_F(BackupSpaceCheckTest, AChunkClaimingMoreThanAChunkIsNeverTakenWhateverTheBudget) {
    struct Case {
        uint32_t size;
        bool taken;
    };
    const std::vector<Case> cases = {{CHUNK_SIZE, true},   {CHUNK_SIZE + 1, false}, {0xFFFFFEF0u, false},
                                     {0xFFFFFFF0u, false}, {0xFFFFFFFFu, false},    {0x80000000u, false}};
    for (const uint64_t budget : {uint64_t(1) << 30, UINT64_MAX / 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.size) + " bytes claimed, budget " + std::to_string(budget));
            const std::vector<Chunk> claimed{makeChunk(1, 0, "owner", "q", 1, c.size), batch[0]};
            if (c.taken) {
                EXPECT_EQ(checkSpaceAndAllowance(claimed, budget, nullptr, keys), claimed);
            } else {
                EXPECT_THROW(checkSpaceAndAllowance(claimed, budget, nullptr, keys),
                             NotEnoughSpaceOnBuddyException);
                // Behind a chunk that fits, it ends the batch there.
                const std::vector<Chunk> behind{batch[0], claimed[0], batch[1]};
                EXPECT_EQ(checkSpaceAndAllowance(behind, budget, nullptr, keys),
                          std::vector<Chunk>{batch[0]});
            }
        }
    }
}

} // namespace
} // namespace Velmora
