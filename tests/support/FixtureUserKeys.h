#pragma once
// A UserKeys of fixed test keys: the user "owner" with the "owner" key pair of tests/data/crypto,
// fixed 32-byte file and file-name keys, and the buddies a test adds (none at first).

#include "platform/Exceptions.h"
#include "supernode/UserKeys.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace Velmora::Testing {

// A key text of tests/data/crypto ("owner_public", "other_private", ...).
inline std::string fixtureKeyText(const std::string& name) {
    const char* dataDir = std::getenv("CORVANE_TEST_DATA");
    std::filesystem::path root = dataDir ? dataDir : "tests/data";
    std::ifstream in(root / "crypto" / (name + ".txt"), std::ios::binary);
    if (!in)
        THROW_EXCEPTION(Exception("missing key fixture " + name));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class FixtureUserKeys : public UserKeys {
public:
    explicit FixtureUserKeys(const std::string& id = "owner", const std::string& keyPair = "owner")
        : id(id), publicKey(fixtureKeyText(keyPair + "_public")),
          privateKey(fixtureKeyText(keyPair + "_private")) {}

    void addBuddy(const std::string& buddy, const std::string& keyText) {
        buddies[UniqueID(buddy)] = keyText;
    }

    UniqueID getUniqueID() const override { return id; }
    std::string getPublicKey() const override { return publicKey; }
    std::string getPrivateKey() const override { return privateKey; }
    std::string getFileKey() const override { return fileKey; }
    std::string getFilenameKey() const override { return filenameKey; }
    std::string getBuddyPublicKey(const UniqueID& buddy) const override {
        auto found = buddies.find(buddy);
        if (found == buddies.end())
            THROW_EXCEPTION(InvalidArgException("Couldn't get public key for user " + buddy.toString()));
        return found->second;
    }

    UniqueID id;
    std::string publicKey;
    std::string privateKey;
    std::string fileKey = std::string("0123456789abcdef0123456789ABCDEF");
    std::string filenameKey = std::string("fedcba9876543210FEDCBA9876543210");
    std::map<UniqueID, std::string> buddies;
};

// Installs the keys as the process-wide user for its lifetime.
class InstalledUserKeys {
public:
    explicit InstalledUserKeys(UserKeys& keys) { setUserKeys(&keys); }
    ~InstalledUserKeys() { setUserKeys(nullptr); }
    InstalledUserKeys(const InstalledUserKeys&) = delete;
    InstalledUserKeys& operator=(const InstalledUserKeys&) = delete;
};

} // namespace Velmora::Testing
