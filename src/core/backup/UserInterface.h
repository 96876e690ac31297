#pragma once
// UserInterface: the one object through which the core reaches the user. The core calls its
// virtual operations on the caller's thread, or queues a UIMessage that the object's own recurring
// work (every 1000 ms in the group "SY") delivers to the matching handler on a work thread. The
// front end derives from it and implements the operations; the defaults here do nothing and
// answer no, so the core runs without a front end.
//
// It also keeps the list of current activities that the busy displays read (UIProgressCallback
// reports into it), answers the large-file question, and reads the transfer rates of the four
// bandwidth meters.
//
// Locks: activitiesMutex guards the activities, messageMutex the queue and the back-off record;
// no operation holds both, and handlers run with neither held. Queued messages and activities
// live in memory only.

#include "archive/UIMessages.h"
#include "platform/Mutex.h"
#include "platform/TimeStamp.h"
#include "runtime/WorkManager.h"
#include "watch/LargeFileQuestion.h"
#include "watch/UIProgressCallback.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace Velmora {

class BandwidthMeasure;

// One entry of the list of current activities.
struct Activity {
    ActivityID id;
    bool progressUnknown = false;
    ActivityProgress progress = ActivityProgress::of(0, 1);
    TimeStamp lastReport;
    uint64_t lapseMs = 0; // 0: never lapses
};

// Which server could not bind its port, as the user interface is told.
enum BindFailureType : int32_t { BIND_RDHP_CLIENT = 0, BIND_RDHP_SERVER = 1, BIND_TCP_SERVER = 2 };

class UserInterface : public Work, public UIMessageQueue, public UIActivities, public LargeFileQuestion {
public:
    static constexpr int64_t WORK_PERIOD_MS = 1000;
    static constexpr const char* WORK_GROUP = "SY";

    UserInterface() = default;
    // Uninstalls itself when it is the installed one.
    ~UserInterface() override;

    // Becomes the message queue, the activity list and the large-file question that the rest of
    // the core reaches through their installers; once, at start-up.
    void install();
    void uninstall();

    // Delivers the queued messages.
    void doWork() override { userInterfaceWorkOnce(); }

    // ----- operations the front end implements -----
    virtual bool setupUserForFirstTime() { return false; }
    virtual void runningOutOfAllowanceHandler() {}
    virtual void missingOverrideDir(const FilePath&) {}
    virtual void runningOutOfWebStoreAllowanceHandler() {}
    virtual void runningOutOfHDSpaceWarningHandler(const FilePath&) {}
    virtual void messageHandler(const std::string&) {}
    // The front end answers through callback->answer.
    virtual void askAboutBuddyPermissionsHandler(const UniqueID&, const std::string&, BuddyBooleanCallBack*) {
    }
    virtual void notEnoughBuddiesForBackupCopiesWarning() {}
    virtual void showErrorMessageAndQuit(const std::string&, int, const std::string&) {}
    virtual void buddyMayBeDeadHandler(const UniqueID&, BuddyBooleanCallBack*) {}
    virtual void pendingEmailInviteCompleteHandler(const UniqueID&, const std::string&,
                                                   BuddyBooleanCallBack*) {}
    virtual void fileSystemSyncStartedHandler(const UniqueID&) {}
    virtual void fileSystemSyncFinishedHandler(const UniqueID&) {}
    virtual void userFileCorrupted() {}
    virtual void dataFileCorrupted() {}
    virtual bool askAboutUninstall() { return false; }
    virtual bool askAboutUninstallNoConnection() { return false; }
    // True: back the file up. Without a front end every file is backed up.
    bool askWhatToDoAboutLargeFile(const FilePath&, uint64_t) override { return true; }
    // A server's port is taken. True: the user has changed the ports meanwhile, and the server is
    // made again on the new ones; false: the program goes on without that server (or the front end
    // ends it).
    virtual bool bindingError(int, BindFailureType) { return false; }
    virtual void blockedAccountWarning() {}
    virtual void needLatestVersionMessage() {}
    virtual void shellDeleteBackups(const std::vector<FilePath>&) {}
    virtual void shellAddBackups(const std::vector<FilePath>&) {}
    virtual void shellRollbackBackups(const std::vector<FilePath>&) {}

    // ----- the message queue -----
    // backOffMs 0: no back-off. With one, a message equal to one queued within the back-off is
    // dropped (the time is not renewed); an equal message still waiting is never queued twice.
    void addUIMessage(const UIMessage& message, uint64_t backOffMs) override;
    void queueRunningOutOfAllowance();
    void queueMessage(const std::string& text);
    void queueAskAboutBuddyPermissions(const UniqueID& buddy, const std::string& email,
                                       BuddyBooleanCallBack* callback);
    void queueBuddyMayBeDead(const UniqueID& buddy, BuddyBooleanCallBack* callback);
    void queueRunningOutOfWebStoreAllowance();
    void queuePendingEmailInviteComplete(const UniqueID& buddy, const std::string& email,
                                         BuddyBooleanCallBack* callback);
    void queueFileSystemSyncStarted(const UniqueID& location);
    void queueFileSystemSyncFinished(const UniqueID& location);
    void queueRunningOutOfHDSpaceWarning(const FilePath& drive);

    bool getNextUIMessage(UIMessage& out);
    void removeFirstUIMessage();
    // Delivers every queued message in order; a message leaves the queue only once its handler
    // returned, so a throwing handler leaves it first for the next run.
    void userInterfaceWorkOnce();
    size_t getQueuedMessageCount();

    // ----- current activities -----
    void setActivityProgress(const ActivityID& id, const ActivityProgress& progress,
                             uint64_t lapseMs) override;
    void setActivityProgressUnknown(const ActivityID& id, uint64_t lapseMs) override;
    void removeActivity(const ActivityID& id) override;
    // The activities in (type, item) order, filtered by type when filter is given; lapsed entries
    // are dropped from the list whatever the filter.
    std::vector<Activity> getActivityInProgressHelper(const ActivityType* filter);
    std::vector<Activity> getActivityInProgress() { return getActivityInProgressHelper(nullptr); }
    bool isActivityInProgress(ActivityType type) { return !getActivityInProgressHelper(&type).empty(); }

    // ----- transfer rates -----
    // The meters (not owned, any may be null) whose rates the getters add up.
    void setMeters(BandwidthMeasure* localDownload, BandwidthMeasure* internetDownload,
                   BandwidthMeasure* localUpload, BandwidthMeasure* internetUpload);
    uint64_t getDownloadBytesPerSecond();
    uint64_t getUploadBytesPerSecond();

    // Registers the object as recurring work with the manager (once start-up has finished). The
    // manager does not own it; the caller stops it before destroying the object.
    void startWork(WorkManager* manager);

private:
    Mutex activitiesMutex;
    std::map<ActivityID, Activity> activities;
    std::map<UIMessage, TimeStamp> lastShown;
    std::list<UIMessage> queue;
    Mutex messageMutex;
    BandwidthMeasure* meters[4] = {nullptr, nullptr, nullptr, nullptr};
};

// The process's user interface, set by the root object when it is made; code that was handed no
// user interface of its own falls back to it.
extern UserInterface* userInterface;

} // namespace Velmora
