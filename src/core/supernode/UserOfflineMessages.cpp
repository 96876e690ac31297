/*
 * Keeps the process-wide outbox as an atomic pointer that the object's owner installs and clears.
 */
#include "supernode/UserOfflineMessages.h"

#include "platform/Exceptions.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<OfflineMessageCollectionBase*> installedMessages{nullptr};
}

void setUserOfflineMessages(OfflineMessageCollectionBase* messages) {
    installedMessages.store(messages);
}

OfflineMessageCollectionBase& getUserOfflineMessages() {
    // Loaded once, so the pointer tested is the one returned even if another thread stores null
    // meanwhile.
    OfflineMessageCollectionBase* messages = installedMessages.load();
    if (!messages)
        THROW_EXCEPTION(Exception("No user is loaded"));
    return *messages;
}

} // namespace Velmora
