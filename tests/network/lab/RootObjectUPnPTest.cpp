// The running program behind the lab's router: the root object maps the user's buddy port at
// start-up through the backup manager's recurring work and removes it at shutdown.

#include "backup/BackupManager.h"
#include "backup/UserInterface.h"
#include "network/lab/RouterLab.h"
#include "runtime/Settings.h"
#include "runtime/VelmoraClass.h"
#include "streams/XmlReader.h"
#include "supernode/SecretStore.h"
#include "supernode/User.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::RouterLab;
using Testing::RouterRule;
using Testing::TempDir;

// The user's buddy port is 6600 and UPnP is on (the default).
const char* ACCOUNT = "<User uniqueCounter=\"3\" uniqueId=\"alice\" userPassword=\"secret-pw\" port=\"6600\" "
                      "rdhpServerPort=\"7000\" rdhpClientPort=\"7001\" filenameKey=\"AAAA\" fileKey=\"AAAA\" "
                      "publicKey=\"PUB\" privateKey=\"PRIVATE-KEY\" connectType=\"1\" "
                      "publicAddress=\"127.0.0.1\" autogenerateRDHPPorts=\"0\"><Permissions></Permissions>\n"
                      "<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n";

class SettingUpUserInterface : public UserInterface {
public:
    bool setupUserForFirstTime() override {
        XmlReader reader{std::string(ACCOUNT)};
        if (!globalUser->deSerialise(&reader))
            return false;
        globalUser->generateKeys();
        return true;
    }
};

TEST(RootObjectUPnPLab, TheProgramMapsItsBuddyPortAtStartAndRemovesTheMappingAtShutdown) {
    const std::string reason = RouterLab::unavailableReason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    RouterLab lab;
    lab.startRouterDaemon();
    TempDir home;
    const fs::path folder = home.path() / "data/Corvane";
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const std::string homeNamespace = lab.homeNamespace();
    const int result = Testing::runInChild([&]() -> int {
        // The whole program runs on the home host: every thread it starts inherits the namespace.
        Testing::enterNamespace(homeNamespace);
        setSecretKeyFile(FilePath(home.str() + "/config/Corvane/secret.key"));
        static SettingUpUserInterface ui;
        auto* root = new VelmoraClass(&ui, FilePath(folder.string()), FilePath(bin), {});
        velmoraClass = root;
        STARTUP_HANDSHAKE_SUPERNODE = false;
        STARTUP_RDHP_ADDRESS_REG = false;
        STARTUP_SEND_REC_MAIL = false;
        STARTUP_CHECK_CONNECTIVITY = false;
        SUPERNODE_ADDRESS = "127.0.0.1:1";
        if (!root->loadUser())
            return 10;
        root->velmoraInit(nullptr, nullptr);
        bool known = false;
        std::string message;
        // Discovery waits 5000 ms for the router's answers.
        if (!Testing::eventually(
                [&] {
                    backupManager->getUPnPStatus(&known, &message);
                    return known;
                },
                std::chrono::milliseconds(60000)))
            return 11;
        if (!backupManager->getUPnPStatus(&known, &message))
            return 12;
        if (TempDir::read(folder / "upnprule.dat") != "10.1.0.2:6600")
            return 13;
        if (Testing::routerRule(homeNamespace, 6600) != RouterRule{"10.1.0.2", "6600"})
            return 14;
        root->shutdown(false, false);
        if (Testing::routerRule(homeNamespace, 6600) != std::nullopt)
            return 15;
        if (fs::exists(folder / "upnprule.dat"))
            return 16;
        delete root;
        velmoraClass = nullptr;
        return 0;
    });
    EXPECT_EQ(result, 0)
        << "10 no user, 11 never tried, 12 not mapped, 13 not recorded, 14 not on the router, "
           "15 left on the router, 16 record left";
    std::string log;
    for (const auto& entry : fs::directory_iterator(folder / "Logs"))
        log = TempDir::read(entry.path());
    const size_t before = log.find("Removing UPNP mapping...");
    const size_t after = log.find("Done Removing UPNP mapping");
    EXPECT_NE(before, std::string::npos);
    EXPECT_NE(after, std::string::npos);
    EXPECT_LT(before, after);
}

} // namespace
} // namespace Velmora
