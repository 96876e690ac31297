#pragma once
// What the watched-file records need of the own user's account: the identifier that owns every
// local run and the key that encrypts paths into their stored form. The user record implements it
// and installs itself once it is loaded, before any thread records watched files.

#include "runtime/UniqueID.h"

#include <string>

namespace Velmora {

class LocalUser {
public:
    virtual ~LocalUser() = default;
    virtual UniqueID getUniqueID() const = 0;
    // The key text that encrypts paths (Cryptography::encryptFilePath).
    virtual std::string getFilenameKey() const = 0;
};

// The process-wide own user; null restores "no user". The object must outlive its use.
void setLocalUser(LocalUser* user);
// Exception "No user is loaded" when none is installed.
LocalUser& getLocalUser();

} // namespace Velmora
