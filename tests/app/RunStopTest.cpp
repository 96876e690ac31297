// The program as a user runs it: started in a data folder of its own, running until SIGTERM, and
// stopped in order with its files saved and its markers left; killed instead, the next start
// checks the stored data.

#include "support/Eventually.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::RunningProgram;

std::string userName() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : std::to_string(::getuid());
}
using Testing::TempDir;

// A client connection to the port on loopback; false when nothing listens there.
bool acceptsConnection(uint32_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

// The reply of the running program's extension socket (in the runtime folder) to a status request
// for a path that does not exist; -1 when nothing answers.
int askExtensionSocket(const fs::path& runtime) {
    std::string path;
    for (const auto& entry : fs::directory_iterator(runtime))
        if (entry.is_socket() && entry.path().filename().string().rfind("corvane_", 0) == 0)
            path = entry.path().string();
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        ::close(socket);
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Code 0, a 4-byte little-endian length, "/x" in UTF-16LE ended by U+0000.
    const char request[] = {0, 6, 0, 0, 0, '/', 0, 'x', 0, 0, 0};
    unsigned char reply = 0xFF;
    const bool answered = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          ::send(socket, request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
                          ::recv(socket, &reply, 1, MSG_WAITALL) == 1;
    ::close(socket);
    return answered ? reply : -1;
}

class RunStop : public ::testing::Test {
protected:
    fs::path folder() const { return home.path() / "data/Corvane"; }
    std::string err() const { return TempDir::read(home.path() / "err.txt"); }
    bool has(const char* name) const { return fs::exists(folder() / name); }
    std::string log() const {
        for (const auto& entry : fs::directory_iterator(folder() / "Logs"))
            return TempDir::read(entry.path());
        return "";
    }
    // An account as an older writer left it, secrets in clear (the program protects them when it
    // saves). No router port mapping: its discovery would reach the machine's own network.
    void writeAccount(const std::string& userAttributes = "", const std::string& constants = "",
                      uint32_t port = 0) {
        home.write("data/Corvane/User.xml",
                   "<User " + userAttributes +
                       " uniqueCounter=\"3\" uniqueId=\"alice\" userPassword=\"pw\" port=\"" +
                       std::to_string(port) +
                       "\" "
                       "rdhpServerPort=\"0\" rdhpClientPort=\"0\" filenameKey=\"AAAA\" fileKey=\"AAAA\" "
                       "publicKey=\"PUB\" privateKey=\"PRIV\" connectType=\"1\" publicAddress=\"127.0.0.1\" "
                       "autogenerateRDHPPorts=\"0\" useUPnP=\"0\"><Permissions></Permissions>\n"
                       "<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n");
        // Nothing outside the machine: no central-server calls at start.
        home.write("data/Corvane/constants.xml",
                   "<constants><STARTUP_HANDSHAKE_SUPERNODE>0</STARTUP_HANDSHAKE_SUPERNODE>"
                   "<STARTUP_RDHP_ADDRESS_REG>0</STARTUP_RDHP_ADDRESS_REG>"
                   "<STARTUP_SEND_REC_MAIL>0</STARTUP_SEND_REC_MAIL>"
                   "<SUPERNODE_ADDRESS>127.0.0.1:1</SUPERNODE_ADDRESS>" +
                       constants + "</constants>");
    }
    TempDir home;
};

TEST_F(RunStop, WithoutAnAccountTheProgramEndsWithCodeTwoAndWritesNothing) {
    RunningProgram program(home.path(), {});
    EXPECT_EQ(program.wait(), 2);
    // Without a display the account cannot be made: the line says what it takes.
    EXPECT_NE(
        err().find("corvane: no account is set up, and the set-up wizard needs a display: start corvane "
                   "once on a desktop"),
        std::string::npos)
        << err();
    EXPECT_TRUE(has("firstrun"));
    EXPECT_FALSE(has("User.xml"));
    EXPECT_FALSE(has("Data.xml"));
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RunStop, SigtermStopsInOrderAndAKillMakesTheNextStartCheck) {
    const uint32_t port = Testing::freeLoopbackPort();
    ASSERT_NE(port, 0u);
    writeAccount("", "", port);
    // The user's own "Temp" in the data folder, not made by the program: left alone.
    home.write("data/Corvane/Temp/mine.txt", "the user's");
    {
        RunningProgram program(home.path(), {});
        ASSERT_TRUE(program.waitUntilRunning()) << err();
        // Buddies reach the running program on the user's port, the file manager on its socket.
        EXPECT_TRUE(acceptsConnection(port));
        EXPECT_TRUE(Testing::eventually([&] { return askExtensionSocket(home.path() / "run") == 0; }));
        EXPECT_EQ(program.stop(SIGTERM), 0) << err();
    }
    EXPECT_FALSE(acceptsConnection(port));
    EXPECT_EQ(askExtensionSocket(home.path() / "run"), -1);
    EXPECT_TRUE(has("cleanshutdown"));
    EXPECT_FALSE(has("checkdoneonce"));
    EXPECT_FALSE(has("firstrun"));
    EXPECT_EQ(TempDir::read(folder() / "Temp/mine.txt"), "the user's");
    for (const char* file : {"User.xml", "User.xml.bak", "Data.xml", "Data.xml.bak"}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(has(file));
        EXPECT_EQ(fs::status(folder() / file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // The secrets are protected once the program has saved the record.
    EXPECT_EQ(TempDir::read(folder() / "User.xml").find("userPassword=\"pw\""), std::string::npos);
    const std::string firstLog = log();
    EXPECT_NE(firstLog.find("BEGIN create backup manager"), std::string::npos);
    EXPECT_LT(firstLog.find("BEGIN create work manager"), firstLog.find("Corvane initialisation complete."));
    const size_t complete = firstLog.find("Shutdown complete");
    ASSERT_NE(complete, std::string::npos);
    EXPECT_EQ(firstLog.find("\r\n", complete), firstLog.rfind("\r\n")) << "lines after the shutdown";
    const std::string data = TempDir::read(folder() / "Data.xml");
    EXPECT_EQ(data.rfind("<VelmoraDataFile version=\"2.0.0.2\">", 0), 0u) << data;
    EXPECT_NE(data.find("<BackupLocationCollection"), std::string::npos);

    // A clean stop before: nothing is checked, nothing found unreadable; then killed.
    {
        RunningProgram program(home.path(), {});
        ASSERT_TRUE(program.waitUntilRunning()) << err();
        EXPECT_FALSE(has("checkdoneonce"));
        EXPECT_FALSE(has("cleanshutdown")) << "each start takes the marker";
        EXPECT_EQ(err().find("could not be read"), std::string::npos) << err();
        EXPECT_EQ(program.stop(SIGKILL), 128 + SIGKILL);
    }
    EXPECT_FALSE(has("cleanshutdown"));
    // The start after a kill runs the basic checks and says so with its marker.
    {
        RunningProgram program(home.path(), {});
        ASSERT_TRUE(program.waitUntilRunning()) << err();
        EXPECT_TRUE(has("checkdoneonce"));
        EXPECT_EQ(err().find("could not be read"), std::string::npos) << err();
        EXPECT_EQ(program.stop(SIGINT), 0) << err();
    }
    EXPECT_TRUE(has("cleanshutdown"));
    EXPECT_FALSE(has("checkdoneonce"));
}

TEST_F(RunStop, StartVariants) {
    // Another program holds this port on every interface. The program started below must not
    // inherit the socket: it would hold the port too, and could be named as its holder.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in held{};
    held.sin_family = AF_INET;
    held.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof held;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &length), 0);
    const uint32_t takenPort = ntohs(held.sin_port);
    // Without a display nobody can change the port: the line names it, this test's process that
    // holds it (its name as the kernel keeps it, 15 characters), and the setting.
    std::string self;
    {
        std::ifstream comm("/proc/self/comm");
        std::getline(comm, self);
    }
    const std::string takenNotice = "corvane: TCP port " + std::to_string(takenPort) +
                                    " (the buddy server) is already taken by " + self + " (process " +
                                    std::to_string(::getpid()) + ", user " + userName() +
                                    "); the port attribute of " + (folder() / "User.xml").string() +
                                    " chooses another (see docs/SETTINGS.md); change it while Corvane is "
                                    "not running\n";
    struct Variant {
        const char* name;
        std::string userAttributes;
        std::string constants;
        bool runs; // reaches "running" and is stopped with SIGTERM
        int exitCode;
        bool cleanMarker; // "cleanshutdown" afterwards
        const char* notice;
        uint32_t port = 0;
    };
    const Variant variants[] = {
        {"no thread pool", "", "<THREAD_POOL_SIZE>0</THREAD_POOL_SIZE>", true, 0, true, nullptr},
        {"backup files in a missing folder", "backupFileOverrideLoc=\"" + home.str() + "/unplugged\"", "",
         false, 1, false, "corvane: the folder of the backup files is missing: "},
        // Told what to change, the program ends as a start that failed.
        {"the buddy port taken", "", "", false, 1, false, takenNotice.c_str(), takenPort},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        fs::remove_all(home.path() / "data");
        writeAccount(v.userAttributes, v.constants, v.port);
        RunningProgram program(home.path(), {});
        if (v.runs) {
            ASSERT_TRUE(program.waitUntilRunning()) << err();
            EXPECT_EQ(program.stop(SIGTERM), v.exitCode) << err();
        } else {
            EXPECT_EQ(program.wait(), v.exitCode) << err();
        }
        EXPECT_EQ(has("cleanshutdown"), v.cleanMarker);
        if (v.notice) {
            EXPECT_NE(err().find(v.notice), std::string::npos) << err();
        }
        // The user record is readable whatever the end.
        EXPECT_NE(TempDir::read(folder() / "User.xml").find("uniqueId=\"alice\""), std::string::npos);
    }
    ::close(holder);
}

} // namespace
} // namespace Velmora
