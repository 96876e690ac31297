#include "support/AccountSetUp.h"

#include "root/VelmoraClass.h"
#include "runtime/UniqueID.h"
#include "streams/XmlReader.h"
#include "supernode/User.h"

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
    XmlReader reader{"<User uniqueCounter=\"3\" uniqueId=\"" + id + "\" port=\"" + std::to_string(port) +
                     "\" rdhpServerPort=\"0\" rdhpClientPort=\"0\" filenameKey=\"AAAA\" fileKey=\"AAAA\" "
                     "publicKey=\"PUB\" privateKey=\"PRIVATE-KEY\" connectType=\"1\" "
                     "publicAddress=\"127.0.0.1\" autogenerateRDHPPorts=\"0\" useUPnP=\"0\">"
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

StandInProgram::StandInProgram(const std::string& keyAndCertificate, const std::string& accountsFile)
    : accountsFile(accountsFile) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    std::string program = std::string(bin ? bin : ".") + "/corvane_supernode_standin";
    std::string tls = "--tls", db = "--db", key = keyAndCertificate, file = accountsFile;
    int out[2];
    if (::pipe(out) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    char* argv[] = {program.data(), tls.data(), key.data(), db.data(), file.data(), nullptr};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Its first line is its endpoint, "https://127.0.0.1:PORT...", once it listens.
    FILE* output = ::fdopen(out[0], "r");
    char line[256] = {};
    if (output && std::fgets(line, sizeof line, output)) {
        const std::string endpoint(line);
        const size_t colon = endpoint.rfind(':');
        if (colon != std::string::npos)
            port = static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1));
    }
    if (output)
        std::fclose(output);
    else
        ::close(out[0]);
}

StandInProgram::~StandInProgram() {
    stop();
}

void StandInProgram::stop() {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

} // namespace Velmora::Testing
