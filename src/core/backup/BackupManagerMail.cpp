// The backup manager's mail: messages between users, the outbox of central-server changes, and
// the mail pass that sends the one and fetches and handles the other.

#include "archive/FileArchiver.h"
#include "backup/ActivityScope.h"
#include "backup/BackupManager.h"
#include "backup/UserInterface.h"
#include "database/OfflineMessageCollection.h"
#include "locations/BackupBuddyBuilder.h"
#include "locations/PingRequests.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Mutex.h"
#include "platform/Utilities.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "streams/Streams.h"
#include "streams/ValueCodecs.h"
#include "streams/Vectors.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "supernode/UserOfflineMessages.h"
#include "supernode/WSUtils.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace Velmora {

namespace {

// One dispatch of queued server changes at a time in the process; guarded by globalMutex.
bool superNodeDispatchInProgress = false;

// Sets the flag when it is clear and clears it on the way out only when this scope set it.
class InProgressFlagScope {
public:
    // Both the test and the set happen under globalMutex, so two threads cannot both find the flag
    // clear. A scope that finds it already set leaves owner false and changes nothing.
    InProgressFlagScope() {
        FunctionMutexLock lock(globalMutex);
        if (!superNodeDispatchInProgress) {
            superNodeDispatchInProgress = true;
            owner = true;
        }
    }
    // A scope that did not set the flag must leave it alone; clearing it here would let a third
    // caller start dispatching while the first is still at work.
    ~InProgressFlagScope() {
        if (!owner)
            return;
        FunctionMutexLock lock(globalMutex);
        superNodeDispatchInProgress = false;
    }
    InProgressFlagScope(const InProgressFlagScope&) = delete;
    InProgressFlagScope& operator=(const InProgressFlagScope&) = delete;
    bool setByMe() const { return owner; }

private:
    bool owner = false;
};

// Throws a plain Exception rather than stopping the process, so the outcome depends on the caller.
// While a stored message is being handled it costs that one message, which handleOfflineMessages
// logs and drops. Elsewhere it passes through the handlers that catch only NetworkException.
[[noreturn]] void assertionFailed() {
    THROW_EXCEPTION(Exception("Assertion failed."));
}

std::string payloadText(const OfflineMessage& message) {
    return message.data.str();
}

// For message types whose payload must be deserialised. The exception is caught in
// handleOfflineMessages, so a message without its payload is logged and removed, not retried.
void requirePayload(const OfflineMessage& message) {
    if (message.data.empty())
        THROW_EXCEPTION(InvalidArgException("No data payload in message"));
}

} // namespace

// ----- the user and the store -----

User* BackupManager::getUser() const {
    // Null when there is no central server, so a non-null user also proves that services.superNode
    // is set. Several methods here rely on that and check only the user.
    return services.superNode ? &services.superNode->getUser() : nullptr;
}

// The user's own collection comes first, then the general one. The same collection holds mail
// going out, queued server changes and mail that has come in; only the destination tells them
// apart. The result may be null, so callers have to check it.
OfflineMessageCollectionBase* BackupManager::getOutbox() const {
    if (User* user = getUser())
        if (OfflineMessageCollectionBase* own = user->getOfflineMessages())
            return own;
    // Failing to open the general store is turned into null here, which leaves each caller to
    // decide whether to give up quietly or throw.
    try {
        return &getUserOfflineMessages();
    } catch (Exception&) {
        return nullptr;
    }
}

// ----- message builders -----

OfflineMessage BackupManager::makeListMyChunksRequest() {
    OfflineMessage message;
    message.message = OM_LIST_MY_CHUNKS_REQUEST;
    return message;
}

OfflineMessage BackupManager::makeDeleteFilesMessage(const std::vector<WatchedFileRun>& runs) {
    OfflineMessage message;
    message.message = OM_DELETE_FILES;
    message.data = serialiseVector(runs);
    return message;
}

OfflineMessage BackupManager::makeDeleteAllFilesMessage() {
    OfflineMessage message;
    message.message = OM_DELETE_ALL_FILES;
    return message;
}

OfflineMessage BackupManager::makeDeleteChunksMessage(const std::vector<Chunk>& chunks) {
    OfflineMessage message;
    message.message = OM_DELETE_CHUNKS;
    message.data = serialiseVector(chunks);
    return message;
}

// An explicit answer with an empty list, of the same type as a full one. The receiver rejects this
// type when it has no data, so the empty vector is serialised instead of leaving the field unset.
OfflineMessage BackupManager::makeNoChunksHeldMessage() {
    OfflineMessage message;
    message.message = OM_LIST_MY_CHUNKS_RESPONSE;
    message.data = serialiseVector(std::vector<Chunk>());
    return message;
}

// Consumes the iterator and writes its chunks to the stream one after the other, without first
// collecting them in a vector. The receiver reads the result with deserialiseVector, as it does
// the output of makeNoChunksHeldMessage, so the two encodings must stay compatible.
OfflineMessage BackupManager::makeListMyChunksResponse(Iterator<Chunk>& chunks) {
    OfflineMessage message;
    message.message = OM_LIST_MY_CHUNKS_RESPONSE;
    std::string blob;
    MemoryOutputStream out(&blob);
    serialiseVectorToStream(chunks, out);
    message.data = bytes(std::move(blob));
    return message;
}

// ----- sending -----

void BackupManager::sendOfflineMessage(const UniqueID& destination, bool sendNow, OfflineMessage* message,
                                       ActivityAndProgressCallback* progress) {
    // With sendNow the message goes straight to the server and falls back to the outbox when the
    // network fails; without it, it only goes to the outbox, for dispatchBuddyMail to pick up in a
    // mail pass.
    User* user = getUser();
    if (!user)
        THROW_EXCEPTION(Exception("No user to send an offline message as"));
    // In the outbox, a message addressed to this user counts as incoming mail. One sent to oneself
    // would be handled here as if it had been received.
    if (destination == user->getUniqueID())
        assertionFailed();
    OfflineMessageCollectionBase* outbox = getOutbox();
    // The caller's object is stamped in place. All three fields must be set before either path
    // below, since the stored copy is later sent as it stands.
    message->destination = destination;
    message->source = user->getUniqueID();
    message->date = static_cast<uint64_t>(Platform::getCurrentTime().getTicks());
    // Queueing is the only thing asked for here, so a missing outbox is an error: returning
    // quietly would lose the message.
    if (!sendNow) {
        if (!outbox)
            THROW_EXCEPTION(Exception("No outbox for the offline message"));
        outbox->add(*message);
        return;
    }
    // Progress is shown only for the deleting types and only when sending at once; a message that
    // is merely queued has returned above.
    if (progress && (message->message == OM_DELETE_FILES || message->message == OM_DELETE_ALL_FILES ||
                     message->message == OM_DELETE_CHUNKS)) {
        progress->activityWithItem(ActivityType::DELETING_FILES_FROM_BY_OFFLINE_MESSAGE,
                                   destination.toString());
        progress->progressUnknown();
    }
    try {
        // Only a network failure leads to the outbox. Any other exception, such as the server
        // refusing the message, reaches the caller and nothing is queued.
        services.superNode->sendMessages({*message});
    } catch (NetworkException& e) {
        LOG_DEBUG(3,
                  "Not able to forward message to SuperNode (" + e.getMessage() + ") - will place in outbox");
        // With nowhere to keep the message, the network error is passed on, so that a normal
        // return means either sent or stored.
        if (!outbox)
            throw;
        outbox->add(*message);
    }
}

// Only buddies are tried at once. For any other kind of location the message is placed in the
// outbox, and a missing outbox then throws.
void BackupManager::sendOfflineMessageToLocation(BackupLocation* location, OfflineMessage* message,
                                                 ActivityAndProgressCallback* progress) {
    sendOfflineMessage(location->getUniqueID(), location->getType() == BACKUP_LOCATION_BUDDY, message,
                       progress);
}

void BackupManager::sendChunkListToBuddy(UniqueID buddy, ActivityAndProgressCallback* progress) {
    if (!services.archive)
        THROW_EXCEPTION(Exception("No archive to list the buddy's chunks from"));
    OfflineMessage message;
    {
        // The block ends the life of the database iterator before the send below, so it is not
        // held open during a network call. The response is fully built in memory by then.
        ChunkDBIterator chunks = services.archive->getReceivedChunksOfOwner(buddy);
        message = makeListMyChunksResponse(chunks);
    }
    sendOfflineMessage(buddy, true, &message, progress);
}

// An id that is not a buddy's is ignored without an error, so callers may pass the id of any
// location.
void BackupManager::sendNoChunksHeldMessage(const UniqueID& buddy, ActivityAndProgressCallback* progress) {
    if (!buddy.isBuddyID())
        return;
    OfflineMessage message = makeNoChunksHeldMessage();
    sendOfflineMessage(buddy, true, &message, progress);
}

// Carries no list: the receiver deletes by the sender's id alone. As above, ids that are not
// buddies are skipped silently.
void BackupManager::sendDeleteAllMyFilesMessage(UniqueID buddy, ActivityAndProgressCallback* progress) {
    if (!buddy.isBuddyID())
        return;
    OfflineMessage message = makeDeleteAllFilesMessage();
    sendOfflineMessage(buddy, true, &message, progress);
}

// ----- the mail pass -----

bool BackupManager::sendAndReceiveMail(ActivityAndProgressCallback* progress) {
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: Starting sendAndReceiveMail");
    // Having no mail to deal with counts as success. False is kept for a network failure, so a
    // caller can take it as a reason to try again.
    if (services.guestMode || !services.superNode)
        return true;
    ActivityScope scope(progress);
    if (progress) {
        progress->activity(ActivityType::DISPATCHING_CENTRAL_SERVER_MESSAGES);
        progress->progressUnknown();
    }
    // The steps share one try block, so a network failure in one skips those after it. What was
    // not sent stays in the outbox for the next pass. Exceptions other than NetworkException leave
    // this method.
    try {
        LOG_DEBUG(4, "Handling offline SuperNode tasks...");
        dispatchPendingSuperNodeMail();
        LOG_DEBUG(4, "Dispatching buddy mail to SuperNode...");
        dispatchBuddyMail();
        if (progress)
            progress->activity(ActivityType::HANDLING_OFFLINE_MESSAGES);
        receiveOfflineMessages();
    } catch (NetworkException& e) {
        LOG_DEBUG(3, "Unable to connect to SuperNode to handle mail");
        return false;
    }
    LOG_DEBUG(2, "BACKUP MANAGER SERVICE: Finished sendAndReceiveMail");
    return true;
}

// Incoming mail is stored first, then deleted from the server, and only then handled from the
// store. A stop at any point therefore leaves a message in at least one of the two places until it
// has been handled.
void BackupManager::receiveOfflineMessages() {
    User* user = getUser();
    OfflineMessageCollectionBase* outbox = getOutbox();
    if (!user || !outbox)
        return;
    const UniqueID self = user->getUniqueID();
    // A network error is remembered rather than thrown at once, so that mail already in the store
    // is still handled before the caller hears of the failure.
    bool failed = false;
    try {
        std::vector<OfflineMessage> fetched;
        services.superNode->getMyMessages(fetched);
        // Oldest first, so that the messages are added to the store in the order of their dates.
        // The sort is stable: messages with equal dates keep the order in which the server gave
        // them.
        std::stable_sort(fetched.begin(), fetched.end(),
                         [](const OfflineMessage& a, const OfflineMessage& b) { return a.date < b.date; });
        // The whole batch is checked before any of it is stored. A message for someone else would
        // otherwise lie in the outbox as mail to be sent.
        for (const OfflineMessage& message : fetched)
            if (message.destination != self)
                assertionFailed();
        // A pass stopped after storing and before the server deleted them fetches them again:
        // those already stored are not stored twice.
        std::vector<OfflineMessage> waiting;
        outbox->getForDestination(self, waiting);
        std::set<std::string> storedIds;
        for (const OfflineMessage& message : waiting)
            if (!message.id.empty())
                storedIds.insert(message.id);
        // Two lists are needed: ids names everything fetched, for deletion on the server, while
        // fresh holds only what is to be stored. If A and B are fetched and A is already stored,
        // ids is A, B and fresh is B.
        std::vector<OfflineMessage> fresh;
        std::vector<std::string> ids;
        for (const OfflineMessage& message : fetched) {
            ids.push_back(message.id);
            // The insert both tests and records the id, so an id that occurs twice within one
            // fetch is stored once as well. Messages without an id cannot be compared and are
            // stored each time.
            if (message.id.empty() || storedIds.insert(message.id).second)
                fresh.push_back(message);
        }
        // Must come before deleteMessages. In the other order, a stop between the two would lose
        // the mail for good.
        outbox->addAll(fresh);
        if (!ids.empty()) {
            try {
                services.superNode->deleteMessages(ids);
            } catch (NetworkException&) {
                // The server still holds them: the next pass fetches them again, and they are
                // handled then, once.
                outbox->removeAll(fetched);
                throw;
            }
        }
    } catch (NetworkException& e) {
        LOG_DEBUG(3, "Fetching offline messages failed: " + e.getMessage());
        failed = true;
    }
    // Runs after a failed fetch too: mail may still be waiting from an earlier pass that was
    // stopped.
    handleOfflineMessages();
    // A new NetworkException, so that sendAndReceiveMail returns false even though the stored mail
    // was handled.
    if (failed)
        THROW_EXCEPTION(NetworkException("Either superNode->getMyMessages or deleteMessages failed"));
}

void BackupManager::handleOfflineMessages() {
    User* user = getUser();
    OfflineMessageCollectionBase* outbox = getOutbox();
    if (!user || !outbox)
        return;
    // Works on a copy of the list, so the loop can remove messages from the outbox, and handlers
    // can add replies to it, without disturbing the iteration.
    std::vector<OfflineMessage> messages;
    outbox->getForDestination(user->getUniqueID(), messages);
    LOG_DEBUG(4, "Dealing with " + std::to_string(messages.size()) + " offline messages");
    for (const OfflineMessage& message : messages) {
        // One bad message must not keep the rest from being handled, so its exception ends here.
        try {
            handleOfflineMessage(message);
        } catch (Exception& e) {
            LOG_WARNING_EX("Couldn't deal with incoming offline message", e);
        }
        // Reached after success and after a caught exception alike: each message gets one attempt.
        // Keeping the failed ones would bring the same failure back at every pass.
        outbox->remove(message);
    }
}

// Carries out one message or throws; the caller logs and removes it. The user is used without a
// check, so this may be called only while there is one, which handleOfflineMessages makes sure of.
void BackupManager::handleOfflineMessage(const OfflineMessage& message) {
    if (message.destination != getUser()->getUniqueID())
        THROW_EXCEPTION(InvalidArgException("This message is not intended for me!"));
    LOG_DEBUG(5, "Dealing with offline message of type " + std::to_string(message.message));
    const UniqueID& source = message.source;
    // Two of the types below are accepted only from the central server itself. The others are
    // judged by the sender's id.
    const bool fromServer = source.toString() == SUPERNODE_UNIQUE_ID;
    switch (message.message) {
    case OM_LIST_MY_CHUNKS_REQUEST:
        // The reply is sent at once, and sendOfflineMessage puts it in the outbox if the network
        // fails. The request can therefore be removed afterwards without the buddy losing its
        // answer.
        sendChunkListToBuddy(source, nullptr);
        return;
    case OM_DELETE_FILES: {
        requirePayload(message);
        std::vector<WatchedFileRun> runs;
        deserialiseVector(message.data.str(), runs);
        LOG_DEBUG(4, "Got offline message to delete " + std::to_string(runs.size()) + " items");
        // A sender may have only its own runs deleted. If 5 runs are named and 2 belong to someone
        // else, the 3 of the sender are passed on and the warning reports 2. The rest of the
        // message is still carried out.
        std::vector<WatchedFileRun> own;
        for (const WatchedFileRun& run : runs)
            if (run.owner == source)
                own.push_back(run);
        if (own.size() != runs.size())
            LOG_WARNING("Offline message from " + source.toString() + " names " +
                        std::to_string(runs.size() - own.size()) + " runs of other owners: left alone");
        if (services.archive)
            services.archive->deleteReceivedFiles(own);
        LOG_DEBUG(4, "Versions deleted succesfully");
        return;
    }
    case OM_DELETE_ALL_FILES:
        // Unexpected data is only worth a warning, since the payload is not read: the sender's id
        // decides what is deleted.
        if (!message.data.empty())
            LOG_WARNING("Expected data field to be NULL");
        LOG_DEBUG(4, "Got offline message to delete all files belonging to " + source.toString());
        if (services.archive)
            services.archive->deleteAllReceivedData(source);
        LOG_DEBUG(4, "Files deleted succesfully");
        return;
    case OM_DELETE_CHUNKS: {
        requirePayload(message);
        std::vector<Chunk> chunks;
        deserialiseVector(message.data.str(), chunks);
        LOG_DEBUG(4, "Got offline message to delete " + std::to_string(chunks.size()) + " versions");
        // The same ownership rule as for whole runs, with the owner taken from the run inside the
        // chunk's id.
        std::vector<Chunk> own;
        for (const Chunk& chunk : chunks)
            if (chunk.id.run.owner == source)
                own.push_back(chunk);
        if (own.size() != chunks.size())
            LOG_WARNING("Offline message from " + source.toString() + " names " +
                        std::to_string(chunks.size() - own.size()) + " chunks of other owners: left alone");
        if (services.archive)
            services.archive->deleteReceivedChunks(own);
        LOG_DEBUG(4, "Versions deleted succesfully");
        return;
    }
    case OM_CHAT_TEXT:
        if (services.userInterface)
            services.userInterface->queueMessage("Message received from " + source.toString() + ":\n\n" +
                                                 payloadText(message));
        return;
    case OM_BUDDY_MAY_BE_DEAD: {
        if (!fromServer)
            assertionFailed();
        // The payload is a serialised id, unlike the text of a chat or invite message. A buddy no
        // longer in the collection is passed over, as there is nothing left to ask the user about.
        const UniqueID buddy = fromBytes<UniqueID>(message.data.str());
        if (collection->getBackupBuddy(buddy) && services.userInterface)
            services.userInterface->queueBuddyMayBeDead(buddy, &buddyDead);
        return;
    }
    case OM_LIST_MY_CHUNKS_RESPONSE: {
        requirePayload(message);
        // Only a known buddy's list can be applied. An unknown sender raises an exception, which
        // costs this message and nothing else.
        BackupLocation* buddy = collection->getBackupBuddy(source);
        if (!buddy)
            THROW_EXCEPTION(InvalidArgException("Expected to know buddy " + source.toString()));
        std::vector<Chunk> chunks;
        deserialiseVector(message.data.str(), chunks);
        LOG_DEBUG(4, "Got offline listMyChunksResponse message with " + std::to_string(chunks.size()) +
                         " items");
        buddy->applyExternalChunkList(chunks);
        return;
    }
    case OM_PENDING_INVITE_COMPLETE: {
        if (!fromServer)
            assertionFailed();
        const std::string text = payloadText(message);
        // The text is a buddy id, a colon and the rest. Splitting at the first colon lets the rest
        // contain more of them: "X:a:b" gives the id "X" and the text "a:b".
        const size_t colon = text.find(':');
        if (colon == std::string::npos)
            THROW_EXCEPTION(InvalidArgException("Unexpected pending invite instruction: " + text));
        const UniqueID buddy(text.substr(0, colon));
        if (services.userInterface)
            services.userInterface->queuePendingEmailInviteComplete(buddy, text.substr(colon + 1),
                                                                    &inviteComplete);
        return;
    }
    default:
        THROW_EXCEPTION(InvalidArgException("Unexpected message type"));
    }
}

// ----- the outbox of central-server changes -----

std::string BackupManager::setBuddyPermissionOnSuperNode(const UniqueID& buddy) {
    // The result is the server's answer only when a permission is granted at once. It is empty
    // when there is no server, when the buddy is blocked or unknown, and when the change had to be
    // queued.
    if (!services.superNode)
        return "";
    return _setBuddyPermissionOnSuperNode(services.superNode, buddy, false);
}

// Sends the permission as the user's record has it now, not as it was when the change was queued.
// If a buddy is blocked offline and then allowed before the next pass, both queued changes send
// "allowed".
std::string BackupManager::_setBuddyPermissionOnSuperNode(SuperNode* server, const UniqueID& buddy,
                                                          bool fromOutbox) {
    try {
        switch (server->getUser().getBuddyPermissionState(buddy)) {
        case 0:
            server->setBuddyPermission(buddy.toString(), false);
            return "";
        case 1:
            return server->setBuddyPermission(buddy.toString(), true);
        // No record means the change has gone stale. Returning normally lets the dispatch remove
        // it from the outbox.
        default:
            LOG_WARNING("Handling offline message to set Buddy permission, but no record found for: " +
                        buddy.toString());
            return "";
        }
    } catch (NetworkException&) {
        // A change that came from the outbox is still there, so the error is passed on to keep it.
        // Queueing it again would make a second copy at every failed pass.
        if (fromOutbox)
            throw;
        queueSuperNodeOperation(OM_SN_SET_BUDDY_PERMISSION, buddy);
        return "";
    }
}

void BackupManager::removeBackupLocationFromSuperNode(bool buddy, const UniqueID& id) {
    if (!services.superNode)
        return;
    _removeBackupLocationFromSuperNode(services.superNode, this, buddy, id, false);
}

void BackupManager::_removeBackupLocationFromSuperNode(SuperNode* server, ISuperNodeRemoveBL* remover,
                                                       bool buddy, const UniqueID& location,
                                                       bool fromOutbox) {
    // A location that is in the collection must not be removed from the server, for instance when
    // it was added again while the removal waited. The normal return also drops the queued
    // removal.
    if (collection->getLocation(location)) {
        LOG_WARNING("Handling offline message to remove loc from SuperNode " + location.toString() +
                    " but it still exists");
        return;
    }
    try {
        // Buddies have a removal call of their own. Other locations exist on the server only as
        // one list, so the remover sends that list again without this one.
        if (buddy)
            server->removeBuddy(location.toString());
        else
            remover->removeBL(location);
    } catch (NetworkException&) {
        if (fromOutbox)
            throw;
        queueSuperNodeOperation(buddy ? OM_SN_REMOVE_BUDDY : OM_SN_REMOVE_OTHER_LOCATION, location);
    }
}

namespace {

// Puts the server behind the small interface that _syncOtherBackupLocations works with. It holds a
// reference, so the server must outlive it; both users create it on the stack for a single call.
class SyncOtherBackupLocationsImpl : public BackupManager::ISyncOtherBackupLocations {
public:
    explicit SyncOtherBackupLocationsImpl(SuperNode& server) : server(server) {}
    void setOtherBackupLocations(const std::vector<OtherBackupLocation>& locations) override {
        server.setOtherBackupLocations(locations);
    }
    void getOtherBackupLocations(std::vector<OtherBackupLocation>& out) override {
        server.getOtherBackupLocations(out);
    }
    std::string getWebStorePassword() override { return server.recoverWebStoreKey(); }

private:
    SuperNode& server;
};

// Decides which local locations go into the list and which server records that list is compared
// with. Both sides must use the same test, or the comparison would find a difference at every run.
bool takesPartInOtherLocations(uint32_t type) {
    return type != BACKUP_LOCATION_BUDDY && type != BACKUP_LOCATION_CLOUD && type != 3 && type != 4;
}

// Whether the server's records hold exactly the disk locations of the list, whatever their order;
// the records of other kinds are the server's own.
bool sameOtherLocations(const std::vector<OtherBackupLocation>& list,
                        const std::vector<OtherBackupLocation>& records) {
    // Points into records, which must stay unchanged while the map is in use. A repeated id makes
    // the answer false, so the list is sent.
    std::map<UniqueID, const OtherBackupLocation*> held;
    for (const OtherBackupLocation& record : records)
        if (record.type < 0 || takesPartInOtherLocations(static_cast<uint32_t>(record.type)))
            if (!held.emplace(record.locID, &record).second)
                return false;
    // Equal sizes, together with the lookup of each entry below, prove that the sets are equal,
    // because the caller's list has no id twice. Without the size test, a record that only the
    // server has would go unnoticed.
    if (held.size() != list.size())
        return false;
    for (const OtherBackupLocation& mine : list) {
        auto found = held.find(mine.locID);
        // The XML is compared as text, so any difference in how a location is written out counts
        // as a change and causes the list to be sent.
        if (found == held.end() || found->second->type != mine.type || found->second->xml != mine.xml)
            return false;
    }
    return true;
}

} // namespace

// Lets a network error through on purpose: _removeBackupLocationFromSuperNode catches it and
// either queues the removal or keeps the one already queued.
void BackupManager::removeBL(UniqueID location) {
    if (!services.superNode)
        return;
    SyncOtherBackupLocationsImpl server(*services.superNode);
    _syncOtherBackupLocations(&server, &location);
}

// False means the network failed and the sync should be tried again; with no server there is
// nothing to sync, which counts as success.
bool BackupManager::syncOtherBackupLocations() {
    if (!services.superNode)
        return true;
    SyncOtherBackupLocationsImpl server(*services.superNode);
    try {
        _syncOtherBackupLocations(&server, nullptr);
    } catch (NetworkException&) {
        return false;
    }
    return true;
}

// The inner block destroys the XML writer before the text is taken, so anything it writes while
// closing is included. The "data" element is the one locationFromSuperNodeRecord looks for.
std::string BackupManager::locationToXml(BackupLocation* location) {
    std::ostringstream out;
    {
        xmlw::XmlStream x(out);
        x << xmlw::tag("data");
        location->serialise(x);
        x << xmlw::endtag();
    }
    return out.str();
}

// Builds the location from the record's XML and hands it to the caller, who owns it until it is
// added to the collection.
std::unique_ptr<BackupLocation>
BackupManager::locationFromSuperNodeRecord(const OtherBackupLocation& record) {
    XmlReader reader(record.xml);
    getRequiredXMLElement(&reader, "data", true);
    std::unique_ptr<BackupLocation> location = collection->buildLocation(&reader, true);
    // The type and id inside the XML must agree with those beside it in the record. Otherwise the
    // location would be filed under an id that is not its own. The caller logs the exception and
    // skips the record.
    if (!location || static_cast<int32_t>(location->getType()) != record.type ||
        location->getUniqueID() != record.locID)
        assertionFailed();
    return location;
}

void BackupManager::_syncOtherBackupLocations(ISyncOtherBackupLocations* server, const UniqueID* removed) {
    // The caller must have taken the location out of the collection first. If it were still there,
    // it would enter the local list and be sent back to the server.
    if (removed && collection->getLocation(*removed))
        assertionFailed();
    std::vector<OtherBackupLocation> records;
    server->getOtherBackupLocations(records);
    std::map<UniqueID, BackupLocation*> local;
    std::vector<BackupLocation*> locations;
    collection->getBackupLocations(locations);
    for (BackupLocation* location : locations)
        if (takesPartInOtherLocations(location->getType()))
            local[location->getUniqueID()] = location;
    for (const OtherBackupLocation& record : records) {
        // Known locations need no rebuilding, and the removed one must not come back. With A, B
        // and C on the server, A and B here and C removed, the list becomes A, B and is sent.
        // Without a removal, C is added here instead.
        if (local.count(record.locID) || (removed && record.locID == *removed))
            continue;
        if (record.type == static_cast<int32_t>(BACKUP_LOCATION_CLOUD)) {
            // The cloud location cannot log in without the account's password, which the server
            // keeps; asked for while the user record has none.
            User* user = getUser();
            if (user && user->getWebStorePassword().empty()) {
                const std::string password = server->getWebStorePassword();
                if (password.empty())
                    LOG_WARNING("The central server names a cloud location but gives no password for it");
                else {
                    user->setWebStorePassword(password);
                    LOG_DEBUG(3, "Got the cloud storage's password from the central server");
                }
            }
            // Named again at every run: the one already here is the same location.
            if (BackupLocation* held = collection->getLocation(record.locID);
                held && held->getType() == BACKUP_LOCATION_CLOUD)
                continue;
        }
        std::unique_ptr<BackupLocation> location;
        try {
            // A record that cannot be read must not stop the others from being added, so both
            // kinds of exception end in a warning and the next record.
            location = locationFromSuperNodeRecord(record);
        } catch (Exception& e) {
            LOG_WARNING("Failed to add missing backup location: xml=" + record.xml +
                        " type=" + std::to_string(record.type) + " id=" + record.locID.toString() + ": " +
                        e.getMessage());
            continue;
        } catch (std::exception& e) {
            LOG_WARNING("Failed to add missing backup location: xml=" + record.xml + " type=" +
                        std::to_string(record.type) + " id=" + record.locID.toString() + ": " + e.what());
            continue;
        }
        try {
            // The unique_ptr keeps ownership until the call has succeeded. If it throws, the
            // location is still alive for the warning and is then freed; after success the
            // collection has it and the pointer is released.
            collection->addLocation(location.get(), false);
        } catch (InvalidArgException&) {
            LOG_WARNING("Couldn't add backup location " + location->getName() + " with ID " +
                        location->getUniqueID().toString() + " as another with that ID already exists");
            continue;
        }
        // Sent with the rest: a fresh installation must not replace the server's copy with less.
        local[record.locID] = location.release();
    }
    std::vector<OtherBackupLocation> list;
    // The map yields its entries in order of id and each id once, which is what sameOtherLocations
    // needs in the list.
    for (const auto& [id, location] : local) {
        OtherBackupLocation record;
        record.type = static_cast<int32_t>(location->getType());
        record.locID = id;
        record.xml = locationToXml(location);
        list.push_back(std::move(record));
    }
    // What the server holds already is not sent again: every list sent is a change of the account
    // that the server announces to its installations, this one too.
    if (!sameOtherLocations(list, records))
        server->setOtherBackupLocations(list);
}

// Throws when there is no outbox, because the change would otherwise be lost without a trace.
// Afterwards a mail pass is scheduled, which is what sends it.
void BackupManager::queueSuperNodeOperation(OfflineMessageType type, const UniqueID& id) {
    User* user = getUser();
    OfflineMessageCollectionBase* outbox = getOutbox();
    if (!user || !outbox)
        THROW_EXCEPTION(Exception("No outbox to queue the central-server change in"));
    OfflineMessage message;
    message.message = type;
    message.source = user->getUniqueID();
    message.destination = UniqueID(SUPERNODE_UNIQUE_ID);
    // Only the id is stored, with the message type telling what to do. Details such as the
    // permission are looked up when the change is sent. The dispatch expects this payload, this
    // source and this destination.
    message.data = bytes(toBytes(id));
    message.date = static_cast<uint64_t>(Platform::getCurrentTime().getTicks());
    outbox->add(message);
    scheduleSendReceiveMail();
}

void BackupManager::dispatchPendingSuperNodeMail() {
    dispatchPendingSuperNodeMail(services.superNode, this);
}

void BackupManager::dispatchPendingSuperNodeMail(SuperNode* server, ISuperNodeRemoveBL* remover) {
    // The flag stays set until the method returns, including by an exception. A second caller goes
    // away without waiting; changes it has queued stay in the outbox for a later pass.
    InProgressFlagScope scope;
    if (!scope.setByMe() || !server)
        return;
    User& user = server->getUser();
    OfflineMessageCollectionBase* outbox = user.getOfflineMessages();
    if (!outbox)
        outbox = getOutbox();
    if (!outbox)
        return;
    std::vector<OfflineMessage> queued;
    outbox->getForDestination(UniqueID(SUPERNODE_UNIQUE_ID), queued);
    for (const OfflineMessage& message : queued) {
        // These are the values queueSuperNodeOperation writes. The check is outside the try below,
        // so a mismatch ends the dispatch and leaves the message in the outbox.
        if (message.destination.toString() != SUPERNODE_UNIQUE_ID || message.source != user.getUniqueID() ||
            message.data.empty())
            assertionFailed();
        const UniqueID id = fromBytes<UniqueID>(message.data.str());
        try {
            switch (message.message) {
            case OM_SN_REMOVE_BUDDY:
                _removeBackupLocationFromSuperNode(server, remover, true, id, true);
                break;
            case OM_SN_REMOVE_OTHER_LOCATION:
                _removeBackupLocationFromSuperNode(server, remover, false, id, true);
                break;
            case OM_SN_SET_BUDDY_PERMISSION:
                _setBuddyPermissionOnSuperNode(server, id, true);
                break;
            default:
                LOG_WARNING("Unexpected message type in dispatchPendingSuperNodeMail " +
                            std::to_string(message.message));
                break;
            }
        } catch (NetworkException&) {
            // Leaves this change and those after it queued. If the second of three meets a network
            // failure, the first is already gone and the next pass starts with the second.
            throw;
        } catch (Exception& e) {
            // A change the server refuses would stop every later pass here: it goes, as stale
            // changes do.
            if (message.message == OM_SN_SET_BUDDY_PERMISSION)
                LOG_WARNING("Failed to set permission for " + id.toString() +
                            " as it doesn't exist on SN (while handling offline message)");
            else
                LOG_WARNING_EX("The central server refused a queued change; it is dropped", e);
        }
        // Comes after the change has been carried out, found stale or refused. A stop just before
        // it repeats the change at the next pass instead of losing it.
        outbox->remove(message);
    }
}

void BackupManager::dispatchBuddyMail() {
    User* user = getUser();
    OfflineMessageCollectionBase* outbox = getOutbox();
    if (!user || !outbox)
        return;
    std::vector<OfflineMessage> all;
    outbox->getAll(all);
    const UniqueID self = user->getUniqueID();
    std::vector<OfflineMessage> mail;
    // Server changes are left to dispatchPendingSuperNodeMail, which does more than forward them,
    // and messages to this user are incoming mail waiting to be handled. Neither may be sent from
    // here.
    for (const OfflineMessage& message : all)
        if (message.destination.isBuddyID() && message.destination.toString() != SUPERNODE_UNIQUE_ID &&
            message.destination != self)
            mail.push_back(message);
    if (mail.empty())
        return;
    try {
        // All in one call in the ordinary case. The messages leave the outbox only after it
        // succeeds, so a network failure keeps every one of them for the next pass.
        services.superNode->sendMessages(mail);
        outbox->removeAll(mail);
        return;
    } catch (NetworkException&) {
        throw;
    } catch (Exception& e) {
        LOG_WARNING_EX("The central server refused the buddy mail; sending it one by one", e);
    }
    // One refused message (a recipient that no longer exists) must not hold back the others, nor
    // the fetching after them.
    for (const OfflineMessage& message : mail) {
        try {
            services.superNode->sendMessages({message});
        } catch (NetworkException&) {
            throw;
        } catch (Exception& e) {
            LOG_WARNING_EX("The central server refused a message for " + message.destination.toString() +
                               "; it is dropped",
                           e);
        }
        // Removed one at a time, so that a network failure halfway does not send again those
        // already delivered.
        outbox->remove(message);
    }
}

// ----- permissions and the user's answers -----

bool BackupManager::syncPermissionsWithSuperNode() {
    User* user = getUser();
    // Covers a missing server as well, since getUser is null without one; superNode can be used
    // below without its own check.
    if (!user)
        return false;
    std::vector<UniqueID> pending, blocked, accepted;
    std::vector<std::string> pendingEmails, acceptedKeys;
    try {
        services.superNode->getMyPermissions(pending, pendingEmails, blocked, accepted, acceptedKeys);
    } catch (NetworkException&) {
        return false;
    }
    // The lists are parallel: entry i of one belongs to entry i of the other. Both pairs are
    // checked before anything is used, so a mismatch neither asks the user nor changes the stored
    // permissions.
    if (pending.size() != pendingEmails.size())
        assertionFailed();
    if (accepted.size() != acceptedKeys.size())
        THROW_EXCEPTION(Exception("Expected vector sizes to match"));
    // Pending buddies are only asked about. They get no entry in the permissions below until the
    // user has answered.
    for (size_t i = 0; i < pending.size(); ++i)
        if (services.userInterface)
            services.userInterface->queueAskAboutBuddyPermissions(pending[i], pendingEmails[i],
                                                                  &userChosePermissions);
    std::map<UniqueID, bool> permissions;
    std::map<UniqueID, std::string> keys;
    for (size_t i = 0; i < accepted.size(); ++i) {
        permissions[accepted[i]] = true;
        keys[accepted[i]] = acceptedKeys[i];
    }
    // Blocked wins over the same id accepted; its key stays.
    for (const UniqueID& id : blocked)
        permissions[id] = false;
    user->setPermissions(permissions);
    user->setPermittedBuddyKeys(keys);
    return true;
}

// Warns only when there is at least one location but fewer than the ideal number. With an ideal of
// 3, one or two locations give the warning, while none or three do not.
void BackupManager::checkForNotEnoughBuddiesError() {
    const uint32_t locations = collection->numberOfLocations();
    User* user = getUser();
    const uint32_t ideal = user ? static_cast<uint32_t>(user->getIdealBackupScore()) : getIdealBackupScore();
    if (locations > 0 && ideal > locations && services.userInterface)
        services.userInterface->notEnoughBuddiesForBackupCopiesWarning();
}

void BackupManager::UserChosePermissionsCallback::answer(const UniqueID& buddy, bool allow,
                                                         ActivityAndProgressCallback* progress) {
    User* user = manager->getUser();
    if (!user)
        return;
    try {
        // Progress is passed on only when blocking; allowing a buddy reports none.
        user->setBuddyPermission(buddy, allow, allow ? nullptr : progress);
    } catch (InvalidArgException& e) {
        LOG_WARNING_EX("Caught error while allowing/blocking buddy " + buddy.toString(), e);
    }
}

void BackupManager::BuddyDeadCallback::answer(const UniqueID& buddy, bool giveUp,
                                              ActivityAndProgressCallback* progress) {
    if (!giveUp)
        return;
    try {
        // The location goes before the permission. Both are in one try block, so if the deletion
        // throws InvalidArgException, the buddy is not blocked either.
        manager->collection->deleteBackupLocation(buddy, progress);
        if (User* user = manager->getUser())
            user->setBuddyPermission(buddy, false, progress);
    } catch (InvalidArgException& e) {
        LOG_WARNING_EX("Caught error while blocking buddy " + buddy.toString(), e);
    }
}

void BackupManager::BuddyEmailInviteCompleteCallback::answer(const UniqueID& buddy, bool add,
                                                             ActivityAndProgressCallback*) {
    if (!add || !manager->services.superNode)
        return;
    SuperNodeBuddyDetails details;
    // The server is asked again when the answer arrives, because the buddy may have gone since the
    // invite was completed. The call also fills in the details from which the buddy is made.
    if (!manager->services.superNode->doesBackupAppExist(buddy.toString(), details)) {
        LOG_WARNING("Couldn't add buddy as it doesn't exist");
        return;
    }
    if (!manager->services.newBuddyFromDetails) {
        LOG_WARNING("Couldn't add buddy " + buddy.toString() + ": this installation cannot make buddies");
        return;
    }
    // The new object belongs to this method and is destroyed when it returns; the collection is
    // given a reference to it, not the ownership.
    std::unique_ptr<NewBackupBuddy> newBuddy = manager->services.newBuddyFromDetails(details);
    manager->collection->_addBackupBuddy(*newBuddy, false);
}

// ----- small schedules -----

void BackupManager::makeProxyConnectStatusReportDue() {
    // The work is picked by its name, so this string must match the name the worker is known by.
    expireWork("ProxyHostSettingWorker");
}

} // namespace Velmora
