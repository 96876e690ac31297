/*
 * Holds a queue of messages for the user and a table of running activities, each under its own
 * mutex, so that working threads can report while another thread reads. Once install has run, the
 * core's messages and activities arrive here. Messages go in through addUIMessage and come out in
 * userInterfaceWorkOnce, which passes them one by one to the handlers. Activities stay in the
 * table until they are removed or their time without a report runs out.
 */
#include "backup/UserInterface.h"

#include "platform/Logging.h"
#include "platform/Settings.h"
#include "supernode/BandwidthMeasure.h"

#include <algorithm>

namespace Velmora {

// Starts null; install and uninstall leave this pointer alone.
UserInterface* userInterface = nullptr;

UserInterface::~UserInterface() {
    uninstall();
}

void UserInterface::install() {
    setUIMessageQueue(this);
    setUIActivities(this);
    setLargeFileQuestion(this);
}

// Each pointer is cleared only while it still names this object, so a successor installed in the
// meantime stays in place.
void UserInterface::uninstall() {
    if (getUIMessageQueue() == this)
        setUIMessageQueue(nullptr);
    if (getUIActivities() == this)
        setUIActivities(nullptr);
    if (getLargeFileQuestion() == this)
        setLargeFileQuestion(nullptr);
}

// Two tests keep repeats out: the back-off since an equal message was last accepted, and an equal
// message still waiting. With a back-off of 60000, a repeat after 10 seconds is dropped and one
// after 61 seconds is accepted. With 0 the time is neither checked nor recorded, and only the
// waiting queue is searched.
void UserInterface::addUIMessage(const UIMessage& message, uint64_t backOffMs) {
    FunctionMutexLock lock(messageMutex);
    if (backOffMs != 0) {
        auto shown = lastShown.find(message);
        if (shown != lastShown.end() && !shown->second.isOutOfDateMs(backOffMs))
            return;
    }
    if (std::find(queue.begin(), queue.end(), message) == queue.end())
        queue.push_back(message);
    // The time is renewed even when an equal message was already waiting. A repeat dropped by the
    // back-off returns earlier and so does not prolong it.
    if (backOffMs != 0)
        lastShown[message] = Platform::getCurrentTime();
}

namespace {
// IDs travel as text and are turned back into a UniqueID when the message is handled. The callback
// is kept as a plain pointer, so it must live until then.
UIMessage messageOf(int32_t type, std::string text = std::string(), std::string secondText = std::string(),
                    BuddyBooleanCallBack* callback = nullptr) {
    UIMessage message;
    message.type = type;
    message.text = std::move(text);
    message.secondText = std::move(secondText);
    message.callback = callback;
    return message;
}
} // namespace

void UserInterface::queueRunningOutOfAllowance() {
    addUIMessage(messageOf(UI_RUNNING_OUT_OF_ALLOWANCE),
                 static_cast<uint64_t>(GLOBAL_SPACE_ALLOWANCE_WARNING_BACKOFF_MS));
}

void UserInterface::queueMessage(const std::string& text) {
    addUIMessage(messageOf(UI_MESSAGE, text), 0);
}

void UserInterface::queueAskAboutBuddyPermissions(const UniqueID& buddy, const std::string& email,
                                                  BuddyBooleanCallBack* callback) {
    addUIMessage(messageOf(UI_ASK_BUDDY_PERMISSIONS, buddy.toString(), email, callback), 0);
}

void UserInterface::queueBuddyMayBeDead(const UniqueID& buddy, BuddyBooleanCallBack* callback) {
    addUIMessage(messageOf(UI_BUDDY_MAY_BE_DEAD, buddy.toString(), std::string(), callback), 0);
}

void UserInterface::queueRunningOutOfWebStoreAllowance() {
    addUIMessage(messageOf(UI_RUNNING_OUT_OF_WEBSTORE_ALLOWANCE),
                 static_cast<uint64_t>(WEBSTORE_ALLOWANCE_WARNING_BACKOFF_MS));
}

void UserInterface::queuePendingEmailInviteComplete(const UniqueID& buddy, const std::string& email,
                                                    BuddyBooleanCallBack* callback) {
    addUIMessage(messageOf(UI_PENDING_EMAIL_INVITE_COMPLETE, buddy.toString(), email, callback), 0);
}

void UserInterface::queueFileSystemSyncStarted(const UniqueID& location) {
    addUIMessage(messageOf(UI_FILE_SYSTEM_SYNC_STARTED, location.toString()), 0);
}

void UserInterface::queueFileSystemSyncFinished(const UniqueID& location) {
    addUIMessage(messageOf(UI_FILE_SYSTEM_SYNC_FINISHED, location.toString()), 0);
}

void UserInterface::queueRunningOutOfHDSpaceWarning(const FilePath& drive) {
    addUIMessage(messageOf(UI_RUNNING_OUT_OF_HD_SPACE, drive.toUTF8()),
                 static_cast<uint64_t>(NO_HD_SPACE_ALLOWANCE_WARNING_BACKOFF_MS));
}

// Copies the first message but leaves it in the queue, so an equal one that arrives while it is
// being handled is not queued again. The lock ends with the call, which lets handlers queue
// messages themselves.
bool UserInterface::getNextUIMessage(UIMessage& out) {
    FunctionMutexLock lock(messageMutex);
    if (queue.empty())
        return false;
    out = queue.front();
    return true;
}

// New messages join at the back, so with one thread working the queue the front is still the
// message just handled.
void UserInterface::removeFirstUIMessage() {
    FunctionMutexLock lock(messageMutex);
    if (!queue.empty())
        queue.pop_front();
}

size_t UserInterface::getQueuedMessageCount() {
    FunctionMutexLock lock(messageMutex);
    return queue.size();
}

// Runs until the queue is empty, including messages added while a handler runs. A handler that
// throws leaves its message in front, to be handled again by the next call.
void UserInterface::userInterfaceWorkOnce() {
    UIMessage message;
    while (getNextUIMessage(message)) {
        switch (message.type) {
        case UI_RUNNING_OUT_OF_ALLOWANCE:
            runningOutOfAllowanceHandler();
            break;
        case UI_RUNNING_OUT_OF_WEBSTORE_ALLOWANCE:
            runningOutOfWebStoreAllowanceHandler();
            break;
        case UI_MESSAGE:
            messageHandler(message.text);
            break;
        case UI_ASK_BUDDY_PERMISSIONS:
            // With this setting on, the request is granted without asking the user.
            if (ACCEPT_ALL_INCOMING_PERMISSIONS) {
                if (message.callback)
                    message.callback->answer(UniqueID(message.text), true, nullptr);
            } else {
                askAboutBuddyPermissionsHandler(UniqueID(message.text), message.secondText, message.callback);
            }
            break;
        case UI_BUDDY_MAY_BE_DEAD:
            buddyMayBeDeadHandler(UniqueID(message.text), message.callback);
            break;
        case UI_PENDING_EMAIL_INVITE_COMPLETE:
            pendingEmailInviteCompleteHandler(UniqueID(message.text), message.secondText, message.callback);
            break;
        case UI_FILE_SYSTEM_SYNC_STARTED:
            fileSystemSyncStartedHandler(UniqueID(message.text));
            break;
        case UI_FILE_SYSTEM_SYNC_FINISHED:
            fileSystemSyncFinishedHandler(UniqueID(message.text));
            break;
        case UI_RUNNING_OUT_OF_HD_SPACE:
            LOG_WARNING("Reporting not enough space on HDD " + message.text);
            runningOutOfHDSpaceWarningHandler(FilePath(message.text));
            break;
        // An unknown type is still removed below; left in front, it would keep the loop from
        // ending.
        default:
            break;
        }
        removeFirstUIMessage();
    }
}

// Creates the entry or overwrites it whole. The report time is renewed with each call, so lapseMs
// counts from the latest report.
void UserInterface::setActivityProgress(const ActivityID& id, const ActivityProgress& progress,
                                        uint64_t lapseMs) {
    FunctionMutexLock lock(activitiesMutex);
    Activity& entry = activities[id];
    entry.id = id;
    entry.progressUnknown = false;
    entry.progress = progress;
    entry.lastReport = Platform::getCurrentTime();
    entry.lapseMs = lapseMs;
}

void UserInterface::setActivityProgressUnknown(const ActivityID& id, uint64_t lapseMs) {
    FunctionMutexLock lock(activitiesMutex);
    Activity& entry = activities[id];
    entry.id = id;
    entry.progressUnknown = true;
    // The old counts are cleared so that no stale figures remain beside the unknown flag.
    entry.progress = ActivityProgress();
    entry.lastReport = Platform::getCurrentTime();
    entry.lapseMs = lapseMs;
}

void UserInterface::removeActivity(const ActivityID& id) {
    FunctionMutexLock lock(activitiesMutex);
    activities.erase(id);
}

// Returns copies, which stay usable after the lock is released; a null filter selects all types.
std::vector<Activity> UserInterface::getActivityInProgressHelper(const ActivityType* filter) {
    FunctionMutexLock lock(activitiesMutex);
    std::vector<Activity> out;
    for (auto entry = activities.begin(); entry != activities.end();) {
        const Activity& activity = entry->second;
        // Lapsed entries are erased during the listing, whatever their type. With lapseMs 5000, an
        // entry last reported 6000 ms ago goes; with 0 it stays until removeActivity.
        if (activity.lapseMs != 0 && activity.lastReport.isOutOfDateMs(activity.lapseMs)) {
            // erase returns the following entry, so this branch must not advance again.
            entry = activities.erase(entry);
            continue;
        }
        if (!filter || activity.id.type == *filter)
            out.push_back(activity);
        ++entry;
    }
    return out;
}

// The order matters to the sums below: slots 0 and 1 are download, 2 and 3 upload. The meters are
// borrowed and must outlive their use here.
void UserInterface::setMeters(BandwidthMeasure* localDownload, BandwidthMeasure* internetDownload,
                              BandwidthMeasure* localUpload, BandwidthMeasure* internetUpload) {
    meters[0] = localDownload;
    meters[1] = internetDownload;
    meters[2] = localUpload;
    meters[3] = internetUpload;
}

// A missing meter counts as 0, so 300 from the local one and no internet meter give 300.
uint64_t UserInterface::getDownloadBytesPerSecond() {
    return (meters[0] ? meters[0]->getBytesPerSecond() : 0) +
           (meters[1] ? meters[1]->getBytesPerSecond() : 0);
}

uint64_t UserInterface::getUploadBytesPerSecond() {
    return (meters[2] ? meters[2]->getBytesPerSecond() : 0) +
           (meters[3] ? meters[3]->getBytesPerSecond() : 0);
}

void UserInterface::startWork(WorkManager* manager) {
    // Set before the hand-over, so the manager takes this object as one it does not own.
    params.setOwnedByManager(false);
    manager->addRecurringWork(this, WORK_PERIOD_MS, std::string(WORK_GROUP), WorkManager::RUN_AFTER_PERIOD);
}

} // namespace Velmora
