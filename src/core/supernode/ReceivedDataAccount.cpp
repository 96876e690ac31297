/*
 * Keeps the installed archive pointer in an atomic; readers get null until one is set and must
 * check.
 */
#include "supernode/ReceivedDataAccount.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<ReceivedDataAccount*> installedAccount{nullptr};
}

void setReceivedDataAccount(ReceivedDataAccount* account) {
    installedAccount.store(account);
}

ReceivedDataAccount* getReceivedDataAccount() {
    return installedAccount.load();
}

} // namespace Velmora
