#pragma once
// Debian's prosody as the chat server of a test: on a free loopback port, with its own data
// folder, TLS required (or left out for the tests of a server without TLS), accounts made with
// prosodyctl, and ended by its process id when the test ends.

#include "support/TempDir.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace Velmora::Testing {

class ProsodyServer {
public:
    struct Options {
        // The hosts served; the first is the chat server of the program.
        std::vector<std::string> hosts = {"localhost"};
        // The combined key and certificate PEM file; empty: no TLS at all.
        std::string certificate;
    };

    explicit ProsodyServer(const Options& options);
    ~ProsodyServer();
    ProsodyServer(const ProsodyServer&) = delete;
    ProsodyServer& operator=(const ProsodyServer&) = delete;

    void registerAccount(const std::string& user, const std::string& host, const std::string& password);
    int port() const { return c2sPort; }
    // "localhost:<port>" for CHAT_SERVER_ADDRESS.
    std::string address(const std::string& host = "localhost") const;
    std::string log() const;

private:
    void run(const std::vector<std::string>& arguments, bool wait);

    TempDir folder;
    std::string config;
    int c2sPort = 0;
    pid_t server = -1;
};

} // namespace Velmora::Testing
