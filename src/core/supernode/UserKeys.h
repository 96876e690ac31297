#pragma once
// What the chunk files need of the own user's account besides its identifier and path key: the
// user's RSA key pair that signs chunks, the key that encrypts chunk contents, and the public keys
// of the buddies whose chunks this installation holds or checks. The user record implements it
// and installs itself once it is loaded; tests install a fixture.

#include "runtime/UniqueID.h"
#include "supernode/LocalUser.h"

#include <string>

namespace Velmora {

class UserKeys : public LocalUser {
public:
    // The user's key pair as key texts (Base64 of X.509 and PKCS #8 DER).
    virtual std::string getPublicKey() const = 0;
    virtual std::string getPrivateKey() const = 0;
    // The AES-256 key (32 bytes) that encrypts the contents of the user's chunks.
    virtual std::string getFileKey() const = 0;
    // That buddy's public key text. A buddy whose key is not known (yet) is a normal case:
    // InvalidArgException "Couldn't get public key for user " + the identifier.
    virtual std::string getBuddyPublicKey(const UniqueID& buddy) const = 0;
};

// The process-wide own user's keys; null restores "no user". The object must outlive its use.
void setUserKeys(UserKeys* keys);
// Exception "No user is loaded" when none is installed.
UserKeys& getUserKeys();

} // namespace Velmora
