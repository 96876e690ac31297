/*
 * Turns free space into a budget and cuts a batch of chunks down to the leading part that fits it,
 * keeping a running total of encoded sizes.
 */
#include "locations/BackupSpaceCheck.h"

#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "streams/crypto/SigningKey.h"
#include "supernode/UserKeys.h"

namespace Velmora {

uint64_t backupBudgetFromFreeSpace(uint64_t freeSpace) {
    // The comparison keeps the unsigned subtraction from wrapping: 600000 bytes free give 75712,
    // while 524288 or fewer give 0.
    return freeSpace > BACKUP_FREE_SPACE_RESERVE ? freeSpace - BACKUP_FREE_SPACE_RESERVE : 0;
}

std::vector<Chunk> checkSpaceAndAllowance(const std::vector<Chunk>& chunks, uint64_t freeSpaceBudget,
                                          const uint64_t* allowanceBudget, const UserKeys& keys) {
    std::vector<Chunk> fitting;
    uint64_t total = 0;
    bool stoppedByAllowance = false;
    // Found at the first chunk weighed, for all of them.
    std::shared_ptr<const Cryptography::SigningKey> signing;
    // With encoded sizes 40, 50 and 30 and a budget of 100, the total goes to 40, then 90; 120 is
    // too much, so two chunks are returned.
    for (const Chunk& chunk : chunks) {
        if (!chunk.hasPossibleSize()) {
            LOG_WARNING("Chunk " + chunk.toString() + " is larger than a chunk can be - not backing it up");
            break;
        }
        if (!signing)
            signing = Cryptography::SigningKey::forText(keys.getPrivateKey());
        const uint64_t size = chunk.getEncodedSize(*signing);
        // Tested before the free space, so a first chunk that breaks both limits is reported as an
        // allowance failure. A null allowance means no such limit.
        if (allowanceBudget && total + size > *allowanceBudget) {
            LOG_DEBUG(3, "Exceeded backup allowance so can't backup some files");
            stoppedByAllowance = true;
            break;
        }
        if (total + size > freeSpaceBudget) {
            LOG_DEBUG(3, "Not enough space on backup buddy so can't backup some files");
            break;
        }
        total += size;
        fitting.push_back(chunk);
    }
    if (fitting.empty()) {
        if (stoppedByAllowance)
            THROW_EXCEPTION(NotEnoughSpaceAllowanceException(""));
        THROW_EXCEPTION(NotEnoughSpaceOnBuddyException(""));
    }
    return fitting;
}

} // namespace Velmora
