// The backup manager's handshake with the central server: log-on, the chat key, the buddy,
// permission and other-location lists, the pushed buddy changes, and the two small reports.

#include "backup/ActivityScope.h"
#include "backup/BackupManager.h"
#include "locations/BackupBuddyBuilder.h"
#include "locations/BackupLocation.h"
#include "locations/PingRequests.h"
#include "network/PortMapper.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "runtime/DataFileSaving.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "supernode/WSUtils.h"

#include <map>
#include <set>

namespace Velmora {

// Returns false only when the network fails, and true when there is no central server to talk to.
// Other exceptions pass to the caller.
bool BackupManager::handshakeWithSuperNode(ActivityAndProgressCallback* progress) {
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: Starting handshakeWithSuperNode");
    if (!services.superNode)
        return true;
    // Created before the first activity is reported, so the display is reset on every way out:
    // success, network failure or another exception.
    ActivityScope scope(progress);
    if (progress)
        progress->activity(ActivityType::CONNECTING_TO_CENTRAL_SERVER);
    try {
        LOG_DEBUG(4, "Registering self to SuperNode...");
        services.superNode->logon();
        User& user = services.superNode->getUser();
        // The chat key is fetched from the server only when the user has none, so an existing key
        // is not overwritten.
        if (user.getChatPassword().empty())
            user.setChatPassword(services.superNode->recoverChatKey());
        if (progress)
            progress->activity(ActivityType::UPDATING_BUDDY_DETAILS);
        LOG_DEBUG(4, "Updating lists of stored buddies on both my list and supernode's");
        // The three lists are synced in this order, and a network failure in one skips the rest.
        // What the earlier ones have already merged is kept.
        syncBuddiesWithSuperNode();
        syncPermissionsWithSuperNode();
        syncOtherBackupLocations();
    } catch (NetworkException&) {
        LOG_DEBUG(3, "Unable to connect to SuperNode to handshake with supernode");
        return false;
    }
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: Finished handshakeWithSuperNode");
    return true;
}

// Brings both sides to the union of their buddies. With A and B on the server and B and C here, A
// is added locally, B is updated from the server's details, and C is reported to the server and
// then refreshed.
void BackupManager::syncBuddiesWithSuperNode() {
    LOG_DEBUG(2, "Starting syncBuddiesWithSuperNode operation");
    std::vector<SuperNodeBuddyDetails> details;
    services.superNode->getAllMyBuddies(details);
    mergeBuddiesFromSuperNode(details);
    std::set<UniqueID> known;
    for (const SuperNodeBuddyDetails& buddy : details)
        known.insert(buddy.id);
    std::vector<BackupLocation*> buddies;
    // Read after the merge, so the list includes the buddies just added. Their ids are in known,
    // so they are not sent back to the server.
    collection->getBackupBuddies(buddies);
    std::vector<UniqueID> missing;
    for (BackupLocation* buddy : buddies) {
        const UniqueID id = buddy->getUniqueID();
        if (known.count(id))
            continue;
        // Never deleted here for the server's silence: the server learns it again.
        services.superNode->addBuddy(id.toString());
        missing.push_back(id);
    }
    if (!missing.empty()) {
        LOG_DEBUG(3, "Spotted missing buddies so syncing those now");
        // The ids must have been added on the server first, as their details are now requested
        // from it and put through the same merge.
        refreshBuddyDetails(missing);
    }
    LOG_DEBUG(2, "Finished syncBuddiesWithSuperNode operation");
}

// Updates the buddies that are known here and adds the others. A buddy that is here but not in the
// details is left alone, which lets refreshBuddyDetails pass a partial list.
void BackupManager::mergeBuddiesFromSuperNode(const std::vector<SuperNodeBuddyDetails>& details) {
    std::vector<BackupLocation*> buddies;
    collection->getBackupBuddies(buddies);
    std::map<UniqueID, BackupLocation*> local;
    for (BackupLocation* buddy : buddies)
        local[buddy->getUniqueID()] = buddy;
    bool added = false;
    for (const SuperNodeBuddyDetails& buddy : details) {
        auto found = local.find(buddy.id);
        if (found == local.end()) {
            LOG_DEBUG(3,
                      "Found new buddy from SN which we don't know about so adding: " + buddy.id.toString());
            // Without a way to make buddies only this one is skipped; the rest of the list is
            // still merged.
            if (!services.newBuddyFromDetails) {
                LOG_WARNING("Couldn't add buddy " + buddy.id.toString() +
                            ": this installation cannot make buddies");
                continue;
            }
            std::unique_ptr<NewBackupBuddy> newBuddy = services.newBuddyFromDetails(buddy);
            // newBuddy is destroyed at the end of this pass, so the collection must not hold on to
            // the reference it is given.
            collection->_addBackupBuddy(*newBuddy, true);
            added = true;
            continue;
        }
        LOG_DEBUG(3, "Updating details of buddy from SN: " + buddy.id.toString());
        // A failed update is only logged, and the remaining buddies are still handled. When no
        // update function is set, known buddies stay as they are.
        if (services.updateKnownBuddy && !services.updateKnownBuddy(found->second, buddy))
            LOG_WARNING("Failed to merge details for buddy " + buddy.id.toString());
    }
    // A new buddy is written to the data file at once: until the next periodic save, a stop
    // would forget it.
    if (added && services.saver)
        services.saver->saveData();
}

void BackupManager::refreshBuddyDetails(const std::vector<UniqueID>& buddies) {
    std::vector<SuperNodeBuddyDetails> details;
    services.superNode->getMyBuddies(buddies, details);
    mergeBuddiesFromSuperNode(details);
}

// The two lists run in parallel: changed[i] belongs to buddies[i]. With buddies A, B, C and flags
// true, false, true, the details of A and C are fetched, while all three are pinged. The fetch
// comes first, so the pings are scheduled with the new details already merged.
void BackupManager::updateBuddyDetailsAndPing(const std::vector<UniqueID>& buddies,
                                              const std::vector<bool>& changed) {
    LOG_DEBUG(3, "Updating buddy details because of changed reported by SuperNode");
    if (buddies.size() != changed.size())
        THROW_EXCEPTION(Exception("Expected sizes to match"));
    std::vector<UniqueID> flagged;
    for (size_t i = 0; i < buddies.size(); ++i)
        if (changed[i])
            flagged.push_back(buddies[i]);
    if (!flagged.empty() && services.superNode) {
        LOG_DEBUG(3, std::to_string(flagged.size()) +
                         " buddies had actual details changed - will sync with those now");
        refreshBuddyDetails(flagged);
    }
    for (const UniqueID& buddy : buddies)
        schedulePing(buddy);
}

// False means that an interrupt came between the two registrations and the work is left for the
// next run. A network failure is logged and still gives true, as does having no server.
bool BackupManager::rdhpRegisterAddress() {
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: Starting rdhpRegisterAddress");
    if (services.superNode) {
        try {
            LOG_DEBUG(3, "BEGIN Registering RDHP addresses with SuperNode because of scheduled handshake");
            services.superNode->registerRDHPAddress(true);
            // Each registration waits for the server to see our packets; a shutdown that
            // interrupted the first would otherwise wait out the second as well, past its budget.
            if (Thread::isInterrupted(Thread::getCurrentThreadID())) {
                LOG_DEBUG(3, "Interrupted - leaving the server's RDHP registration for the next run");
                return false;
            }
            services.superNode->registerRDHPAddress(false);
            LOG_DEBUG(3, "FINISH Registering RDHP address with SuperNode");
        } catch (NetworkException&) {
            LOG_DEBUG(3, "Couldn't register RDHP addresses");
        }
    }
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: Finished rdhpRegisterAddress");
    return true;
}

// The number of further proxy connections this computer offers to host. It is zero when hosting is
// off or the monthly limit is reached, whatever the number in progress.
uint32_t BackupManager::getFreeProxyHostSlots(User& user, int32_t hosted) {
    if (user.getProxyHostMode() == ProxyMode::OFF) {
        LOG_DEBUG(5, "ProxyMode == OFF so returning zero free slots");
        return 0;
    }
    if (user.checkProxyHostMonthlyLimit()) {
        LOG_DEBUG(4, "Exceeded monthly proxy host througput limit so acting as if no free slots");
        return 0;
    }
    // Widened to 64 bits with a sign, so that more connections than slots gives a negative number
    // and not a huge unsigned one. A negative hosted count is taken as 0, so the result can't
    // exceed PROXY_HOST_SLOTS. With exactly as many connections as slots the result is 0, without
    // the warning.
    const int64_t free = int64_t(PROXY_HOST_SLOTS) - std::max<int32_t>(hosted, 0);
    if (free < 0) {
        LOG_WARNING("Found more proxy hosts in progress than the limit");
        return 0;
    }
    return static_cast<uint32_t>(free);
}

bool BackupManager::refreshProxyConnectStatus() {
    if (!services.superNode)
        return true;
    User& user = services.superNode->getUser();
    // A missing counter function or a negative count is reported as 0. The same number goes into
    // the free slots below, so the values sent to the server agree.
    const int32_t hosted =
        std::max<int32_t>(services.hostedProxyConnections ? services.hostedProxyConnections() : 0, 0);
    try {
        services.superNode->setProxyConnectStatus(static_cast<int32_t>(user.getProxyHostMode()), hosted,
                                                  static_cast<int32_t>(getFreeProxyHostSlots(user, hosted)));
    } catch (NetworkException&) {
        LOG_DEBUG(4, "Can't refresh proxy connect status on SuperNode");
        return false;
    }
    return true;
}

// The user comes from getUser when there is one, else from services.mappedUser; without either,
// the mappings are left as they are.
void BackupManager::refreshUPnPPortMapping() {
    User* user = getUser() ? getUser() : services.mappedUser;
    if (!services.portMapper || !user)
        return;
    // Switching UPnP off has to remove the mappings made earlier, as merely not refreshing them
    // would leave those ports mapped on the router.
    if (!user->getUseUPnP()) {
        services.portMapper->removePreviousMappings();
        return;
    }
    try {
        services.portMapper->refreshMappings(user->getUPnPBindTCPPorts(), 5000);
    } catch (UPnPException& e) {
        LOG_WARNING("Couldn't generate port mapping UPnP IGD: " + e.getMessage());
    }
}

// Removes the mappings without looking at the user or the UPnP setting, so it also works when no
// user is available. Failures are only logged, so they don't stop the caller's remaining work.
void BackupManager::eraseUPnPPortMapping() {
    if (!services.portMapper)
        return;
    try {
        // Exception is caught ahead of std::exception so that its own getMessage text reaches the
        // log.
        services.portMapper->removePreviousMappings();
    } catch (Exception& e) {
        LOG_WARNING("Couldn't cleanup port mapping: " + e.getMessage());
    } catch (std::exception& e) {
        LOG_WARNING(std::string("Couldn't cleanup port mapping: ") + e.what());
    }
}

// Two values tell three states apart: known false means no mapping has been tried, known true with
// a false result means that not all ports were mapped, and a true result means that all were.
// Without a port mapper the state is "not tried" and the message is empty. The message pointer may
// be null, but known must not be.
bool BackupManager::getUPnPStatus(bool* known, std::string* message) {
    std::string text;
    const int32_t code = services.portMapper ? services.portMapper->getStatus(&text) : PortMapper::NOT_TRIED;
    if (message)
        *message = text;
    *known = code != PortMapper::NOT_TRIED;
    return code == PortMapper::ALL_MAPPED;
}

} // namespace Velmora
