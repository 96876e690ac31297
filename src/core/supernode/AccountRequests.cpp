/*
 * Keeps the installed AccountRequests pointer in an atomic, so one thread may read it while
 * another replaces it.
 */
#include "supernode/AccountRequests.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<AccountRequests*> installedRequests{nullptr};
}

void setAccountRequests(AccountRequests* requests) {
    installedRequests.store(requests);
}

AccountRequests* getAccountRequests() {
    return installedRequests.load();
}

} // namespace Velmora
