#pragma once
// The progress sink of long operations that also tells the user interface what the program is
// doing now (the busy display's line).

#include "streams/ProgressCallback.h"

#include <cstdint>
#include <string>

namespace Velmora {

enum class ActivityType : int32_t {
    NONE = 0,
    BACKING_UP_FILES = 1,
    BACKING_UP_FILES_TO = 2, // + the location's name
    COMPRESSING_FILES = 3,
    PREPARING_FILES_FOR_BACKUP = 4,
    DOWNLOADING_FILES = 5,
    // "Downloading file list from " + the item
    DOWNLOADING_FILE_LIST = 6,
    // "Rebuilding file list (step 1 of 2)", then "(step 2 of 2)"
    REBUILDING_FILE_LIST_STEP_1 = 7,
    REBUILDING_FILE_LIST_STEP_2 = 8,
    CHECKING_FILES_FOR_CHANGES = 9,
    REFRESHING_BACKUP_INDEX = 10,
    SYNCHRONISING_WITH = 11, // + the location's name
    DELETING_FILES = 12,
    DELETING_FILES_FROM = 13,                    // + the location's name
    DELETING_FILES_FROM_BY_OFFLINE_MESSAGE = 14, // + the location's name
    LOADING_DATA = 15,
    CHECKING_DATA_CONSISTENCY = 16,
    CONNECTING_TO_CENTRAL_SERVER = 17,
    DISPATCHING_CENTRAL_SERVER_MESSAGES = 18,
    HANDLING_OFFLINE_MESSAGES = 19,
    UPDATING_BUDDY_DETAILS = 20,
    UPDATING_BACKUP_QUEUE = 21,
    WAITING_FOR_WORK_TO_FINISH = 22,
    CLEANING_BACKUP_HISTORY = 23,
    WAITING_FOR_LOCATION = 24,
    RESTORING_FILES = 25,
    RESTORING_FILES_TO_FOLDER = 26, // + the folder
    PREPARING_FOR_RESTORATION = 27,
    WORKING = 28,
    BUILDING_BACKUP_LIST = 29, // + the location's name
    BUILDING_SYNC_LIST = 30,   // + the location's name
    PREPARING_FOR_EXPORT = 31,
    CHECKING_FILES_FOR_EXPORT = 32,
    PREPARING_FILES_FOR_EXPORT = 33,
    EXPORTING_BACKUPS = 34,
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
