#pragma once
// What the user record and the central-server client need of the version archive: the space
// still free for buddies' data and the allowance still left at buddies (bytes), and the removal
// of everything a blocked buddy stored here. The file archiver implements it and installs itself
// once it is made; until then there is no archiver.

#include "runtime/UniqueID.h"

#include <cstdint>

namespace Velmora {

class ActivityAndProgressCallback;

class ReceivedDataAccount {
public:
    virtual ~ReceivedDataAccount() = default;
    virtual uint64_t getRemainingSharedSpace() = 0;
    virtual uint64_t getRemainingBackupAllowance() = 0;
    virtual void deleteAllReceivedData(const UniqueID& buddy, ActivityAndProgressCallback* progress) = 0;
};

// Null: no archiver. The object must outlive its use.
void setReceivedDataAccount(ReceivedDataAccount* account);
ReceivedDataAccount* getReceivedDataAccount();

} // namespace Velmora
