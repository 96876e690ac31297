/*
 * Passes each activity report on to the one installed UIActivities, held in an atomic pointer that
 * is read afresh for every call, so installing or removing it affects reporters already running. A
 * reporter keeps just its current id and whether its last report lacked a figure; the list itself
 * is the receiver's.
 */
#include "watch/UIProgressCallback.h"

#include "platform/Exceptions.h"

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

UIProgressCallback::UIProgressCallback(ActivityType type, bool announceNow, std::string item,
                                       uint64_t lapseMs)
    : id{type, std::move(item)}, lapseMs(lapseMs) {
    // With nothing installed the flag stays false, so a later `activity` call reports 0 of 1.
    if (announceNow && installedActivities.load())
        progressUnknown();
}

UIProgressCallback::UIProgressCallback(uint64_t lapseMs) : lapseMs(lapseMs) {}

UIProgressCallback::~UIProgressCallback() {
    endActivity();
}

void UIProgressCallback::progress(const ActivityProgress& report) {
    // Loaded once, so the null test and the call use the same pointer.
    if (UIActivities* activities = installedActivities.load())
        activities->setActivityProgress(id, report, lapseMs);
    announced = false;
}

void UIProgressCallback::progressUnknown() {
    if (UIActivities* activities = installedActivities.load())
        activities->setActivityProgressUnknown(id, lapseMs);
    announced = true;
}

void UIProgressCallback::activity(ActivityType type) {
    activityWithItem(type, std::string());
}

void UIProgressCallback::activityWithItem(ActivityType type, const std::string& item) {
    if (type != id.type || item != id.item) {
        // Must precede the new id, since removal goes by the current one.
        endActivity();
        id = ActivityID{type, item};
    }
    // After a report of 3 of 10, the same type and item restart at 0 of 1.
    if (announced)
        progressUnknown();
    else
        progress(ActivityProgress::of(0, 1));
}

void UIProgressCallback::endActivity() {
    if (UIActivities* activities = installedActivities.load())
        activities->removeActivity(id);
}

void AutoCancelProgressCallback::throwIfCancelled() {
    if (cancelled.load())
        THROW_EXCEPTION(ThreadInterruptedException());
}

} // namespace Velmora
