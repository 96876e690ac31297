#pragma once
// How much of a batch of chunks a location can take: the leading chunks whose encoded sizes fit
// in the free-space budget and, when one is given, the user's remaining backup allowance. Used
// by the self-managed locations (disks, the cloud) and by buddies.

#include "watch/Chunk.h"

#include <cstdint>
#include <vector>

namespace Velmora {

class UserKeys;

// Backups never fill the last 512 KiB of a location.
inline constexpr uint64_t BACKUP_FREE_SPACE_RESERVE = 524288;

// The bytes a batch may use at a location with this much free space: all but the reserve, 0 when
// the free space is the reserve or less.
uint64_t backupBudgetFromFreeSpace(uint64_t freeSpace);

// The leading chunks that fit, counting each chunk's encoded size; a chunk fits when the new total
// equals the budget exactly. The chunks after the first one that does not fit are not tried. When
// not even the first fits: NotEnoughSpaceAllowanceException when the allowance stopped it, else
// NotEnoughSpaceOnBuddyException. The chunks must not be empty.
std::vector<Chunk> checkSpaceAndAllowance(const std::vector<Chunk>& chunks, uint64_t freeSpaceBudget,
                                          const uint64_t* allowanceBudget, const UserKeys& keys);

} // namespace Velmora
