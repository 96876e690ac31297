/*
 * Keeps the own user's pointer in an atomic; the getter throws on null, so callers get a reference
 * without checking.
 */
#include "supernode/LocalUser.h"

#include "platform/Exceptions.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<LocalUser*> localUser{nullptr};
}

void setLocalUser(LocalUser* user) {
    localUser.store(user);
}

LocalUser& getLocalUser() {
    LocalUser* user = localUser.load();
    if (!user)
        THROW_EXCEPTION(Exception("No user is loaded"));
    return *user;
}

} // namespace Velmora
