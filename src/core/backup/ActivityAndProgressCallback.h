#pragma once
// The progress sink of long operations that also tells the user interface what the program is
// doing now (the busy display's line).

#include "backup/ProgressCallback.h"

#include <cstdint>

namespace Velmora {

enum class ActivityType : int32_t {
    NONE = 0,
    DELETING_FILES = 12,
    LOADING_DATA = 15,
    CHECKING_DATA_CONSISTENCY = 16,
    WAITING_FOR_WORK_TO_FINISH = 22,
};

class ActivityAndProgressCallback : public ProgressCallback {
public:
    virtual void activity(ActivityType type) = 0;
};

} // namespace Velmora
