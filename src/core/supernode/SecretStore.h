#pragma once
// The protected form of the secrets that User.xml holds (passwords, the private key, the two
// symmetric keys): AES-256-GCM under a per-user key of 32 random bytes kept in
// $XDG_CONFIG_HOME/Corvane/secret.key (~/.config when the variable is unset), made once with
// O_EXCL and mode 0600 in a folder of mode 0700. The stored text is Base64 of
//   "CVSEC1" + 12-byte nonce + ciphertext + 16-byte tag
// with the attribute's name as associated data, so a value moved to another attribute does not
// open either. A marked value that does not open is an error, never taken as clear text; only a
// value without the mark is the older writer's unprotected form.

#include "platform/FilePath.h"
#include "platform/Mutex.h"

#include <string>

namespace Velmora {

class SecretStore {
public:
    explicit SecretStore(FilePath keyFile);

    // The protected text of the value under the name.
    std::string protect(const std::string& plain, const std::string& name);
    // False when the text carries no mark (an older, unprotected value: plain untouched).
    // Exception "Secret <name> cannot be opened with this user's key" when the mark is there but
    // the value does not open. Nothing of the value is put into the message.
    bool unprotect(const std::string& text, const std::string& name, std::string& plain);

    static bool isMarked(const std::string& text);
    const FilePath& getKeyFile() const { return keyFile; }

private:
    const std::string& key();

    FilePath keyFile;
    Mutex lock;
    std::string keyBytes;
};

// The user's key file: $XDG_CONFIG_HOME/Corvane/secret.key.
FilePath defaultSecretKeyFile();
// The process-wide store, on defaultSecretKeyFile() unless a test pointed it elsewhere.
SecretStore& getSecretStore();
// Replaces the process-wide store by one over the file (tests). Not while secrets are in use.
void setSecretKeyFile(const FilePath& keyFile);

} // namespace Velmora
