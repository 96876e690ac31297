#pragma once
// The version archive as the account of the data this computer holds for buddies: what the user
// record and the central-server client read of it (the space still free for buddies, the allowance
// still left at buddies) and the removal of a blocked buddy's chunks. The root object installs it
// once the archive is made, and removes it before the archive goes.

#include "supernode/ReceivedDataAccount.h"

namespace Velmora {

class FileArchiver;

class ArchiverReceivedDataAccount : public ReceivedDataAccount {
public:
    explicit ArchiverReceivedDataAccount(FileArchiver& archiver) : archiver(archiver) {}

    uint64_t getRemainingSharedSpace() override;
    uint64_t getRemainingBackupAllowance() override;
    void deleteAllReceivedData(const UniqueID& buddy, ActivityAndProgressCallback* progress) override;

private:
    FileArchiver& archiver;
};

} // namespace Velmora
