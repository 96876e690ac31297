#pragma once
// What the core's services need of the user interface's message queue: a message of a type with
// its texts (and, for a question, the callback that receives the user's answer), queued for the
// front end, and dropped when an equal one was queued within its back-off. The user interface
// implements it and installs itself at start-up; without one, messages are only logged.

#include "platform/FilePath.h"
#include "runtime/UniqueID.h"

#include <cstdint>
#include <string>
#include <tuple>

namespace Velmora {

class ActivityAndProgressCallback;

// Receives the user's yes or no to a question about a buddy; progress may be null.
class BuddyBooleanCallBack {
public:
    virtual ~BuddyBooleanCallBack() = default;
    virtual void answer(const UniqueID& buddy, bool yes, ActivityAndProgressCallback* progress) = 0;
};

enum UIMessageType : int32_t {
    UI_RUNNING_OUT_OF_ALLOWANCE = 0,
    UI_MESSAGE = 1,
    UI_ASK_BUDDY_PERMISSIONS = 2,
    UI_BUDDY_MAY_BE_DEAD = 3,
    UI_RUNNING_OUT_OF_WEBSTORE_ALLOWANCE = 4,
    UI_PENDING_EMAIL_INVITE_COMPLETE = 5,
    UI_FILE_SYSTEM_SYNC_STARTED = 6,
    UI_FILE_SYSTEM_SYNC_FINISHED = 7,
    UI_RUNNING_OUT_OF_HD_SPACE = 8,
};

// Equal, and ordered, by type, number, text and second text; the callback is not compared.
struct UIMessage {
    int32_t type = 0;
    std::string text;
    std::string secondText;
    uint32_t number = 0;
    BuddyBooleanCallBack* callback = nullptr; // not owned

    bool operator==(const UIMessage& other) const {
        return type == other.type && number == other.number && text == other.text &&
               secondText == other.secondText;
    }
    bool operator<(const UIMessage& other) const {
        return std::tie(type, number, text, secondText) <
               std::tie(other.type, other.number, other.text, other.secondText);
    }
};

// The running-out-of-disk-space warning; its text is the drive's path.
inline constexpr int32_t UI_MESSAGE_RUNNING_OUT_OF_HD_SPACE = UI_RUNNING_OUT_OF_HD_SPACE;

class UIMessageQueue {
public:
    virtual ~UIMessageQueue() = default;
    // backOffMs 0: always queued.
    virtual void addUIMessage(const UIMessage& message, uint64_t backOffMs) = 0;
};

// Null uninstalls it. The object must outlive its use.
void setUIMessageQueue(UIMessageQueue* queue);
UIMessageQueue* getUIMessageQueue();

// Queues message 8 with the drive's path and the back-off NO_HD_SPACE_ALLOWANCE_WARNING_BACKOFF_MS.
void queueRunningOutOfHDSpaceWarning(const FilePath& drive);

} // namespace Velmora
