/*
 * Answers CONNECT requests with scripted replies from a background thread. The constructor binds
 * the listener and starts run, which accepts one client at a time and hands it to serve; serve
 * reads and records the request, picks a reply and, if that reply asks for it, relays the tunnel.
 * The mutex guards the replies and the recorded requests, which the test's thread and the proxy
 * thread share. The stop flag ends run and the relay loop, whose polls wait at most 50 ms.
 */
#include "support/ConnectProxyFixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Testing {

namespace {

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

ConnectProxyFixture::ConnectProxyFixture() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname below reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0)
        throw std::runtime_error("proxy fixture cannot listen");
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    thread = std::thread([this] { run(); });
}

ConnectProxyFixture::~ConnectProxyFixture() {
    stopping.store(true);
    ::shutdown(listener, SHUT_RDWR);
    // Joining before the close keeps run from polling a descriptor number that may already belong
    // to something else.
    thread.join();
    ::close(listener);
}

void ConnectProxyFixture::setReply(std::string bytes, bool opensTunnel) {
    setReplies({{std::move(bytes), opensTunnel}});
}

void ConnectProxyFixture::setReplies(std::vector<Reply> list) {
    std::lock_guard<std::mutex> lock(mutex);
    // The list must not be empty: serve indexes it with size() - 1.
    replies = std::move(list);
    nextReply = 0;
}

std::vector<std::string> ConnectProxyFixture::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

void ConnectProxyFixture::run() {
    while (!stopping.load()) {
        pollfd entry{listener, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0)
            continue;
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        serve(client);
        ::close(client);
    }
}

void ConnectProxyFixture::serve(int client) {
    std::string request;
    char byte = 0;
    // Reading byte by byte stops exactly at the blank line, so bytes sent right behind it stay in
    // the socket for the relay.
    while (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0) {
        pollfd entry{client, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0 || ::recv(client, &byte, 1, 0) != 1)
            return;
        request += byte;
    }
    std::string answer;
    bool opensTunnel = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(request);
        // Past the end the last reply repeats: with two replies, requests 0, 1, 2, 3 get replies
        // 0, 1, 1, 1.
        const Reply& chosen = replies[std::min(nextReply, replies.size() - 1)];
        ++nextReply;
        answer = chosen.bytes;
        opensTunnel = chosen.tunnel;
    }
    if (!sendAll(client, answer.data(), answer.size()) || !opensTunnel)
        return;
    // "CONNECT host:port HTTP/1.0"
    const size_t start = request.find(' ') + 1;
    const size_t end = request.find(' ', start);
    const std::string target = request.substr(start, end - start);
    const size_t colon = target.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoul(target.substr(colon + 1))));
    // Takes a numeric IPv4 host only; a name ends the connection here, after the reply has gone
    // out.
    if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &address.sin_addr) != 1)
        return;
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0)
        return;
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(upstream);
        return;
    }
    pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16384];
    while (!stopping.load()) {
        if (::poll(both, 2, 50) <= 0)
            continue;
        bool closed = false;
        // 1 - i is the other side. POLLHUP also leads to recv, which hands over remaining bytes
        // before it returns 0.
        for (int i = 0; i < 2 && !closed; ++i) {
            if (!(both[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::recv(both[i].fd, buffer, sizeof(buffer), 0);
            if (n <= 0 || !sendAll(both[1 - i].fd, buffer, static_cast<size_t>(n)))
                closed = true;
        }
        if (closed)
            break;
    }
    ::close(upstream);
}

} // namespace Velmora::Testing
