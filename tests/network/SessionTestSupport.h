#pragma once
// A socket over one end of a Unix stream-socket pair, for session and framing tests: real
// descriptors and the platform's send and receive, with every packet the session hands to the
// transport recorded, and an optional hook that may change a packet before it leaves (the
// attacker on the path).

#include "network/Socket.h"
#include "platform/Exceptions.h"
#include "platform/Sockets.h"
#include "supernode/UserKeys.h"

#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Velmora::Testing {

class PairSocket : public Socket {
public:
    // Incoming (accepted) end.
    PairSocket(const UserKeys* user, int fd) : Socket(user), fd(fd) {}
    // Outgoing end for the peer of that id; its transport is already there.
    PairSocket(const UserKeys* user, std::string peerId, int fd) : Socket(user, std::move(peerId)), fd(fd) {}
    ~PairSocket() override { PairSocket::closeTransport(); }

    // A session from given keys (both ends the same), and the choice of digesting large values
    // on the helper thread, for tests that compare the bytes of both ways.
    using Socket::setDigestAheadFrom;
    using Socket::startSession;

    bool isLocalNetwork() override { return true; }
    void closeTransport() override {
        if (fd >= 0)
            Platform::closeSocket(fd);
        fd = -1;
        ++closeCount;
    }
    void connectTransport(ProgressCallback*) override {
        if (fd < 0)
            THROW_EXCEPTION(NetworkException("Socket not created"));
        setAddress(IPAddressAndPort("127.0.0.1", 1));
    }
    uint32_t getMaxPacketSize() override { return packetSize; }
    uint32_t receive(char* buffer, uint32_t length, bool useTimeout) override {
        if (fd < 0)
            THROW_EXCEPTION(NetworkException("Socket not created"));
        return Platform::tcpReceive(fd, buffer, length, useTimeout ? receiveTimeoutMs : 0);
    }
    uint32_t send(const char* buffer, uint32_t length) override {
        if (fd < 0)
            THROW_EXCEPTION(NetworkException("Socket not created"));
        std::string packet(buffer, length);
        if (onSend)
            onSend(packet);
        packets.push_back(packet);
        Platform::tcpSend(fd, packet.data(), static_cast<uint32_t>(packet.size()));
        return length;
    }

    // Everything sent so far, in one string.
    std::string sentBytes() const {
        std::string all;
        for (const std::string& packet : packets)
            all += packet;
        return all;
    }

    int fd;
    uint32_t packetSize = 16384;
    uint32_t receiveTimeoutMs = 20000;
    std::vector<std::string> packets;
    std::function<void(std::string&)> onSend;
    int closeCount = 0;
};

// Two connected non-blocking descriptors.
inline std::pair<int, int> makeSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        THROW_EXCEPTION(Exception("socketpair failed", errno));
    return {fds[0], fds[1]};
}

// Runs the call and returns the message of what it threw ("" when nothing), disconnecting the
// socket after a failure as the server's connection thread and the pools do, so that the other
// end sees the connection end instead of waiting for its time-out.
inline std::string failureOf(Socket& socket, const std::function<void()>& call) {
    try {
        call();
        return "";
    } catch (ExceptionWithLine& e) {
        socket.disconnect(false);
        return e.getMessage();
    }
}

// A client (outgoing, expecting the server's id) and a server (incoming) end of one pair.
struct SessionPair {
    SessionPair(const UserKeys& clientUser, const UserKeys& serverUser) {
        auto [a, b] = makeSocketPair();
        client = std::make_unique<PairSocket>(&clientUser, serverUser.getUniqueID().toString(), a);
        server = std::make_unique<PairSocket>(&serverUser, b);
    }
    std::unique_ptr<PairSocket> client;
    std::unique_ptr<PairSocket> server;
};

} // namespace Velmora::Testing
