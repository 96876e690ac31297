// The root object's start-up variants, its road back from a location and its uninstall, each in a
// forked child: velmoraInit runs once per process and the uninstall ends the process. The parent
// starts no thread before it forks, so the child may start the core's threads.

#include "backup/BackupManager.h"
#include "backup/RecoverFiles.h"
#include "backup/UserInterface.h"
#include "locations/FileSystemLocation.h"
#include "locations/FullChunkListReceiver.h"
#include "network/BackupBuddy.h"
#include "network/RemoteObjectDetails.h"
#include "network/TCPRemoteBackupServer.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Lifecycle.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "runtime/XmlReader.h"
#include "standins/SuperNodeAccounts.h"
#include "standins/SuperNodeStandIn.h"
#include "supernode/SecretStore.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FixtureUserKeys.h"
#include "support/HeldPort.h"
#include "support/RunningProgram.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "watch/Chunk.h"
#include "watch/FileWatcher.h"
#include "watch/Version.h"
#include "watch/WatchedFiles.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::HeldPort;
using Testing::TempDir;

// No router port mapping: its discovery would reach the machine's own network.
std::string accountXml(uint32_t port) {
    return "<User uniqueCounter=\"3\" uniqueId=\"alice\" userPassword=\"secret-pw\" port=\"" +
           std::to_string(port) +
           "\" rdhpServerPort=\"0\" rdhpClientPort=\"0\" filenameKey=\"AAAA\" fileKey=\"AAAA\" "
           "publicKey=\"PUB\" privateKey=\"PRIVATE-KEY\" connectType=\"1\" publicAddress=\"127.0.0.1\" "
           "autogenerateRDHPPorts=\"0\" useUPnP=\"0\"><Permissions></Permissions>\n"
           "<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n";
}

std::string accountXmlWithPorts(uint32_t port, int32_t rdhpServer, int32_t rdhpClient, bool autogenerate) {
    return "<User uniqueCounter=\"3\" uniqueId=\"alice\" userPassword=\"secret-pw\" port=\"" +
           std::to_string(port) + "\" rdhpServerPort=\"" + std::to_string(rdhpServer) +
           "\" rdhpClientPort=\"" + std::to_string(rdhpClient) +
           "\" filenameKey=\"AAAA\" fileKey=\"AAAA\" "
           "publicKey=\"PUB\" privateKey=\"PRIVATE-KEY\" connectType=\"1\" publicAddress=\"127.0.0.1\" "
           "autogenerateRDHPPorts=\"" +
           std::string(autogenerate ? "1" : "0") +
           "\" useUPnP=\"0\"><Permissions></Permissions>\n"
           "<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n";
}

// True when the port can be bound now on every address.
bool bindable(int type, uint32_t port) {
    return HeldPort(type, port).port == port;
}

// A TCP port that nothing listened on a moment ago.
uint32_t freePort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "no free port";
    ::close(socket);
    return ntohs(address.sin_port);
}

// True when nothing takes a connection on the loopback port.
bool refuses(uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(socket);
    return refused;
}

// Appends a line to a file of the test's: what a child saw outlives the child.
void note(const std::string& file, const std::string& line) {
    std::ofstream(file, std::ios::app) << line << "\n";
}

// The front end as a script: the set-up fills in the record (and, with a server, creates the
// account there); what the core tells and asks is noted in a file.
class ScriptedUserInterface : public UserInterface {
public:
    ScriptedUserInterface(std::string notes, uint32_t port) : notes(std::move(notes)), port(port) {}
    bool setupUserForFirstTime() override {
        note(notes, "setup");
        // As the set-up wizard leaves them: the ports a new record starts with.
        XmlReader reader{defaultPorts ? accountXmlWithPorts(globalUser->port, globalUser->rdhpServerPort,
                                                            globalUser->rdhpClientPort, true)
                                      : accountXml(port)};
        if (!globalUser->deSerialise(&reader))
            return false;
        if (createAtServer) {
            globalUser->setEmail("alice@example.org");
            return globalUser->createNewUser(UniqueID("alice"), L"secret-pw", false);
        }
        globalUser->generateKeys();
        return true;
    }
    bool bindingError(int taken, BindFailureType type) override {
        note(notes, "bindingError " + std::to_string(taken) + " " + std::to_string(static_cast<int>(type)));
        // The user's change in the dialog, once.
        if (!changePortsTo)
            return false;
        auto change = std::move(changePortsTo);
        changePortsTo = nullptr;
        change();
        return true;
    }
    // The "lost" notices go to a file of their own, beside the notes.
    void userFileCorrupted() override { note(notes + ".lost", "userFileCorrupted"); }
    void dataFileCorrupted() override { note(notes + ".lost", "dataFileCorrupted"); }
    bool askAboutUninstall() override { return true; }
    bool askAboutUninstallNoConnection() override {
        note(notes, "no connection");
        if (!retryAt.empty())
            SUPERNODE_ADDRESS = retryAt;
        return !retryAt.empty();
    }

    std::string notes;
    uint32_t port;
    bool createAtServer = false;
    bool defaultPorts = false;
    std::function<void()> changePortsTo;
    // Where the central server is reached once the user chose to try again; empty: go on.
    std::string retryAt;
};

// The central server's stand-in in a process of its own, keeping its accounts in a file: the
// uninstall ends the program's process at once, which would leave a stand-in there unstopped.
class StandInProcess {
public:
    // The wait is how long an address registration waits for its datagram.
    StandInProcess(const std::string& keyAndCertificate, const std::string& accounts,
                   std::chrono::milliseconds registrationWait = std::chrono::milliseconds(5000)) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0)
            throw std::runtime_error("pipe failed");
        child = ::fork();
        if (child == 0) {
            ::close(pipeEnds[0]);
            StandIns::SuperNodeStandIn server(StandIns::SuperNodeStandIn::Tls{keyAndCertificate});
            StandIns::SuperNodeAccounts model(server, accounts);
            model.setRegistrationWait(registrationWait);
            const uint16_t served = server.port();
            if (::write(pipeEnds[1], &served, sizeof served) != sizeof served)
                ::_exit(1);
            ::close(pipeEnds[1]);
            for (;;)
                ::pause();
        }
        ::close(pipeEnds[1]);
        if (::read(pipeEnds[0], &port, sizeof port) != sizeof port)
            port = 0;
        ::close(pipeEnds[0]);
    }
    ~StandInProcess() {
        kill();
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    // Ends the stand-in at once; a sibling process may call it too.
    void kill() const { ::kill(child, SIGKILL); }

    uint16_t port = 0;

private:
    pid_t child = -1;
};

class RootObjectLife : public ::testing::Test {
protected:
    fs::path folder() const { return home.path() / "data/Corvane"; }
    std::string notes() const { return home.str() + "/notes.txt"; }
    std::string noted() const { return fs::exists(notes()) ? TempDir::read(notes()) : std::string(); }
    std::string log() const {
        std::string text;
        if (fs::is_directory(folder() / "Logs"))
            for (const auto& entry : fs::directory_iterator(folder() / "Logs"))
                text += TempDir::read(entry.path());
        return text;
    }

    // In the child: the root object on the test's data folder. Nothing leaves the machine unless
    // the test says so.
    VelmoraClass* construct(UserInterface& ui, VelmoraClass::InitArgs args, bool keepConstants = false) {
        // As the program starts: a write to a connection the server closed is an error, not the
        // end of the process.
        Platform::init();
        setSecretKeyFile(FilePath(home.str() + "/config/Corvane/secret.key"));
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        auto* root = new VelmoraClass(&ui, FilePath(folder().string()), FilePath(bin ? bin : "."), args);
        velmoraClass = root;
        if (!keepConstants) {
            STARTUP_HANDSHAKE_SUPERNODE = false;
            STARTUP_RDHP_ADDRESS_REG = false;
            STARTUP_SEND_REC_MAIL = false;
            SUPERNODE_ADDRESS = "127.0.0.1:1";
        }
        return root;
    }

    TempDir home;
};

// Another program holds the buddy port on every interface: the user is told which port and which
// server, the server stays null, and everything else starts and stops cleanly.
TEST_F(RootObjectLife, ATakenBuddyPortIsReportedAndTheRestRuns) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in held{};
    held.sin_family = AF_INET;
    held.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof held;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &length), 0);
    const uint32_t taken = ntohs(held.sin_port);

    const int result = Testing::runInChild([&] {
        static ScriptedUserInterface ui(notes(), taken);
        VelmoraClass* root = construct(ui, {});
        if (!root->loadUser())
            return 10;
        root->velmoraInit(nullptr, nullptr);
        if (tcpRemoteBackupServer)
            return 11;
        // The rest runs: the work manager hands out work and the backup manager exists.
        if (!root->getWorkManager() || !backupManager)
            return 12;
        root->shutdown(false, false);
        delete root;
        velmoraClass = nullptr;
        return 0;
    });
    ::close(holder);
    EXPECT_EQ(result, 0) << "10 no user, 11 a server on a taken port, 12 the rest missing";
    EXPECT_EQ(noted(), "setup\nbindingError " + std::to_string(taken) + " " +
                           std::to_string(static_cast<int>(BIND_TCP_SERVER)) + "\n");
    const std::string text = log();
    EXPECT_NE(text.find("Corvane initialisation complete."), std::string::npos);
    EXPECT_TRUE(fs::exists(folder() / "cleanshutdown"));
}

// A new installation still on the default ports, every one of them taken (here by the test's own
// sockets, the defaults set to them): it moves each server to the next free port up, without a
// word to the user, and keeps the ports, which the next start binds as they are. A later clash is
// the user's: the port changed in the binding-error dialog, the server starts on it and the
// start goes on.
TEST_F(RootObjectLife, ANewInstallationMovesOffTakenDefaultPortsAndKeepsThem) {
    struct Ports {
        uint32_t tcp = 0;
        int32_t server = 0, client = 0;
        bool autogenerate = true;
        // The defaults held at that start.
        uint32_t heldTcp = 0;
        int32_t heldServer = 0, heldClient = 0;
    };
    const std::string portsFile = home.str() + "/ports.txt";
    int32_t offset = 0; // of the machine's address, in the child
    auto recordPorts = [&] {
        std::ofstream(portsFile) << globalUser->port << " " << globalUser->rdhpServerPort << " "
                                 << globalUser->rdhpClientPort << " " << globalUser->autogenerateRDHPPorts
                                 << " " << TCP_DEFAULT_SERVER_PORT << " " << RDHP_DEFAULT_SERVER_PORT + offset
                                 << " " << RDHP_DEFAULT_CLIENT_PORT + offset;
    };
    auto readPorts = [&] {
        Ports ports;
        std::ifstream(portsFile) >> ports.tcp >> ports.server >> ports.client >> ports.autogenerate >>
            ports.heldTcp >> ports.heldServer >> ports.heldClient;
        return ports;
    };
    // Both starts hold the defaults; each server must then listen on its own port, which the test
    // cannot bind.
    auto start = [&](bool newInstallation, const std::function<void(ScriptedUserInterface&)>& prepare) {
        return Testing::runInChild([&] {
            static ScriptedUserInterface ui(notes(), 0);
            ui.defaultPorts = true;
            prepare(ui);
            VelmoraClass* root = construct(ui, {});
            // Below the range from which the system hands out ports of its own choosing: the ports
            // next to them, to which a new installation moves and which it keeps for its next
            // start, are then not given to another program on this busy machine in between.
            HeldPort tcp(SOCK_STREAM, Testing::freeLoopbackPort());
            HeldPort server(SOCK_DGRAM, Testing::freeLoopbackPort());
            HeldPort client(SOCK_DGRAM, Testing::freeLoopbackPort());
            if (!tcp.port || !server.port || !client.port)
                return 9;
            // The RDHP defaults come with the offset of the machine's address.
            const User probe(true, nullptr);
            offset = probe.rdhpServerPort - RDHP_DEFAULT_SERVER_PORT;
            TCP_DEFAULT_SERVER_PORT = static_cast<int32_t>(tcp.port);
            RDHP_DEFAULT_SERVER_PORT = static_cast<int32_t>(server.port) - offset;
            RDHP_DEFAULT_CLIENT_PORT = static_cast<int32_t>(client.port) - offset;
            if (root->loadUser() != newInstallation)
                return 10;
            root->velmoraInit(nullptr, nullptr);
            recordPorts();
            if (!tcpRemoteBackupServer ||
                tcpRemoteBackupServer->getListeningPorts() != std::vector<uint32_t>{globalUser->port})
                return 11;
            if (bindable(SOCK_DGRAM, static_cast<uint32_t>(globalUser->rdhpServerPort)) ||
                bindable(SOCK_DGRAM, static_cast<uint32_t>(globalUser->rdhpClientPort)))
                return 12;
            root->shutdown(false, false);
            delete root;
            velmoraClass = nullptr;
            return 0;
        });
    };
    const char* codes = "9 no port to hold, 10 not the start expected, 11 no TCP server on the port, "
                        "12 an RDHP host not on its port";

    ASSERT_EQ(start(true, [](ScriptedUserInterface&) {}), 0) << codes << "\n" << log();
    EXPECT_EQ(noted(), "setup\n") << "a new installation chooses without asking";
    const Ports chosen = readPorts();
    EXPECT_FALSE(chosen.autogenerate) << "the chosen UDP ports are kept, not derived again";
    // Further up: the TCP port by one at a time, the UDP ports by two, so that a client's and a
    // server's keep apart.
    EXPECT_GT(chosen.tcp, chosen.heldTcp);
    EXPECT_GT(chosen.server, chosen.heldServer);
    EXPECT_EQ((chosen.server - chosen.heldServer) % 2, 0);
    EXPECT_GT(chosen.client, chosen.heldClient);
    EXPECT_EQ((chosen.client - chosen.heldClient) % 2, 0);
    const std::string saved = TempDir::read(folder() / "User.xml");
    EXPECT_NE(saved.find(" port=\"" + std::to_string(chosen.tcp) + "\""), std::string::npos) << saved;
    EXPECT_NE(saved.find(" rdhpServerPort=\"" + std::to_string(chosen.server) + "\""), std::string::npos);
    EXPECT_NE(saved.find(" rdhpClientPort=\"" + std::to_string(chosen.client) + "\""), std::string::npos);
    EXPECT_NE(saved.find(" autogenerateRDHPPorts=\"0\""), std::string::npos);

    // The next start binds the kept ports; the defaults being taken again changes nothing.
    ASSERT_EQ(start(false, [](ScriptedUserInterface&) {}), 0) << codes << "\n" << log();
    EXPECT_EQ(noted(), "setup\n");
    const Ports kept = readPorts();
    EXPECT_EQ(std::tie(kept.tcp, kept.server, kept.client),
              std::tie(chosen.tcp, chosen.server, chosen.client));

    // Now another program holds the kept TCP port: the user is told and picks a free one in the
    // dialog, and the server starts on it in the same start.
    HeldPort other(SOCK_STREAM, chosen.tcp);
    ASSERT_EQ(other.port, chosen.tcp);
    const uint32_t picked = Testing::freeLoopbackPort();
    ASSERT_EQ(
        start(false,
              [&](ScriptedUserInterface& ui) { ui.changePortsTo = [picked] { globalUser->port = picked; }; }),
        0)
        << codes << "\n"
        << log();
    EXPECT_EQ(noted(), "setup\nbindingError " + std::to_string(chosen.tcp) + " " +
                           std::to_string(static_cast<int>(BIND_TCP_SERVER)) + "\n");
    EXPECT_EQ(readPorts().tcp, picked);
    EXPECT_NE(TempDir::read(folder() / "User.xml").find(" port=\"" + std::to_string(picked) + "\""),
              std::string::npos);
    EXPECT_NE(log().find("Corvane initialisation complete."), std::string::npos);
}

// A data folder made beforehand to hold constants.xml is a first start: the set-up runs and
// nothing is reported lost. Once an installation lives there, a user record or a data file that
// went missing is reported.
TEST_F(RootObjectLife, OnlyConstantsInTheFolderIsAFirstStartAndLaterLossesAreReported) {
    home.write("data/Corvane/constants.xml",
               "<constants><SUPERNODE_ADDRESS>127.0.0.1:1</SUPERNODE_ADDRESS></constants>");
    const uint32_t port = freePort();
    auto start = [&] {
        return Testing::runInChild([&] {
            static ScriptedUserInterface ui(notes(), port);
            VelmoraClass* root = construct(ui, {});
            root->loadUser();
            root->velmoraInit(nullptr, nullptr);
            root->shutdown(false, false);
            delete root;
            velmoraClass = nullptr;
            return 0;
        });
    };
    auto lost = [&] {
        const fs::path file = notes() + ".lost";
        std::string text = fs::exists(file) ? TempDir::read(file) : std::string();
        fs::remove(file);
        return text;
    };
    ASSERT_EQ(start(), 0) << log();
    EXPECT_EQ(noted(), "setup\n");
    EXPECT_EQ(lost(), "");
    EXPECT_FALSE(fs::exists(folder() / "firstrun"));

    const struct {
        const char* name;
        std::vector<const char*> removed;
        const char* told;
    } losses[] = {
        {"the data file", {"Data.xml", "Data.xml.bak"}, "dataFileCorrupted\n"},
        {"the user record", {"User.xml", "User.xml.bak"}, "userFileCorrupted\n"},
    };
    for (const auto& loss : losses) {
        SCOPED_TRACE(loss.name);
        for (const char* file : loss.removed)
            fs::remove(folder() / file);
        ASSERT_EQ(start(), 0) << log();
        EXPECT_EQ(lost(), loss.told);
    }
}

// A guest start runs the central server's handshake but neither the connectivity check nor the
// mail exchange, whatever constants.xml says, and watches no folder.
TEST_F(RootObjectLife, AGuestStartWatchesNothingAndOnlyGreetsTheServer) {
    home.write("data/Corvane/constants.xml",
               "<constants><STARTUP_HANDSHAKE_SUPERNODE>false</STARTUP_HANDSHAKE_SUPERNODE>"
               "<STARTUP_SEND_REC_MAIL>true</STARTUP_SEND_REC_MAIL>"
               "<STARTUP_CHECK_CONNECTIVITY>true</STARTUP_CHECK_CONNECTIVITY>"
               "<STARTUP_RDHP_ADDRESS_REG>false</STARTUP_RDHP_ADDRESS_REG>"
               "<SUPERNODE_ADDRESS>127.0.0.1:1</SUPERNODE_ADDRESS></constants>");
    // The handshake announces the buddy port: a real one, free a moment ago.
    const uint32_t port = freePort();
    for (const bool guest : {true, false}) {
        SCOPED_TRACE(guest ? "guest" : "ordinary");
        fs::remove_all(folder() / "Logs");
        const int result = Testing::runInChild([&] {
            static ScriptedUserInterface ui(notes(), port);
            VelmoraClass::InitArgs args;
            args.guestMode = guest;
            VelmoraClass* root = construct(ui, args, true);
            if (root->isGuestMode() != guest)
                return 9;
            root->loadUser();
            Platform::setDirectoryWatcherStartDelayMs(0);
            root->velmoraInit(nullptr, nullptr);
            if (guest &&
                (STARTUP_CHECK_CONNECTIVITY || STARTUP_SEND_REC_MAIL || !STARTUP_HANDSHAKE_SUPERNODE))
                return 10;
            if (!guest && (!STARTUP_SEND_REC_MAIL || STARTUP_HANDSHAKE_SUPERNODE))
                return 11;
            if (guest == Platform::isDirectoryWatcherRunning())
                return 12;
            root->shutdown(false, false);
            delete root;
            velmoraClass = nullptr;
            return 0;
        });
        EXPECT_EQ(result, 0)
            << "10 the guest's start-up checks, 11 the constants not taken, 12 the watching\n"
            << log();
        const bool snapshotsSkipped =
            log().find("Not starting file watcher snapshotting thread as we're running in guest mode") !=
            std::string::npos;
        EXPECT_EQ(snapshotsSkipped, guest);
    }
}

// An account on port 0 lets the system pick its buddy server's port: a guest start's handshake
// tells the central server the port the server listens on.
TEST_F(RootObjectLife, AGuestOnPortZeroTellsTheServerThePickedPort) {
    Testing::TestCertificates certificates;
    const std::string accounts = home.str() + "/accounts.sqlite";
    // The guest's address registrations get no datagram through: they are answered at once, so
    // that they end before the stop.
    StandInProcess standIn(certificates.serverKeyAndCertificate("server", "DNS:localhost,IP:127.0.0.1"),
                           accounts, std::chrono::milliseconds(0));
    ASSERT_NE(standIn.port, 0u);
    auto pointAtStandIn = [&] {
        SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
        SUPERNODE_ADDRESS = "127.0.0.1:" + std::to_string(standIn.port);
        STARTUP_RDHP_ADDRESS_REG = false;
    };
    // The account is made at the server first, by an ordinary start.
    ASSERT_EQ(Testing::runInChild([&] {
                  static ScriptedUserInterface ui(notes(), 0);
                  ui.createAtServer = true;
                  construct(ui, {});
                  pointAtStandIn();
                  return velmoraClass->loadUser() && globalUser ? 0 : 10;
              }),
              0)
        << log();
    const int result = Testing::runInChild([&] {
        ::alarm(600);
        static ScriptedUserInterface ui(notes(), 0);
        VelmoraClass::InitArgs args;
        args.guestMode = true;
        VelmoraClass* root = construct(ui, args);
        pointAtStandIn();
        root->loadUser();
        root->velmoraInit(nullptr, nullptr);
        if (!tcpRemoteBackupServer || tcpRemoteBackupServer->getListeningPorts().empty())
            return 10;
        const std::string listening = ":" + std::to_string(tcpRemoteBackupServer->getListeningPorts()[0]);
        // What the server recorded from the handshake's logon.
        const bool told = Testing::eventually(
            [&] {
                sqlite3* db = nullptr;
                std::string recorded;
                if (sqlite3_open_v2(accounts.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
                    sqlite3_busy_timeout(db, 5000);
                    sqlite3_stmt* statement = nullptr;
                    if (sqlite3_prepare_v2(db, "SELECT privateAddress FROM accounts WHERE id = 'alice'", -1,
                                           &statement, nullptr) == SQLITE_OK &&
                        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
                        recorded = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
                    sqlite3_finalize(statement);
                }
                sqlite3_close(db);
                return recorded.find(listening) != std::string::npos;
            },
            std::chrono::milliseconds(120000));
        root->shutdown(false, false);
        delete root;
        velmoraClass = nullptr;
        return told ? 0 : 11;
    });
    EXPECT_EQ(result, 0) << "10 no buddy server, 11 the server was not told its port\n" << log();
}

// "-uninstall" where no user was ever set up: a warning and exit code 0, before the set-up wizard.
TEST_F(RootObjectLife, UninstallWithoutAUserEndsBeforeTheSetUp) {
    const int result = Testing::runInChild([&] {
        static ScriptedUserInterface ui(notes(), 0);
        VelmoraClass::InitArgs args;
        args.uninstall = true;
        VelmoraClass* root = construct(ui, args);
        root->loadUser();
        return 10;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(noted(), "");
    EXPECT_FALSE(fs::exists(folder() / "User.xml"));
    EXPECT_NE(log().find("Was asked to uninstall but we haven't created the user yet - aborting"),
              std::string::npos);
}

// The road back: a file backed up to a disk location loses its local copy; a restore waits on the
// archive's download work, which the running program fetches from the location, and the file
// comes back byte for byte.
TEST_F(RootObjectLife, ARestoreComesBackFromTheLocationThroughTheDownloadWork) {
    const std::string content = "a note worth keeping " + std::string(5000, 'n');
    const fs::path restored = home.path() / "out/note.txt";
    const int result = Testing::runInChild([&] {
        // A restore that never ends fails the test instead of hanging it.
        ::alarm(600);
        static ScriptedUserInterface ui(notes(), 0);
        VelmoraClass* root = construct(ui, {});
        if (!root->loadUser())
            return 10;
        BACKUPMANAGER_DISPATCH_PAUSE = 50;
        SNAPSHOT_BACK_OFF_MS = 100;
        NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS = 100;
        AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS = 100;
        WATCH_FAIL_RETRY_MS = 100;
        Platform::setDirectoryWatcherStartDelayMs(0);
        fileWatcher->globalBackupResolutionSec = 0;
        root->velmoraInit(nullptr, nullptr);
        // The locations' full chunk lists reach the archive (a new installation learns its files
        // from them).
        if (getFullChunkListReceiver() == nullptr)
            return 16;

        // The file is there before its folder is watched: the folder's first scan finds it,
        // whenever the watch itself comes up.
        const fs::path watched = home.path() / "home/Documents";
        fs::create_directories(watched);
        std::ofstream(watched / "note.txt", std::ios::binary) << content;
        std::unique_ptr<FileSystemLocation> disk = FileSystemLocation::createNewInstance(
            BACKUP_LOCATION_FILE_SYSTEM, "alice", FilePath((home.path() / "disk").string()), "Disk", false,
            false);
        disk->connect();
        FileSystemLocation* location = disk.get();
        backupManager->getCollection().addLocation(disk.release());
        {
            BackupSets::Changes changes = fileWatcher->getBackupSets().makeChanges();
            if (changes.addDir(FilePath(watched.string())) != BackupSets::AR_ADDED)
                return 11;
            changes.applyChanges(false, nullptr);
        }
        WatchedFile file;
        const bool backedUp = Testing::eventually(
            [&] {
                std::vector<WatchedFile> files;
                WatchedFiles::getAllWatchedFiles(files, DBCV_COLUMNS);
                if (files.size() != 1 || files[0].getVersionCount() == 0)
                    return false;
                std::vector<Chunk> chunks;
                Chunk::getChunks(files[0], 0, chunks);
                for (const Chunk& chunk : chunks)
                    if (!location->hasChunk(chunk))
                        return false;
                file = files[0];
                return !chunks.empty();
            },
            std::chrono::milliseconds(240000));
        if (!backedUp)
            return 12;
        file.getVersion(0).deleteLocalCache();
        WatchedFile reread;
        if (!WatchedFiles::getWatchedFileForRun(file.getWatchedFileRun(), reread, DBCV_COLUMNS) ||
            !reread.getVersion(0).getFileData().empty())
            return 13;
        RecoverFiles restore(reread, 0, FilePath(restored.string()), nullptr);
        if (restore.getDownloadItems().size() != 1)
            return 14;
        if (!restore.run(nullptr).empty())
            return 15;
        root->shutdown(false, false);
        delete root;
        velmoraClass = nullptr;
        return getFullChunkListReceiver() == nullptr ? 0 : 17;
    });
    const std::string text = log();
    ASSERT_EQ(result, 0)
        << "10 no user, 11 no watched folder, 12 never backed up, 13 local copy kept, "
           "14 not a download, 15 restore problems, 16 no chunk-list receiver, 17 receiver left "
           "installed, 142 timed out\n"
        << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
    EXPECT_EQ(TempDir::read(restored), content);
}

// The uninstall with the central server's stand-in: without a connection the user is asked once;
// trying again (the server reachable by then) tells the server and both kinds of buddy, going on
// instead tells nobody and still removes the program's files.
TEST_F(RootObjectLife, UninstallWithoutAConnectionAsksWhetherToTryAgain) {
    Testing::TestCertificates certificates;
    const std::string serverKey =
        certificates.serverKeyAndCertificate("server", "DNS:localhost,IP:127.0.0.1");
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "tried again" : "gone on");
        fs::remove_all(home.path() / "data");
        fs::remove(notes());
        const std::string accounts = home.str() + (retry ? "/accounts-retry.sqlite" : "/accounts-on.sqlite");
        // The server the program knows, and the same server reachable elsewhere once the user
        // tries again: two stand-ins on one accounts file.
        auto standIn = std::make_unique<StandInProcess>(serverKey, accounts);
        auto later = std::make_unique<StandInProcess>(serverKey, accounts);
        ASSERT_NE(standIn->port, 0u);
        ASSERT_NE(later->port, 0u);
        const std::string live = "127.0.0.1:" + std::to_string(standIn->port);
        const uint16_t gone = standIn->port;
        const int result = Testing::runInChild([&] {
            static ScriptedUserInterface ui(notes(), 0);
            ui.createAtServer = true;
            // Set from the question, when the threads have ended.
            ui.retryAt = retry ? "127.0.0.1:" + std::to_string(later->port) : "";
            VelmoraClass* root = construct(ui, {});
            SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
            SUPERNODE_ADDRESS = live;
            // Two other users: bob backs up here, carol holds alice's backups.
            for (const char* other : {"bob", "carol"}) {
                auto* user = new User(true, nullptr);
                auto* client = new SuperNode(*user);
                user->setSuperNode(client);
                user->setEmail(std::string(other) + "@example.org");
                if (!user->createNewUser(UniqueID(other), L"other-pw", false))
                    return 10;
            }
            if (!root->loadUser())
                return 11;
            root->velmoraInit(nullptr, nullptr);
            globalUser->setPermissions({{UniqueID("bob"), true}, {UniqueID("dave"), false}});
            RemoteObjectDetails details;
            details.id = UniqueID("carol");
            details.setPublicKey(Testing::fixtureKeyText("other_public"));
            details.address = IPAddressMultiplePorts("127.0.0.1", {1});
            BuddyServices services;
            services.user = globalUser;
            services.work = root->getWorkManager();
            backupManager->getCollection().addLocation(
                std::make_unique<BackupBuddy>(true, details, services).release());
            std::ofstream(MY_FILES_DIR.toUTF8() + "/stored.xd") << "a stored version";
            // The connection is gone by the time the user uninstalls: the server has ended.
            standIn->kill();
            if (!Testing::eventually([&] { return refuses(gone); }))
                return 12;
            root->__uninstall(true, nullptr);
        });
        standIn.reset();
        later.reset();
        EXPECT_EQ(result, 0) << "10 no other users, 11 no user, 12 the server did not end";
        EXPECT_EQ(noted(), "setup\nno connection\n");
        EXPECT_FALSE(fs::exists(folder() / "MyFiles/stored.xd"));
        EXPECT_TRUE(fs::exists(folder() / "User.xml")) << "the uninstall keeps the user's record";

        StandIns::SuperNodeStandIn server;
        StandIns::SuperNodeAccounts model(server, accounts);
        EXPECT_EQ(model.toldUninstalled("alice"), retry);
        const std::vector<StandIns::SuperNodeAccounts::Mail> toBob = model.mailTo("bob");
        const std::vector<StandIns::SuperNodeAccounts::Mail> toCarol = model.mailTo("carol");
        if (retry) {
            ASSERT_EQ(toBob.size(), 1u);
            EXPECT_EQ(toBob[0].source, "alice");
            EXPECT_EQ(toBob[0].type, static_cast<unsigned>(OM_LIST_MY_CHUNKS_RESPONSE)) << "no chunks held";
            ASSERT_EQ(toCarol.size(), 1u);
            EXPECT_EQ(toCarol[0].source, "alice");
            EXPECT_EQ(toCarol[0].type, static_cast<unsigned>(OM_DELETE_ALL_FILES));
        } else {
            EXPECT_TRUE(toBob.empty());
            EXPECT_TRUE(toCarol.empty());
        }
        EXPECT_TRUE(model.mailTo("dave").empty()) << "a blocked buddy is told nothing";
    }
}

} // namespace
} // namespace Velmora
