/*
 * Reports one activity to whichever activity list is installed, looking the list up again for each
 * call. The announced flag pairs the calls: a start is sent only while it is false, an end only
 * while it is true.
 */
#include "backup/UIProgressCallback.h"

#include <atomic>
#include <utility>

namespace Velmora {

namespace {
std::atomic<UIActivities*> installedActivities{nullptr};
}

void setUIActivities(UIActivities* activities) {
    installedActivities.store(activities);
}

UIActivities* getUIActivities() {
    return installedActivities.load();
}

UIProgressCallback::UIProgressCallback(ActivityType type, bool announceNow, std::string item, int64_t value)
    : type(type), item(std::move(item)), value(value) {
    if (announceNow)
        announce();
}

UIProgressCallback::~UIProgressCallback() {
    endActivity();
}

void UIProgressCallback::announce() {
    if (announced)
        return;
    // Without a list the flag stays false, so a list installed later still gets the start before
    // its first report.
    if (UIActivities* activities = installedActivities.load()) {
        activities->activityStarted(type, item, value);
        announced = true;
    }
}

void UIProgressCallback::progress(const ActivityProgress& report) {
    announce();
    if (UIActivities* activities = installedActivities.load())
        activities->activityProgress(type, report, false);
}

void UIProgressCallback::progressUnknown() {
    announce();
    if (UIActivities* activities = installedActivities.load())
        activities->activityProgress(type, ActivityProgress(), true);
}

void UIProgressCallback::activity(ActivityType newType) {
    if (newType == type)
        return;
    // endActivity clears the flag and reports the old type, so the flag is saved first and the
    // type changed afterwards. An activity not yet announced stays silent until its next report.
    const bool wasAnnounced = announced;
    endActivity();
    type = newType;
    if (wasAnnounced)
        announce();
}

void UIProgressCallback::endActivity() {
    if (!announced)
        return;
    announced = false;
    if (UIActivities* activities = installedActivities.load())
        activities->activityEnded(type);
}

} // namespace Velmora
