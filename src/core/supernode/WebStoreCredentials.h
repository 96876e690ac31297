#pragma once
// What the cloud location needs of the user record: the cloud account's password, kept by the
// record in protected form and handed out in the clear only to the log-in. The user record
// implements it; tests give their own.

#include <string>

namespace Velmora {

class WebStoreCredentials {
public:
    virtual ~WebStoreCredentials() = default;
    // Empty while the account has none yet.
    virtual std::string getWebStorePassword() const = 0;
};

} // namespace Velmora
