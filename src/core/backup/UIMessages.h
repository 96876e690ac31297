#pragma once
// What the core's services need of the user interface's message queue: a message of a type and a
// text, queued for the front end, and dropped when an equal one was queued within its back-off.
// The user interface implements it and installs itself at start-up; without one, messages are
// only logged.

#include "platform/FilePath.h"

#include <cstdint>
#include <string>

namespace Velmora {

struct UIMessage {
    int32_t type = 0;
    std::string text;
    bool operator==(const UIMessage& other) const = default;
};

// The running-out-of-disk-space warning; its text is the drive's path.
inline constexpr int32_t UI_MESSAGE_RUNNING_OUT_OF_HD_SPACE = 8;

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
