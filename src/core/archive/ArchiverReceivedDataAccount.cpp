/*
 * Answers the received-data queries by forwarding them to one FileArchiver, adding no state of its
 * own; the progress callback of deleteAllReceivedData is not passed on.
 */
#include "archive/ArchiverReceivedDataAccount.h"

#include "archive/FileArchiver.h"

namespace Velmora {

uint64_t ArchiverReceivedDataAccount::getRemainingSharedSpace() {
    return archiver.getRemainingSharedSpace();
}

uint64_t ArchiverReceivedDataAccount::getRemainingBackupAllowance() {
    return archiver.getRemainingBackupAllowance();
}

void ArchiverReceivedDataAccount::deleteAllReceivedData(const UniqueID& buddy, ActivityAndProgressCallback*) {
    archiver.deleteAllReceivedData(buddy);
}

} // namespace Velmora
