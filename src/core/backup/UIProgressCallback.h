#pragma once
// The progress of the core's own background activities as the user interface shows them: a list of
// current activities, each with its type, an item text and, while it runs, its counts. The user
// interface implements UIActivities and installs it at start-up; without one, reports go nowhere.
//
// UIProgressCallback is the reporter that background work holds for one activity: it announces
// the activity (at once, or with its first report), passes the reports on and takes the activity
// off the list again when it ends or is destroyed.

#include "backup/ActivityAndProgressCallback.h"

#include <cstdint>
#include <string>

namespace Velmora {

class UIActivities {
public:
    virtual ~UIActivities() = default;
    virtual void activityStarted(ActivityType type, const std::string& item, int64_t value) = 0;
    // unknown: work goes on without a figure (the counts of `progress` are then meaningless).
    virtual void activityProgress(ActivityType type, const ActivityProgress& progress, bool unknown) = 0;
    virtual void activityEnded(ActivityType type) = 0;
};

// Null uninstalls it. The object must outlive its use.
void setUIActivities(UIActivities* activities);
UIActivities* getUIActivities();

// Used by one thread at a time.
class UIProgressCallback : public ActivityAndProgressCallback {
public:
    UIProgressCallback(ActivityType type, bool announceNow, std::string item, int64_t value = 0);
    ~UIProgressCallback() override;
    UIProgressCallback(const UIProgressCallback&) = delete;
    UIProgressCallback& operator=(const UIProgressCallback&) = delete;

    // Each report announces the activity first when it is not on the list (again, after an end).
    void progress(const ActivityProgress& progress) override;
    void progressUnknown() override;
    // Ends the current activity and goes on as one of the new type.
    void activity(ActivityType type) override;
    // Takes the activity off the list; nothing when it is not on it.
    void endActivity();

    ActivityType getType() const { return type; }
    bool isAnnounced() const { return announced; }

private:
    void announce();

    ActivityType type;
    std::string item;
    int64_t value;
    bool announced = false;
};

} // namespace Velmora
