#pragma once
// An HTTP CONNECT proxy on a loopback port of its own, for the TCP transport's tunnel. It
// records each request (everything up to the blank line) and answers with bytes the test
// chose; when the answer opens the tunnel it connects to the requested address and copies bytes
// both ways until either side closes. Connections are served one at a time on one thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Testing {

class ConnectProxyFixture {
public:
    // The answer: 200 with three header lines and the blank line, then the tunnel.
    static std::string tunnelReply() {
        return "HTTP/1.0 200 Connection established\r\nProxy-agent: fixture\r\nX-One: 1\r\nX-Two: 2\r\n\r\n";
    }

    ConnectProxyFixture();
    ~ConnectProxyFixture();
    ConnectProxyFixture(const ConnectProxyFixture&) = delete;
    ConnectProxyFixture& operator=(const ConnectProxyFixture&) = delete;

    uint32_t port() const { return boundPort; }
    // The reply to later requests; tunnel: whether the proxy then joins the target.
    void setReply(std::string bytes, bool tunnel);
    // Replies for the next requests in turn; the last one stays for the requests after them.
    struct Reply {
        std::string bytes;
        bool tunnel;
    };
    void setReplies(std::vector<Reply> replies);
    std::vector<std::string> requests() const;

private:
    void run();
    void serve(int client);

    int listener = -1;
    uint32_t boundPort = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<Reply> replies{{tunnelReply(), true}};
    size_t nextReply = 0;
    std::vector<std::string> received;
    std::thread thread;
};

} // namespace Velmora::Testing
