#pragma once
// The progress sink of long operations that also tells the user interface what the program is
// doing now (the busy display's line).

#include "backup/ProgressCallback.h"

#include <cstdint>
#include <string>

namespace Velmora {

enum class ActivityType : int32_t {
    NONE = 0,
    BACKING_UP_FILES = 1,
    BACKING_UP_FILES_TO = 2, // + the location's name
    PREPARING_FILES_FOR_BACKUP = 4,
    DOWNLOADING_FILES = 5,
    CHECKING_FILES_FOR_CHANGES = 9,
    // "Downloading file list from " + the item
    DOWNLOADING_FILE_LIST = 6,
    // "Rebuilding file list (step 1 of 2)", then "(step 2 of 2)"
    REBUILDING_FILE_LIST_STEP_1 = 7,
    REBUILDING_FILE_LIST_STEP_2 = 8,
    DELETING_FILES = 12,
    DELETING_FILES_FROM = 13, // + the location's name
    LOADING_DATA = 15,
    CHECKING_DATA_CONSISTENCY = 16,
    CONNECTING_TO_CENTRAL_SERVER = 17,
    WAITING_FOR_WORK_TO_FINISH = 22,
    WAITING_FOR_LOCATION = 24,
    RESTORING_FILES = 25,
    BUILDING_BACKUP_LIST = 29, // + the location's name
    BUILDING_SYNC_LIST = 30,   // + the location's name
};

class ActivityAndProgressCallback : public ProgressCallback {
public:
    virtual void activity(ActivityType type) = 0;
    // The activity with its item (a location's name, say); a sink that shows no items takes the
    // activity alone.
    virtual void activityWithItem(ActivityType type, const std::string& item) {
        (void)item;
        activity(type);
    }
};

} // namespace Velmora
