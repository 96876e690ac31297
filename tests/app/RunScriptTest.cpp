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
#include "support/ProgramRun.h"
#include "support/RunningProgram.h"
#include "support/StandInGuard.h"
#include "support/TempDir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <regex>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::RunningProgram;
using Testing::StandInGuard;
using Testing::TempDir;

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

// The connection check by the data folder's user.
int connectionCheck(const TempDir& home, const fs::path& folder) {
    return Testing::connectionCheck(folder.string(), (home.path() / "config/Corvane/secret.key").string());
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
    StandInGuard standIn(state / "standin.pid",
                         "/tmp/corvane-standin-" + std::to_string(::getuid()) + "-" + std::to_string(port));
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
          "<SUPERNODE_TCP_TEST_PORT>" + std::to_string(port + 2) + "</SUPERNODE_TCP_TEST_PORT>",
          "<SSL_CERT_PEM_FILE>" + (state / "certificate.pem").string() + "</SSL_CERT_PEM_FILE>"})
        EXPECT_NE(written.find(setting), std::string::npos) << setting << "\n" << written;
    EXPECT_EQ(fs::status(state / "key-and-certificate.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The accounts and the key stay private; the certificate alone is published for other users.
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(TempDir::read(standIn.published / "certificate.pem"), TempDir::read(state / "certificate.pem"));
    EXPECT_EQ(fs::status(standIn.published).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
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
        // The connection check over the settings run.sh wrote: the server answers, reaches the
        // running program's buddy server and greets the outgoing test.
        EXPECT_EQ(connectionCheck(home, folder),
                  Testing::SERVER_FOUND | Testing::INCOMING | Testing::OUTGOING);
        EXPECT_EQ(second.stop(SIGTERM), 0) << err();
    }
    EXPECT_EQ(TempDir::read(constants), written);
    EXPECT_EQ(TempDir::read(state / "standin.pid"), pid + "\n");
    EXPECT_EQ(::kill(std::atoi(pid.c_str()), 0), 0) << "the stand-in stays for the next start";

    // With the stand-in stopped, the server is not found and nothing greets the outgoing test.
    ASSERT_EQ(::kill(std::atoi(pid.c_str()), SIGTERM), 0);
    ASSERT_TRUE(Testing::eventually([&] { return ::kill(std::atoi(pid.c_str()), 0) != 0; },
                                    std::chrono::milliseconds(30000)));
    EXPECT_EQ(connectionCheck(home, folder), Testing::NETWORK_FAILURE);
}

// The script alone, in a scratch home, over the build's programs; its exit code and its line.
Testing::RunResult runServerScript(const TempDir& home, uint32_t port) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    const char* data = std::getenv("CORVANE_TEST_DATA");
    const std::string script =
        (fs::path(data ? data : ".") / "../../scripts/local-central-server.sh").lexically_normal().string();
    return Testing::runProgramAt(script, {bin ? bin : "."},
                                 {{"HOME", home.str()},
                                  {"XDG_DATA_HOME", home.str() + "/data"},
                                  {"CORVANE_STANDIN_PORT", std::to_string(port)}});
}

// A listening socket on loopback in a child process of another user's (nobody), until the
// object goes.
struct OtherUsersListener {
    OtherUsersListener() {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0)
            return;
        child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            uint16_t bound = 0;
            if (::setgroups(0, nullptr) == 0 && ::setgid(Testing::UNPRIVILEGED_GID) == 0 &&
                ::setuid(Testing::UNPRIVILEGED_UID) == 0) {
                const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t length = sizeof address;
                if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(socket, 4) == 0 &&
                    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                    bound = ntohs(address.sin_port);
            }
            if (::write(ready[1], &bound, sizeof bound) != sizeof bound)
                ::_exit(1);
            char byte;
            while (::read(hold[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        uint16_t bound = 0;
        if (::read(ready[0], &bound, sizeof bound) == sizeof bound)
            port = bound;
        ::close(ready[0]);
    }
    ~OtherUsersListener() {
        ::close(hold[1]);
        if (child > 0)
            ::waitpid(child, nullptr, 0);
    }
    OtherUsersListener(const OtherUsersListener&) = delete;
    OtherUsersListener& operator=(const OtherUsersListener&) = delete;
    int hold[2] = {-1, -1};
    pid_t child = -1;
    uint32_t port = 0;
};

// Another program's listening socket on loopback, on a port of the system's choice.
void holdLoopbackPort(int& holder, uint32_t& port) {
    holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in held{};
    held.sin_family = AF_INET;
    held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof held;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &length), 0);
    port = ntohs(held.sin_port);
}

// A constants.xml of the user's own naming the stand-in's address with a certificate of its own
// (a server of another user's, its certificate copied by hand) is left as it is, whatever holds the
// port: nothing is started, the program is free to run.
TEST(RunScript, AConstantsFileNamingThisAddressWithItsOwnCertificateIsLeftAsItIs) {
    if (!onPath("openssl"))
        GTEST_SKIP() << "the openssl program is missing";
    TempDir home;
    // Another program serves on the port.
    int holder = -1;
    uint32_t port = 0;
    ASSERT_NO_FATAL_FAILURE(holdLoopbackPort(holder, port));
    const std::string constants = "<constants>\n  <SUPERNODE_ADDRESS>127.0.0.1:" + std::to_string(port) +
                                  "</SUPERNODE_ADDRESS>\n  <SSL_CERT_PEM_FILE>" + home.str() +
                                  "/theirs.pem</SSL_CERT_PEM_FILE>\n</constants>\n";
    home.write("data/Corvane/constants.xml", constants);
    const Testing::RunResult result = runServerScript(home, port);
    ::close(holder);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(TempDir::read(home.path() / "data/Corvane/constants.xml"), constants);
    EXPECT_FALSE(fs::exists(home.path() / "data/corvane-standin/standin.pid"));
}

// A program of this user's holds the port and never answers the TLS greeting: the check gives up
// instead of waiting for ever, and the line names the port and the setting that moves off it.
TEST(RunScript, APortHeldByAProgramThatNeverAnswersIsNamedAndNothingStarts) {
    if (!onPath("openssl"))
        GTEST_SKIP() << "the openssl program is missing";
    TempDir home;
    int holder = -1;
    uint32_t port = 0;
    ASSERT_NO_FATAL_FAILURE(holdLoopbackPort(holder, port));
    const Testing::RunResult result = runServerScript(home, port);
    ::close(holder);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(result.err,
              "run.sh: TCP port " + std::to_string(port) +
                  " on 127.0.0.1 is taken by another program, not this data home's central-server "
                  "stand-in; choose another port with CORVANE_STANDIN_PORT=PORT\n");
    EXPECT_FALSE(fs::exists(home.path() / "data/corvane-standin/standin.pid"));
}

// Another user's program on the port is trusted only through a certificate that user published in
// a folder of their own: without one, or with one in a folder someone else made, nothing is
// trusted, nothing started, and the line says whose the port is.
TEST(RunScript, AnotherUsersServerIsTrustedOnlyThroughTheirOwnPublishedCertificate) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's server needs a child that can become another user (root)";
    if (!onPath("openssl"))
        GTEST_SKIP() << "the openssl program is missing";
    OtherUsersListener other;
    ASSERT_NE(other.port, 0u);
    const passwd* nobody = ::getpwuid(Testing::UNPRIVILEGED_UID);
    const std::string who =
        "user " + (nobody ? std::string(nobody->pw_name) : std::to_string(Testing::UNPRIVILEGED_UID));
    const fs::path theirs = "/tmp/corvane-standin-" + std::to_string(Testing::UNPRIVILEGED_UID) + "-" +
                            std::to_string(other.port);
    struct Remove {
        fs::path folder;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removeTheirs{theirs};
    const std::string expected =
        "run.sh: TCP port " + std::to_string(other.port) + " on 127.0.0.1 is held by a program of " + who +
        ", who has published no certificate of a central-server stand-in in " + theirs.string() + "; ask " +
        who + " to run ./run.sh once, or choose another port with CORVANE_STANDIN_PORT=PORT\n";
    for (const char* variant : {"nothing published", "published in a folder that is not theirs"}) {
        SCOPED_TRACE(variant);
        if (std::string(variant) != "nothing published") {
            // A folder of this test's user (root), not of the port's owner.
            fs::create_directories(theirs);
            fs::permissions(theirs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
            std::ofstream(theirs / "certificate.pem") << "not trusted\n";
        }
        TempDir home;
        const Testing::RunResult result = runServerScript(home, other.port);
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_EQ(result.err, expected);
        EXPECT_FALSE(fs::exists(home.path() / "data/Corvane/constants.xml"));
        EXPECT_FALSE(fs::exists(home.path() / "data/corvane-standin/certificate.pem"));
    }
}

} // namespace
} // namespace Velmora
