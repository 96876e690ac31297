// ./run.sh as a new user runs it, in a scratch home, over the build the tests run (CORVANE_BUILD_DIR,
// so that nothing is built here): the first start brings up the central server's stand-in, names
// it in the data folder's constants.xml and says so in one line; the set-up's account creation
// reaches that server over TLS with the certificate it trusts; the second start uses the same
// stand-in and the program runs with the account.

#include "platform/Lifecycle.h"
#include "root/VelmoraClass.h"
#include "supernode/SecretStore.h"
#include "supernode/User.h"
#include "support/AccountSetUp.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::RunningProgram;
using Testing::TempDir;

// The stand-in outlives the script that started it: ended by its PID when the test is done.
struct StandInGuard {
    explicit StandInGuard(fs::path pidFile) : pidFile(std::move(pidFile)) {}
    ~StandInGuard() {
        if (!fs::exists(pidFile))
            return;
        const pid_t pid = static_cast<pid_t>(std::atoi(TempDir::read(pidFile).c_str()));
        if (pid <= 1)
            return;
        ::kill(pid, SIGTERM);
        if (!Testing::eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::milliseconds(20000)))
            ::kill(pid, SIGKILL);
    }
    fs::path pidFile;
};

// The values of one column of the stand-in's accounts, read beside it.
std::string accountsColumn(const fs::path& database, const std::string& sql) {
    std::string values;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(statement, 0);
                values += std::string(text ? reinterpret_cast<const char*>(text) : "") + ";";
            }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return values;
}

bool onPath(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(RunScript, TheFirstStartBringsUpTheCentralServerAndTheSecondUsesItAgain) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    const char* data = std::getenv("CORVANE_TEST_DATA");
    ASSERT_NE(bin, nullptr);
    ASSERT_NE(data, nullptr);
    if (!onPath("openssl"))
        GTEST_SKIP() << "the openssl program is missing";
    const std::string script = (fs::path(data) / "../../run.sh").lexically_normal().string();
    ASSERT_TRUE(fs::exists(script)) << script;

    TempDir home;
    const uint32_t port = Testing::freeLoopbackPort();
    ASSERT_NE(port, 0u);
    // A user's home and nothing else: the data folder is the default one under it, no display.
    const std::map<std::string, std::string> environment = {
        {"HOME", home.str()},
        {"XDG_DATA_HOME", ""},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"CORVANE_BUILD_DIR", (fs::path(bin) / "..").lexically_normal().string()},
        {"CORVANE_STANDIN_PORT", std::to_string(port)},
    };
    const fs::path dataHome = home.path() / ".local/share";
    const fs::path folder = dataHome / "Corvane";
    const fs::path state = dataHome / "corvane-standin";
    const fs::path constants = folder / "constants.xml";
    StandInGuard standIn(state / "standin.pid");
    auto err = [&] { return TempDir::read(home.path() / "err.txt"); };
    const std::string address = "127.0.0.1:" + std::to_string(port);

    // The first start: no account, and no display to make one on.
    {
        RunningProgram first(home.path(), {}, script, environment);
        EXPECT_EQ(first.wait(), 2) << err();
    }
    std::smatch started;
    const std::string firstErr = err();
    ASSERT_TRUE(std::regex_search(firstErr, started,
                                  std::regex("^run\\.sh: started the central-server stand-in on https://" +
                                             address + " \\(accounts in " +
                                             (state / "accounts.sqlite").string() + "\\), named in " +
                                             constants.string() + "; stop it with: kill ([0-9]+)\n")))
        << firstErr;
    const std::string pid = started[1];
    EXPECT_EQ(TempDir::read(state / "standin.pid"), pid + "\n");
    EXPECT_NE(firstErr.find("the set-up wizard needs a display"), std::string::npos) << firstErr;
    const std::string written = TempDir::read(constants);
    for (const std::string& setting :
         {"<SUPERNODE_ADDRESS>" + address + "</SUPERNODE_ADDRESS>",
          "<SUPERNODE_PUSH_ADDRESS>" + address + "</SUPERNODE_PUSH_ADDRESS>",
          "<RDHP_SUPERNODE_REG_PORT>" + std::to_string(port + 1) + "</RDHP_SUPERNODE_REG_PORT>",
          "<SSL_CERT_PEM_FILE>" + (state / "certificate.pem").string() + "</SSL_CERT_PEM_FILE>"})
        EXPECT_NE(written.find(setting), std::string::npos) << setting << "\n" << written;
    EXPECT_EQ(fs::status(state / "key-and-certificate.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A folder that holds only the settings is a first start: nothing is reported lost.
    EXPECT_TRUE(fs::exists(folder / "firstrun"));

    // The set-up as the wizard runs it creates the account at the server the settings name.
    const uint32_t buddyPort = Testing::freeLoopbackPort();
    const int setUp = Testing::runInChild([&] {
        ::alarm(300);
        Platform::init();
        static Testing::AccountSetUp ui("alice", L"pw-alice", buddyPort);
        setSecretKeyFile(FilePath((home.path() / "config/Corvane/secret.key").string()));
        velmoraClass = new VelmoraClass(&ui, FilePath(folder.string()), FilePath(bin), {});
        if (!velmoraClass->loadUser())
            return 10;
        return ui.notices == std::vector<std::string>{"setup"} ? 0 : 11;
    });
    ASSERT_EQ(setUp, 0) << "10 no new account, 11 something was reported lost";
    EXPECT_EQ(accountsColumn(state / "accounts.sqlite", "SELECT id FROM accounts"), "alice;");

    // The second start uses the stand-in that serves, writes nothing new, and the program runs
    // with the account and tells the server where it is.
    {
        RunningProgram second(home.path(), {}, script, environment);
        ASSERT_TRUE(second.waitUntilRunning()) << err();
        EXPECT_EQ(err().rfind("run.sh: using the central-server stand-in already serving on https://" +
                                  address + "; stop it with: kill " + pid + "\n",
                              0),
                  0u)
            << err();
        EXPECT_TRUE(Testing::eventually(
            [&] {
                return accountsColumn(state / "accounts.sqlite",
                                      "SELECT privateAddress FROM accounts WHERE id = 'alice'") != ";";
            },
            std::chrono::milliseconds(60000)))
            << "the program did not log on";
        EXPECT_EQ(second.stop(SIGTERM), 0) << err();
    }
    EXPECT_EQ(TempDir::read(constants), written);
    EXPECT_EQ(TempDir::read(state / "standin.pid"), pid + "\n");
    EXPECT_EQ(::kill(std::atoi(pid.c_str()), 0), 0) << "the stand-in stays for the next start";
}

} // namespace
} // namespace Velmora
