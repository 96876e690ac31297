/*
 * Holds the installed message queue in an atomic pointer and builds the disk-space warning, which
 * goes to that queue or, without one, to the log.
 */
#include "archive/UIMessages.h"

#include "platform/Logging.h"
#include "platform/Settings.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<UIMessageQueue*> installedQueue{nullptr};
}

void setUIMessageQueue(UIMessageQueue* queue) {
    installedQueue.store(queue);
}

UIMessageQueue* getUIMessageQueue() {
    return installedQueue.load();
}

void queueRunningOutOfHDSpaceWarning(const FilePath& drive) {
    UIMessage message;
    message.type = UI_MESSAGE_RUNNING_OUT_OF_HD_SPACE;
    message.text = drive.toUTF8();
    // Loaded once, so that the test and the call use the same pointer.
    if (UIMessageQueue* queue = installedQueue.load())
        queue->addUIMessage(message, static_cast<uint64_t>(NO_HD_SPACE_ALLOWANCE_WARNING_BACKOFF_MS));
    else
        LOG_WARNING("Running out of disk space on " + message.text);
}

} // namespace Velmora
