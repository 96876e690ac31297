#pragma once
// ActivityScope: reports "no activity" on the callback when a long operation ends, however it
// ends. The callback may be null.

#include "supernode/ActivityAndProgressCallback.h"

namespace Velmora {

class ActivityScope {
public:
    explicit ActivityScope(ActivityAndProgressCallback* progress) : progress(progress) {}
    ~ActivityScope() {
        if (!progress)
            return;
        try {
            progress->activity(ActivityType::NONE);
        } catch (...) {
            // An interrupted sink has nothing more to show.
        }
    }
    ActivityScope(const ActivityScope&) = delete;
    ActivityScope& operator=(const ActivityScope&) = delete;

private:
    ActivityAndProgressCallback* progress;
};

} // namespace Velmora
