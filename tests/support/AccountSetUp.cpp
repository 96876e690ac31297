/*
 * Fills and registers a new user record through globalUser, runs two helper programs over pipes,
 * and tries the server connection from a forked child. Both program classes rest on the same
 * helpers: the constructor spawns and blocks until one line of output gives the port or host, and
 * stop() or the destructor ends and reaps the process. A failed start throws nothing here, so a
 * caller sees it in a zero port or an empty host.
 */
#include "support/AccountSetUp.h"

#include "platform/Lifecycle.h"
#include "root/VelmoraClass.h"
#include "runtime/UniqueID.h"
#include "runtime/XmlReader.h"
#include "supernode/SecretStore.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Velmora::Testing {

bool AccountSetUp::setupUserForFirstTime() {
    notices.push_back("setup");
    // With defaultPorts the record's present values are written back unchanged, since deSerialise
    // below reads its ports from this text; otherwise the given port is used with both RDHP ports
    // 0 and autogeneration off.
    const std::string ports =
        defaultPorts ? "port=\"" + std::to_string(globalUser->port) + "\" rdhpServerPort=\"" +
                           std::to_string(globalUser->rdhpServerPort) + "\" rdhpClientPort=\"" +
                           std::to_string(globalUser->rdhpClientPort) + "\" autogenerateRDHPPorts=\"" +
                           (globalUser->autogenerateRDHPPorts ? "1" : "0") + "\""
                     : "port=\"" + std::to_string(port) +
                           "\" rdhpServerPort=\"0\" rdhpClientPort=\"0\" autogenerateRDHPPorts=\"0\"";
    // The id goes into the attribute unescaped, so it must hold no quote, ampersand or angle
    // bracket.
    XmlReader reader{"<User uniqueCounter=\"3\" uniqueId=\"" + id + "\" " + ports +
                     " filenameKey=\"AAAA\" fileKey=\"AAAA\" "
                     "publicKey=\"PUB\" privateKey=\"PRIVATE-KEY\" connectType=\"1\" "
                     "publicAddress=\"127.0.0.1\" useUPnP=\"0\">"
                     "<Permissions></Permissions>\n<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n"};
    if (!globalUser->deSerialise(&reader)) {
        std::fprintf(stderr, "the new record was refused\n");
        return false;
    }
    if (existing)
        return globalUser->recoverExistingUser(UniqueID(id), password);
    globalUser->setEmail(id + "@example.org");
    // New keys, made and stored at the server with the account.
    return globalUser->createNewUser(UniqueID(id), password, false);
}

namespace {

// Starts the program with the arguments and returns its first line of output (without the line
// end), which it writes once it listens; empty when it did not start or said nothing.
std::string spawnAndReadFirstLine(const std::vector<std::string>& arguments, pid_t& pid) {
    int out[2];
    if (::pipe(out) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    // argv needs writable char pointers, so they point into these copies, which must stay
    // unchanged until posix_spawn has returned.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The path is used as given, without a PATH search. On failure pid becomes -1, the value
    // stopChild takes as nothing to stop.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end has to be closed by now: while it stayed open, a program that exits
    // silently would never give end of file, and fgets would block forever.
    FILE* output = ::fdopen(out[0], "r");
    char line[256] = {};
    std::string first;
    if (output && std::fgets(line, sizeof line, output))
        first = line;
    // fclose also closes the descriptor under the stream, so a direct close is right only when
    // fdopen failed.
    if (output)
        std::fclose(output);
    else
        ::close(out[0]);
    while (!first.empty() && (first.back() == '\n' || first.back() == '\r'))
        first.pop_back();
    return first;
}

// Waits until the program has ended, so that no zombie stays and its files are no longer in use.
// Resetting pid makes a second call, such as the destructor's after stop(), do nothing instead of
// signalling a process that has since got the same number.
void stopChild(pid_t& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

std::string binary(const std::string& name) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/" + name;
}

} // namespace

StandInProgram::StandInProgram(const std::string& keyAndCertificate, const std::string& accountsFile,
                               const std::vector<std::string>& arguments)
    : accountsFile(accountsFile) {
    std::vector<std::string> command{binary("corvane_supernode_standin"), "--tls", keyAndCertificate, "--db",
                                     accountsFile};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // Its first line is its endpoint, "https://127.0.0.1:PORT...", once it listens.
    const std::string endpoint = spawnAndReadFirstLine(command, pid);
    const size_t colon = endpoint.rfind(':');
    if (colon != std::string::npos)
        port = static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1));
}

StandInProgram::StandInProgram(const TempDir& root, const TestCertificates& certificates,
                               const std::vector<std::string>& arguments)
    : StandInProgram(certificates.serverKeyAndCertificate("server", "DNS:localhost,IP:127.0.0.1"),
                     root.str() + "/accounts.sqlite", arguments) {}

StandInProgram::~StandInProgram() {
    stop();
}

void StandInProgram::stop() {
    stopChild(pid);
}

CloudStoreProgram::CloudStoreProgram(const std::string& keyAndCertificate, const std::string& appKey,
                                     const std::string& user, const std::string& passwordFile) {
    // Its first line is its host, "127.0.0.1:PORT", once it listens.
    host = spawnAndReadFirstLine({binary("corvane_cloudstore_standin"), "--tls", keyAndCertificate,
                                  "--app-key", appKey, "--user", user, "--password-file", passwordFile},
                                 pid);
    // rfind with position 0 is a prefix test. Any other first line, an error message for one,
    // leaves host empty, while pid is kept so that the destructor still ends the program.
    if (host.rfind("127.0.0.1:", 0) != 0)
        host.clear();
}

CloudStoreProgram::~CloudStoreProgram() {
    stop();
}

void CloudStoreProgram::stop() {
    stopChild(pid);
}

// Outcome bits add up: 7 is server found with both directions working, 12 a network failure with
// outgoing connections working. 100 means no usable user, and runInChild's own codes can come back
// too: 126 for another exception, 142 when the alarm's SIGALRM ends a hung child.
int connectionCheck(const std::string& dataFolder, const std::string& secretKeyFile) {
    return runInChild([&] {
        ::alarm(120);
        Platform::init();
        // Static, since the root object keeps using this pointer after the lambda's locals are
        // gone.
        static AccountSetUp ui("", L"", 0);
        setSecretKeyFile(FilePath(secretKeyFile));
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        velmoraClass = new VelmoraClass(&ui, FilePath(dataFolder), FilePath(bin ? bin : "."), {});
        if (velmoraClass->loadUser() || !superNode)
            return 100;
        // The outgoing test needs no log-on; the dialog runs it after the others.
        const int outgoing = superNode->outgoingTcpConnectTest() ? OUTGOING : 0;
        try {
            superNode->logon();
            return SERVER_FOUND | (superNode->amIReachable() ? INCOMING : 0) | outgoing;
        } catch (const NetworkException&) {
            return NETWORK_FAILURE | outgoing;
        }
    });
}

} // namespace Velmora::Testing
