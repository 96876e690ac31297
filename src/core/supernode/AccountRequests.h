#pragma once
// What the user record, the central-server client and its push handlers ask of the backup
// manager: handshakes, backups and clean-ups made due, the permission and mail traffic it carries
// to the central server, and the one-off works that the server's pushed activities start. The
// backup manager implements it and installs itself when it is made; until then there is no
// backup manager (requests are dropped, and the calls that answer say so).

#include "runtime/UniqueID.h"

#include <string>
#include <vector>

namespace Velmora {

class ActivityAndProgressCallback;

class AccountRequests {
public:
    virtual ~AccountRequests() = default;
    virtual void backupScoreChanged(bool decreased) = 0;
    virtual void scheduleHandshake() = 0;
    virtual void scheduleBackupsNow() = 0;
    virtual void httpProxySettingsChanged() = 0;
    virtual void makeProxyConnectStatusReportDue() = 0;
    virtual void scheduleCleanBackupsHistory() = 0;
    // Sends the permission now recorded in the user for the buddy; the buddy's public key when it
    // is allowed, "" when blocked or when the request was queued for later.
    virtual std::string setBuddyPermissionOnSuperNode(const UniqueID& buddy) = 0;
    virtual void sendNoChunksHeldMessage(const UniqueID& buddy, ActivityAndProgressCallback* progress) = 0;
    // Sends the central-server requests queued while the server could not be reached.
    virtual void dispatchPendingSuperNodeMail() = 0;
    virtual void scheduleUpdatePermissions() = 0;
    virtual void scheduleUpdateBuddyDetailsAndPing(const std::vector<UniqueID>& buddies,
                                                   const std::vector<bool>& stateChangeType) = 0;
    virtual void scheduleSyncOtherBackupLocations() = 0;
    virtual void scheduleSendReceiveMail() = 0;
};

// Null: no backup manager. The object must outlive its use.
void setAccountRequests(AccountRequests* requests);
// Null while no backup manager exists.
AccountRequests* getAccountRequests();

} // namespace Velmora
