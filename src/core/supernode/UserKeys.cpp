/*
 * Keeps the installed keys as one process-wide atomic pointer, so installing and reading take no
 * lock; ownership stays with the installer.
 */
#include "supernode/UserKeys.h"

#include "platform/Exceptions.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<UserKeys*> installedKeys{nullptr};
}

void setUserKeys(UserKeys* keys) {
    installedKeys.store(keys);
}

UserKeys& getUserKeys() {
    UserKeys* keys = installedKeys.load();
    if (!keys)
        THROW_EXCEPTION(Exception("No user is loaded"));
    return *keys;
}

} // namespace Velmora
