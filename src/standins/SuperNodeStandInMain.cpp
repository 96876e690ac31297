// Runs the central server's stand-in on loopback until it is interrupted, so the program can be
// pointed at it by hand. Its accounts live in the SQLite file given (in memory without one), so
// they survive a restart.
//   corvane_supernode_standin [--tls KEY_AND_CERTIFICATE.pem] [--db ACCOUNTS.sqlite] [--withhold-punches]
// --withhold-punches: no buddy is asked to punch, so an RDHP connect through address translators
// fails.

#include "platform/Lifecycle.h"
#include "standins/SuperNodeAccounts.h"
#include "standins/SuperNodeStandIn.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <signal.h>

int main(int argc, char** argv) {
    Velmora::StandIns::SuperNodeStandIn::Tls tls;
    std::string database = ":memory:";
    bool withholdPunches = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tls") == 0 && i + 1 < argc) {
            tls.keyAndCertificateFile = argv[++i];
        } else if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
            database = argv[++i];
        } else if (std::strcmp(argv[i], "--withhold-punches") == 0) {
            withholdPunches = true;
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--tls KEY_AND_CERTIFICATE.pem] [--db ACCOUNTS.sqlite] [--withhold-punches]\n";
            return 2;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Velmora::Platform::init();
    try {
        auto server = tls.keyAndCertificateFile.empty()
                          ? std::make_unique<Velmora::StandIns::SuperNodeStandIn>()
                          : std::make_unique<Velmora::StandIns::SuperNodeStandIn>(tls);
        Velmora::StandIns::SuperNodeAccounts accounts(*server, database);
        accounts.setWithholdPunches(withholdPunches);
        std::cout << server->endpoint() << std::endl;
        int signal = 0;
        sigwait(&stop, &signal);
        // The connections end before the accounts that their handlers use.
        server.reset();
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
    return 0;
}
