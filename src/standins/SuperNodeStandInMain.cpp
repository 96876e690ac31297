// Runs the central server's stand-in until it is interrupted, so the program can be pointed at it
// by hand. Its accounts live in the SQLite file given (in memory without one), so they survive a
// restart.
//   corvane_supernode_standin [--tls KEY_AND_CERTIFICATE.pem] [--db ACCOUNTS.sqlite]
//                             [--listen ADDRESS] [--port PORT] [--registration-port PORT]
//                             [--hello-port PORT] [--withhold-punches] [--cloud-storage ID:PASSWORD_FILE]...
//                             [--counts FILE]
// --listen: the IPv4 address it listens on, 127.0.0.1 unless given.
// --port: the port it listens on, a free one unless given; a fixed port lets constants.xml keep
// naming the same server across restarts.
// --registration-port: the UDP port that takes the RDHP address registrations (the program's
// RDHP_SUPERNODE_REG_PORT), a free one unless given; its second line of output names it.
// --hello-port: the TCP port that greets the connection check's outgoing test with "hello" (the
// program's SUPERNODE_TCP_TEST_PORT), a free one unless given; its third line names it.
// --withhold-punches: no buddy is asked to punch, so an RDHP connect through address translators
// fails.
// --cloud-storage: the account ID (made already or later) has storage at the cloud store, under the
// user name ID and the password on the first line of the file (the cloud store's stand-in is given
// the same); it may be given for several accounts. The account's installations learn the cloud
// location from its list of other backup locations and the password as its web-store key.
// --counts: on SIGUSR1 the requests received so far are written to FILE, one "OPERATION COUNT" line
// each ("GET" the push checks), after a first line "requests N" numbering the writes, and the file
// is renamed into place whole. The server keeps no request beyond these counts.

#include "platform/Lifecycle.h"
#include "standins/SuperNodeAccounts.h"
#include "standins/SuperNodeStandIn.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <signal.h>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const USAGE = " [--tls KEY_AND_CERTIFICATE.pem] [--db ACCOUNTS.sqlite] [--listen ADDRESS] "
                          "[--port PORT] [--registration-port PORT] [--hello-port PORT] [--withhold-punches] "
                          "[--cloud-storage ID:PASSWORD_FILE]... [--counts FILE]\n";

// A port number 1..65535 written as decimal digits only; 0 when the text is none.
std::uint16_t parsePort(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] < '0' || text[0] > '9' || value == 0 ||
        value > 65535)
        return 0;
    return static_cast<std::uint16_t>(value);
}

// The counts as --counts describes, written beside the file and renamed over it.
void writeCounts(const std::string& file, const std::map<std::string, std::uint64_t>& counts,
                 unsigned serial) {
    const std::string part = file + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        out << "requests " << serial << "\n";
        for (const auto& [operation, count] : counts)
            out << (operation.empty() ? "-" : operation) << " " << count << "\n";
        if (!out)
            return;
    }
    std::rename(part.c_str(), file.c_str());
}

} // namespace

int main(int argc, char** argv) {
    Velmora::StandIns::SuperNodeStandIn::Tls tls;
    std::string database = ":memory:";
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 0;
    std::uint16_t registrationPort = 0;
    std::uint16_t helloPort = 0;
    bool withholdPunches = false;
    std::string countsFile;
    std::vector<std::pair<std::string, std::string>> cloudStorage; // account, web-store password
    const std::map<std::string, std::uint16_t*> portOptions = {
        {"--port", &port}, {"--registration-port", &registrationPort}, {"--hello-port", &helloPort}};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tls") == 0 && i + 1 < argc) {
            tls.keyAndCertificateFile = argv[++i];
        } else if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
            database = argv[++i];
        } else if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            listenAddress = argv[++i];
        } else if (const auto found = portOptions.find(argv[i]); found != portOptions.end() && i + 1 < argc) {
            *found->second = parsePort(argv[++i]);
            if (*found->second == 0) {
                std::cerr << argv[0] << ": " << found->first << " needs a port number from 1 to 65535, not \""
                          << argv[i] << "\"\n";
                return 2;
            }
        } else if (std::strcmp(argv[i], "--cloud-storage") == 0 && i + 1 < argc) {
            // The password from a file, so that it shows in no process listing.
            const std::string given = argv[++i];
            const size_t colon = given.find(':');
            std::string password;
            if (colon != std::string::npos && colon > 0) {
                std::ifstream file(given.substr(colon + 1));
                std::getline(file, password);
            }
            if (password.empty()) {
                std::cerr << argv[0] << ": --cloud-storage needs an account and a file holding its password"
                          << " (ID:PASSWORD_FILE), not \"" << given << "\"\n";
                return 2;
            }
            cloudStorage.emplace_back(given.substr(0, colon), password);
        } else if (std::strcmp(argv[i], "--counts") == 0 && i + 1 < argc) {
            countsFile = argv[++i];
        } else if (std::strcmp(argv[i], "--withhold-punches") == 0) {
            withholdPunches = true;
        } else {
            std::cerr << "usage: " << argv[0] << USAGE;
            return 2;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Velmora::Platform::init();
    try {
        auto server = tls.keyAndCertificateFile.empty()
                          ? std::make_unique<Velmora::StandIns::SuperNodeStandIn>(listenAddress, port)
                          : std::make_unique<Velmora::StandIns::SuperNodeStandIn>(tls, listenAddress, port);
        // Run by hand it serves for days: it keeps no request, only their counts.
        server->setRecordRequests(false);
        Velmora::StandIns::SuperNodeAccounts accounts(*server, database, listenAddress, registrationPort,
                                                      helloPort);
        accounts.setWithholdPunches(withholdPunches);
        for (const auto& [id, password] : cloudStorage)
            accounts.setCloudStorage(id, password);
        std::cout << server->endpoint(listenAddress == "0.0.0.0" ? "127.0.0.1" : listenAddress) << "\n"
                  << "registration port " << accounts.registrationPort() << "\n"
                  << "hello port " << accounts.helloPort() << std::endl;
        int signal = 0;
        unsigned serial = 0;
        while (sigwait(&stop, &signal) == 0 && signal == SIGUSR1)
            if (!countsFile.empty())
                writeCounts(countsFile, server->requestCounts(), ++serial);
        // The connections end before the accounts that their handlers use.
        server.reset();
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
    return 0;
}
