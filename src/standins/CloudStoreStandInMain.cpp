// Runs the cloud store's stand-in on loopback HTTPS until it is interrupted, for one account, so
// the program can be pointed at it by hand; prints its host.
//   corvane_cloudstore_standin --tls KEY_AND_CERTIFICATE.pem --app-key KEY --user ID --password-file FILE

#include "platform/Lifecycle.h"
#include "standins/CloudStoreStandIn.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <signal.h>

int main(int argc, char** argv) {
    Velmora::StandIns::CloudStoreStandIn::Tls tls;
    Velmora::StandIns::CloudStoreStandIn::Account account;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--tls") == 0)
            tls.certificateFile = argv[i + 1];
        else if (std::strcmp(argv[i], "--app-key") == 0)
            account.appKey = argv[i + 1];
        else if (std::strcmp(argv[i], "--user") == 0)
            account.userName = argv[i + 1];
        else if (std::strcmp(argv[i], "--password-file") == 0) {
            // From a file, so that the password shows in no process listing.
            std::ifstream file(argv[i + 1]);
            std::getline(file, account.password);
        }
    }
    if (tls.certificateFile.empty() || account.userName.empty() || account.password.empty()) {
        std::cerr << "usage: " << argv[0]
                  << " --tls KEY_AND_CERTIFICATE.pem --app-key KEY --user ID --password-file FILE\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Velmora::Platform::init();
    try {
        Velmora::StandIns::CloudStoreStandIn server(tls, account);
        std::cout << server.host() << std::endl;
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
    return 0;
}
