// The running program behind the lab's router: the root object maps the user's buddy port at
// start-up through the backup manager's recurring work and removes it at shutdown.

#include "backup/BackupManager.h"
#include "backup/UserInterface.h"
#include "network/lab/RouterLab.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "runtime/XmlReader.h"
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
    bool askAboutUninstall() override { return true; }
    bool setupUserForFirstTime() override {
        XmlReader reader{std::string(ACCOUNT)};
        if (!globalUser->deSerialise(&reader))
            return false;
        globalUser->generateKeys();
        return true;
    }
};

// Starts the program on the home host of the lab, waits until its buddy port is mapped, then ends
// it by shutdown or by uninstall (which ends the process). The child's exit code, 0 when all went
// as expected.
int runProgramBehindTheRouter(RouterLab& lab, const fs::path& folder, const std::string& homeFolder,
                              bool uninstall) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    if (!bin)
        return 9;
    const std::string homeNamespace = lab.homeNamespace();
    return Testing::runInChild([&]() -> int {
        // The whole program runs on the home host: every thread it starts inherits the namespace.
        Testing::enterNamespace(homeNamespace);
        setSecretKeyFile(FilePath(homeFolder + "/config/Corvane/secret.key"));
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
        if (uninstall)
            root->__uninstall(false, nullptr);
        root->shutdown(false, false);
        delete root;
        velmoraClass = nullptr;
        return 0;
    });
}

TEST(RootObjectUPnPLab, TheProgramMapsItsBuddyPortAtStartAndRemovesTheMappingAtShutdownOrUninstall) {
    const std::string reason = RouterLab::unavailableReason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    RouterLab lab;
    lab.startRouterDaemon();
    for (const bool uninstall : {false, true}) {
        SCOPED_TRACE(uninstall ? "uninstall" : "shutdown");
        TempDir home;
        const fs::path folder = home.path() / "data/Corvane";
        EXPECT_EQ(runProgramBehindTheRouter(lab, folder, home.str(), uninstall), 0)
            << "10 no user, 11 never tried, 12 not mapped, 13 not recorded, 14 not on the router";
        EXPECT_EQ(Testing::routerRule(lab.homeNamespace(), 6600), std::nullopt) << "left on the router";
        EXPECT_FALSE(fs::exists(folder / "upnprule.dat"));
        std::string log;
        for (const auto& entry : fs::directory_iterator(folder / "Logs"))
            log = TempDir::read(entry.path());
        const size_t before = log.find("Removing UPNP mapping...");
        const size_t after = log.find("Done Removing UPNP mapping");
        EXPECT_NE(before, std::string::npos);
        EXPECT_NE(after, std::string::npos);
        EXPECT_LT(before, after);
    }
}

} // namespace
} // namespace Velmora
