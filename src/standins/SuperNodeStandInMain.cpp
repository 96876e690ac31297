// Runs the central server's stand-in on loopback until it is interrupted, so the program can be
// pointed at it by hand. Without handlers every operation answers with an empty reply.
//   corvane_supernode_standin [--tls KEY_AND_CERTIFICATE.pem]

#include "platform/Lifecycle.h"
#include "standins/SuperNodeStandIn.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <signal.h>

int main(int argc, char** argv) {
    Velmora::StandIns::SuperNodeStandIn::Tls tls;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tls") == 0 && i + 1 < argc) {
            tls.keyAndCertificateFile = argv[++i];
        } else {
            std::cerr << "usage: " << argv[0] << " [--tls KEY_AND_CERTIFICATE.pem]\n";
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
        std::cout << server->endpoint() << std::endl;
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
    return 0;
}
