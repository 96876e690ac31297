#pragma once
// A user record of its own for each test: the secret key in a fresh folder, the advertised local
// addresses fixed, the central server's settings put back afterwards.

#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "supernode/LocalAddresses.h"
#include "supernode/SecretStore.h"
#include "supernode/User.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace Velmora::Testing {

inline std::string writeUser(const User& user, bool includeSecrets = true) {
    std::ostringstream out;
    xmlw::XmlStream x(out);
    user._serialise(x, includeSecrets);
    return out.str();
}

inline bool readUser(User& user, const std::string& text) {
    XmlReader reader(text);
    return user.deSerialise(&reader);
}

// The attributes of the "User" element of a document, in order.
inline std::vector<std::pair<std::string, std::string>> userAttributes(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> result;
    const size_t start = text.find("<User ");
    const size_t end = text.find('>', start);
    size_t position = start + 6;
    while (position < end) {
        const size_t equals = text.find("=\"", position);
        if (equals == std::string::npos || equals > end)
            break;
        const size_t close = text.find('"', equals + 2);
        std::string name = text.substr(position, equals - position);
        while (!name.empty() && name.front() == ' ')
            name.erase(0, 1);
        result.emplace_back(name, text.substr(equals + 2, close - equals - 2));
        position = close + 1;
    }
    return result;
}

class UserTest : public ::testing::Test {
protected:
    // Before any member of a derived fixture reads a setting.
    UserTest() { Settings::setDefaultSettings(); }
    void SetUp() override {
        Settings::setDefaultSettings();
        setSecretKeyFile(FilePath(keys.str() + "/Corvane/secret.key"));
        setAdvertisedLocalAddresses([this] { return localAddresses; });
    }
    void TearDown() override {
        setAdvertisedLocalAddresses({});
        Settings::setDefaultSettings();
    }

    // A User.xml with the required attributes (secrets in clear, as an older writer left them),
    // changed by the overrides; an empty override value with removeMarker removes the attribute.
    static std::string minimalXml(const std::map<std::string, std::string>& overrides = {},
                                  const std::set<std::string>& removed = {}) {
        std::map<std::string, std::string> attributes = {
            {"uniqueCounter", "3"},     {"uniqueId", "alice"},         {"port", "6600"},
            {"rdhpServerPort", "7000"}, {"rdhpClientPort", "7001"},    {"filenameKey", "AAAA"},
            {"fileKey", "AAAA"},        {"publicKey", "PUB"},          {"privateKey", "PRIV"},
            {"connectType", "1"},       {"publicAddress", "10.1.1.1"}, {"autogenerateRDHPPorts", "0"},
        };
        for (const auto& [name, value] : overrides)
            attributes[name] = value;
        std::string text = "<User";
        for (const auto& [name, value] : attributes)
            if (!removed.count(name))
                text += " " + name + "=\"" + value + "\"";
        return text + "><Permissions></Permissions>\n<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n";
    }

    TempDir keys;
    std::vector<std::string> localAddresses{"192.168.1.23"};
};

} // namespace Velmora::Testing

#include "support/ExpectException.h"
#ifndef EXPECT_EXCEPTION_MESSAGE
#define EXPECT_EXCEPTION_MESSAGE(call, Type, text)                                                           \
    EXPECT_EQ(::Velmora::Testing::messageOfThrown<Type>([&] { (void)(call); }), (text))
#endif
