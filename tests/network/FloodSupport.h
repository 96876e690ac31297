#pragma once
// Strangers that flood a server on loopback, for the tests that a buddy is still served: TCP
// connections from many loopback addresses opened again as soon as the server closes them, and
// ENet connection requests sent as fast as a stranger can send them. Every flood goes to
// 127.0.0.1 only, stops when the test stops it and at the latest after its time and count bounds.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora::Testing {

// The loopback addresses 127.0.0.<first> ... 127.0.0.<first + count - 1>.
inline std::vector<std::string> loopbackAddresses(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back("127.0.0." + std::to_string(first + i));
    return out;
}

inline sockaddr_in loopbackAddress(const std::string& host, uint32_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

// A fixed number of TCP connections spread over the addresses; each is opened again once the
// server has closed it, but at most reconnectsPerSecond times a second. They never send a byte.
class ReconnectingTCPFlood {
public:
    ReconnectingTCPFlood(uint32_t port, const std::vector<std::string>& from, int connections,
                         int reconnectsPerSecond, std::chrono::seconds limit = std::chrono::seconds(120),
                         uint64_t maximumOpens = 2000000)
        : port(port), pause(std::chrono::milliseconds(1000 / std::max(1, reconnectsPerSecond))),
          end(std::chrono::steady_clock::now() + limit), maximumOpens(maximumOpens) {
        for (size_t a = 0; a < from.size(); ++a) {
            const int share = connections / static_cast<int>(from.size()) +
                              (static_cast<int>(a) < connections % static_cast<int>(from.size()) ? 1 : 0);
            threads.emplace_back([this, host = from[a], share] { run(host, share); });
        }
    }
    ~ReconnectingTCPFlood() { stop(); }
    ReconnectingTCPFlood(const ReconnectingTCPFlood&) = delete;
    ReconnectingTCPFlood& operator=(const ReconnectingTCPFlood&) = delete;

    void stop() {
        stopping.store(true);
        for (auto& thread : threads)
            if (thread.joinable())
                thread.join();
    }
    uint64_t getOpens() const { return opens.load(); }
    // Connections open now (connected or connecting).
    int getOpenNow() const { return openNow.load(); }

private:
    struct Slot {
        int fd = -1;
        std::chrono::steady_clock::time_point opened{};
    };

    bool done() const {
        return stopping.load() || std::chrono::steady_clock::now() > end || opens.load() >= maximumOpens;
    }
    // The server has closed its end (end of stream, reset or refusal); never waits.
    static bool closedByServer(int fd) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0)
            return false;
        if (entry.revents & (POLLERR | POLLHUP))
            return true;
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    void open(const std::string& host, Slot& slot) {
        slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        slot.opened = std::chrono::steady_clock::now();
        if (slot.fd < 0)
            return;
        sockaddr_in local = loopbackAddress(host, 0);
        sockaddr_in server = loopbackAddress("127.0.0.1", port);
        if (::bind(slot.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(slot.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
             errno != EINPROGRESS)) {
            ::close(slot.fd);
            slot.fd = -1;
            return;
        }
        opens.fetch_add(1);
        openNow.fetch_add(1);
    }
    void close(Slot& slot) {
        if (slot.fd < 0)
            return;
        ::close(slot.fd);
        slot.fd = -1;
        openNow.fetch_sub(1);
    }
    void run(const std::string& host, int count) {
        std::vector<Slot> slots(static_cast<size_t>(count));
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            for (Slot& slot : slots) {
                if (slot.fd >= 0 && !closedByServer(slot.fd))
                    continue;
                if (now - slot.opened < pause)
                    continue;
                close(slot);
                open(host, slot);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (Slot& slot : slots)
            close(slot);
    }

    const uint32_t port;
    const std::chrono::milliseconds pause;
    const std::chrono::steady_clock::time_point end;
    const uint64_t maximumOpens;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> opens{0};
    std::atomic<int> openNow{0};
    std::vector<std::thread> threads;
};

// ENet connection requests as a stranger sends them: one UDP socket per address, each request
// with a connection id of its own (so a server takes each for a new peer) and never answered.
class ENetConnectFlood {
public:
    ENetConnectFlood(uint32_t port, const std::vector<std::string>& from, int requestsPerSecond,
                     std::chrono::seconds limit = std::chrono::seconds(120),
                     uint64_t maximumRequests = 2000000)
        : port(port), perSecond(std::max(1, requestsPerSecond)),
          end(std::chrono::steady_clock::now() + limit), maximumRequests(maximumRequests) {
        for (const std::string& host : from)
            threads.emplace_back([this, host] { run(host); });
    }
    ~ENetConnectFlood() { stop(); }
    ENetConnectFlood(const ENetConnectFlood&) = delete;
    ENetConnectFlood& operator=(const ENetConnectFlood&) = delete;

    void stop() {
        stopping.store(true);
        for (auto& thread : threads)
            if (thread.joinable())
                thread.join();
    }
    uint64_t getRequests() const { return requests.load(); }

    // One CONNECT command of ENet 1.3's protocol: the header for a peer not yet known (peer id
    // 0xFFF, with a sent time), then the command with one channel and the given connection id.
    static std::string connectRequest(uint32_t connectId) {
        std::string out;
        auto u8 = [&](uint8_t v) { out += static_cast<char>(v); };
        auto u16 = [&](uint16_t v) {
            u8(static_cast<uint8_t>(v >> 8));
            u8(static_cast<uint8_t>(v & 0xff));
        };
        auto u32 = [&](uint32_t v) {
            u16(static_cast<uint16_t>(v >> 16));
            u16(static_cast<uint16_t>(v & 0xffff));
        };
        u16(0x8000 | 0x0FFF); // peer id 0xFFF, sent-time flag
        u16(0);               // sent time
        u8(0x80 | 2);         // CONNECT, acknowledge
        u8(0xFF);             // channel id of a command without channel
        u16(1);               // reliable sequence number
        u16(0);               // outgoing peer id
        u8(0xFF);             // incoming session id
        u8(0xFF);             // outgoing session id
        u32(1400);            // mtu
        u32(32768);           // window size
        u32(1);               // channel count
        u32(0);               // incoming bandwidth
        u32(0);               // outgoing bandwidth
        u32(5000);            // packet throttle interval
        u32(2);               // packet throttle acceleration
        u32(2);               // packet throttle deceleration
        u32(connectId);
        u32(0); // data
        return out;
    }

private:
    bool done() const {
        return stopping.load() || std::chrono::steady_clock::now() > end ||
               requests.load() >= maximumRequests;
    }
    void run(const std::string& host) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return;
        sockaddr_in local = loopbackAddress(host, 0);
        sockaddr_in server = loopbackAddress("127.0.0.1", port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return;
        }
        uint32_t connectId = static_cast<uint32_t>(std::hash<std::string>{}(host)) * 7919u;
        // Sent in bursts every 10 ms.
        const int burst = std::max(1, perSecond / 100);
        while (!done()) {
            for (int i = 0; i < burst; ++i) {
                const std::string request = connectRequest(++connectId);
                if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server),
                             sizeof server) > 0)
                    requests.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fd);
    }

    const uint32_t port;
    const int perSecond;
    const std::chrono::steady_clock::time_point end;
    const uint64_t maximumRequests;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> requests{0};
    std::vector<std::thread> threads;
};

} // namespace Velmora::Testing
