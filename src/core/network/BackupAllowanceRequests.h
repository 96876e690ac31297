#pragma once
// What a backup buddy asks of the version archive: how much of the user's backup allowance is
// still left at buddies, and the bytes of the user's own chunks that a buddy has just confirmed
// it holds. The file archiver implements it; the root object hands the archiver to the buddies
// it builds.

#include <cstdint>

namespace Velmora {

class BackupAllowanceRequests {
public:
    virtual ~BackupAllowanceRequests() = default;
    // The allowance less the bytes buddies hold; 0 when they hold more.
    virtual uint64_t getRemainingBackupAllowance() const = 0;
    virtual void addAmountOfMyDataStoredRemotely(uint64_t bytes) = 0;
};

} // namespace Velmora
