#pragma once
// The progress of the core's own background activities as the user interface shows them: a list of
// current activities keyed by their type and item text, each with its last report and a lapse time
// after which an entry that is not reported again drops off the list by itself. The user interface
// implements UIActivities and installs it at start-up; without one, reports go nowhere.
//
// UIProgressCallback is the reporter that background work holds for one activity: each report
// replaces the activity's entry, and the entry goes when the activity ends or the reporter is
// destroyed. AutoCancelProgressCallback lets its owner cancel the operation that reports to it.

#include "supernode/ActivityAndProgressCallback.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Velmora {

struct ActivityID {
    ActivityType type = ActivityType::NONE;
    std::string item;
    bool operator==(const ActivityID& other) const = default;
    bool operator<(const ActivityID& other) const {
        return type != other.type ? type < other.type : item < other.item;
    }
};

class UIActivities {
public:
    virtual ~UIActivities() = default;
    // Replaces the entry of id with this report; lapseMs 0: the entry never lapses.
    virtual void setActivityProgress(const ActivityID& id, const ActivityProgress& progress,
                                     uint64_t lapseMs) = 0;
    // The same without a figure: work goes on.
    virtual void setActivityProgressUnknown(const ActivityID& id, uint64_t lapseMs) = 0;
    virtual void removeActivity(const ActivityID& id) = 0;
};

// Null uninstalls it. The object must outlive its use.
void setUIActivities(UIActivities* activities);
UIActivities* getUIActivities();

// Used by one operation at a time, from any thread; its reports may come from several threads.
class UIProgressCallback : public ActivityAndProgressCallback {
public:
    // announceNow: the activity is listed at once, its progress unknown, before the first report.
    UIProgressCallback(ActivityType type, bool announceNow, std::string item, uint64_t lapseMs = 0);
    // No particular kind, empty item, nothing announced.
    explicit UIProgressCallback(uint64_t lapseMs);
    ~UIProgressCallback() override;
    UIProgressCallback(const UIProgressCallback&) = delete;
    UIProgressCallback& operator=(const UIProgressCallback&) = delete;

    void progress(const ActivityProgress& progress) override;
    void progressUnknown() override;
    // Another type (or item) ends the current activity first; either way the activity is reported
    // again, without a figure when the last report had none, else at 0 of 1.
    void activity(ActivityType type) override;
    void activityWithItem(ActivityType type, const std::string& item) override;
    // Takes the activity off the list.
    void endActivity();

    ActivityType getType() const { return id.type; }
    const std::string& getItem() const { return id.item; }
    bool isAnnounced() const { return announced.load(); }

private:
    ActivityID id;
    // Reports of a transfer come from several threads; the id changes only by `activity`.
    std::atomic<bool> announced{false};
    uint64_t lapseMs;
};

// Does nothing until cancelled; from then on every report throws ThreadInterruptedException.
class AutoCancelProgressCallback : public ProgressCallback {
public:
    void progress(const ActivityProgress&) override { throwIfCancelled(); }
    void progressUnknown() override { throwIfCancelled(); }
    void cancel() { cancelled.store(true); }
    bool isCancelled() const { return cancelled.load(); }

private:
    void throwIfCancelled();
    std::atomic<bool> cancelled{false};
};

} // namespace Velmora
