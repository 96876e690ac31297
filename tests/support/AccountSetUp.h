#pragma once
// A first start's set-up as the tests script it, and the central server's stand-in it reaches.
//
// AccountSetUp is the user interface of a root object on a data folder of its own: its set-up
// fills the new record as the set-up wizard does (the buddy port given, no RDHP ports, no router
// port mapping, which would reach the machine's own network) and creates the account at the
// central server the settings name; what the core tells is recorded.
//
// StandInProgram runs the stand-in as its own program on loopback over TLS, its accounts in a
// file, so that a test process that forks the root object's children starts no thread of its own;
// ended by its PID. CloudStoreProgram runs the cloud store's stand-in the same way, for one
// account.

#include "backup/UserInterface.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Velmora::Testing {

class TempDir;
class TestCertificates;

class AccountSetUp : public UserInterface {
public:
    AccountSetUp(std::string id, std::wstring password, uint32_t port)
        : id(std::move(id)), password(std::move(password)), port(port) {}
    bool setupUserForFirstTime() override;
    void userFileCorrupted() override { notices.push_back("userFileCorrupted"); }
    void dataFileCorrupted() override { notices.push_back("dataFileCorrupted"); }

    std::string id;
    std::wstring password;
    uint32_t port;
    // "Use existing account": the account's keys are recovered from the server instead of made.
    bool existing = false;
    // The ports as a new record has them, as the set-up wizard leaves them (the TCP default and
    // the RDHP ports derived from the machine's address), instead of the port given.
    bool defaultPorts = false;
    // "setup", "userFileCorrupted", "dataFileCorrupted" in the order they came.
    std::vector<std::string> notices;
};

class StandInProgram {
public:
    // The further arguments go to the program as they are (--cloud-storage ID:FILE, for one).
    StandInProgram(const std::string& keyAndCertificate, const std::string& accountsFile,
                   const std::vector<std::string>& arguments = {});
    // As the real-program tests run it: over TLS for localhost and 127.0.0.1 with the certificates'
    // "server" key, its accounts in accounts.sqlite in the root folder.
    StandInProgram(const TempDir& root, const TestCertificates& certificates,
                   const std::vector<std::string>& arguments = {});
    ~StandInProgram();
    StandInProgram(const StandInProgram&) = delete;
    StandInProgram& operator=(const StandInProgram&) = delete;
    void stop();
    // Its process id, for signals and sampling; -1 when it did not start or was stopped.
    pid_t processId() const { return pid; }

    uint16_t port = 0; // 0 when it did not start
    std::string accountsFile;

private:
    pid_t pid = -1;
};

// The server steps of the connection check as its dialog runs them, by the user of a data folder
// that a running program may hold (the user is loaded, nothing started), in a child process: what
// passed, or that the server could not be reached. The secret key file is the user's.
enum ConnectionCheckOutcome { SERVER_FOUND = 1, INCOMING = 2, OUTGOING = 4, NETWORK_FAILURE = 8 };
int connectionCheck(const std::string& dataFolder, const std::string& secretKeyFile);

class CloudStoreProgram {
public:
    // The account's user name and the file whose first line is its password.
    CloudStoreProgram(const std::string& keyAndCertificate, const std::string& appKey,
                      const std::string& user, const std::string& passwordFile);
    ~CloudStoreProgram();
    CloudStoreProgram(const CloudStoreProgram&) = delete;
    CloudStoreProgram& operator=(const CloudStoreProgram&) = delete;
    void stop();

    std::string host; // "127.0.0.1:PORT"; empty when it did not start

private:
    pid_t pid = -1;
};

} // namespace Velmora::Testing
