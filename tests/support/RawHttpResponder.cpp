/*
 * Serves one client at a time from a background thread that shares two things with the test's
 * thread: the reply settings and the list of received requests, both guarded by one mutex. The
 * accept loop passes each connection to a handler that reads a request, records it, copies the
 * current reply settings and then answers in one of three ways: a plain reply, an endless body or
 * a trickle. A pipe ends it all: the destructor writes one byte, which the accept loop and the two
 * long-running replies poll for beside their sockets.
 */
#include "support/RawHttpResponder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Testing {

const char* const SOAP11_ENVELOPE_START =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:cv=\"http://supernode.corvane.net\">"
    "<SOAP-ENV:Body>";
const char* const SOAP11_ENVELOPE_END = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

namespace {

// Reads until the peer closes, the deadline of the poll passes, or the request is complete.
bool readSome(int fd, std::string& into) {
    // One wait of at most 10 seconds and one recv for each call, so callers loop until they have
    // what they need. A timeout, an error and the peer's close all give false.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
        return false;
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part: of 100 bytes it may accept 60, and the next round then starts
        // at offset 60 with 40 left. MSG_NOSIGNAL turns a closed connection into an error return,
        // where SIGPIPE would by default end the whole test process.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the client stopped reading: what it refused is its business
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

RawHttpResponder::RawHttpResponder() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0)
        throw std::runtime_error("raw HTTP responder cannot listen");
    // The address was bound with port 0, so the system picked a free port; it has to be read back
    // here for port() and url().
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("raw HTTP responder cannot make its pipe");
    wakeRead = pipeEnds[0];
    wakeWrite = pipeEnds[1];
    // A valid empty 200 reply is in place before the thread starts, for requests that come before
    // the test sets one. The thread comes last because it uses the listener and the pipe at once.
    setReply("");
    server = std::thread([this] { serve(); });
}

RawHttpResponder::~RawHttpResponder() {
    // Nobody reads this byte, so the pipe stays readable: a trickle that ends because of it
    // returns to the accept loop, which sees it too. The descriptors are closed only after the
    // join, as the thread still polls them.
    const char byte = 0;
    (void)!write(wakeWrite, &byte, 1);
    server.join();
    close(listener);
    close(wakeRead);
    close(wakeWrite);
}

std::string RawHttpResponder::url() const {
    return "http://127.0.0.1:" + std::to_string(boundPort) + "/";
}

void RawHttpResponder::setRawReply(std::string bytes) {
    std::lock_guard<std::mutex> guard(lock);
    reply = std::move(bytes);
    // Each setter sets both mode fields, so no earlier endless or trickling mode lingers. A reply
    // already under way goes on with its own copies.
    endless = false;
    tricklePiece.clear();
}

void RawHttpResponder::setEndlessReply(std::string head) {
    std::lock_guard<std::mutex> guard(lock);
    reply = std::move(head);
    endless = true;
    tricklePiece.clear();
}

void RawHttpResponder::setTricklingReply(std::string head, std::string piece,
                                         std::chrono::milliseconds interval,
                                         std::chrono::milliseconds lasting) {
    std::lock_guard<std::mutex> guard(lock);
    reply = std::move(head);
    endless = false;
    tricklePiece = std::move(piece);
    trickleInterval = interval;
    trickleLasting = lasting;
}

void RawHttpResponder::setReply(const std::string& body, const std::string& contentType) {
    setRawReply("HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void RawHttpResponder::setSoapReply(const std::string& bodyContent) {
    setReply(SOAP11_ENVELOPE_START + bodyContent + SOAP11_ENVELOPE_END);
}

std::vector<RawHttpResponder::Request> RawHttpResponder::requests() const {
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

void RawHttpResponder::serve() {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the listener, so that a client still waiting is not accepted once the
        // responder is ending.
        if (fds[1].revents)
            return;
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        handle(connection);
        close(connection);
    }
}

void RawHttpResponder::handle(int connection) {
    std::string data;
    std::size_t headEnd;
    // The head may arrive in pieces, even split inside the empty line, so all the data is searched
    // again after each read. A client that leaves before the empty line is not recorded.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
        if (!readSome(connection, data))
            return;
    Request request;
    const std::string head = data.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    request.requestLine = head.substr(0, lineEnd);
    // For "GET / HTTP/1.1\r\nA: b", lineEnd is 14, the next line starts at 16 and no further break
    // is found, so "A: b" is taken to the end and the loop stops.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::size_t valueStart = colon + 1;
        while (valueStart < line.size() && line[valueStart] == ' ')
            ++valueStart;
        // A header that is repeated keeps only its last value.
        request.headers[name] = line.substr(valueStart);
    }
    std::size_t bodyLength = 0;
    if (auto length = request.headers.find("content-length"); length != request.headers.end())
        bodyLength = std::stoul(length->second);
    const std::size_t bodyStart = headEnd + 4;
    // With headEnd 40 and a Content-Length of 10, the body starts at 44 and reading goes on until
    // 54 bytes are there. A body that breaks off is still recorded, as far as it came.
    while (data.size() < bodyStart + bodyLength)
        if (!readSome(connection, data))
            break;
    request.body = data.substr(bodyStart);
    std::string answer;
    bool withoutEnd;
    std::string piece;
    std::chrono::milliseconds interval, lasting;
    {
        // Recorded before the answer goes out, so a client that has its reply finds its request in
        // requests(). Sending happens outside the lock, or a long reply would block the setters
        // and requests().
        std::lock_guard<std::mutex> guard(lock);
        received.push_back(std::move(request));
        answer = reply;
        withoutEnd = endless;
        piece = tricklePiece;
        interval = trickleInterval;
        lasting = trickleLasting;
    }
    sendAll(connection, answer);
    if (withoutEnd) {
        sendEndlessly(connection);
        return;
    }
    if (!piece.empty()) {
        trickle(connection, piece, interval, lasting);
        return;
    }
    // Ends only the sending side: the client sees the end of the reply while this side can still
    // read. Closing with unread bytes could reset the connection and cost the client part of the
    // reply.
    shutdown(connection, SHUT_WR);
    // Let the client read the reply before the connection goes: drain until it closes its end.
    std::string rest;
    while (readSome(connection, rest))
        rest.clear();
}

void RawHttpResponder::trickle(int connection, const std::string& piece, std::chrono::milliseconds interval,
                               std::chrono::milliseconds lasting) {
    // The time is checked before each wait, so the last piece can come after it: lasting 1000 ms
    // with an interval of 300 ms sends at about 300, 600, 900 and 1200 ms.
    const auto end = std::chrono::steady_clock::now() + lasting;
    while (std::chrono::steady_clock::now() < end) {
        // Waits out the interval, unless the client closes its end or the responder ends first.
        pollfd fds[2] = {{connection, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(interval.count()));
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0) {
            if (fds[1].revents)
                return;
            char buffer[4096];
            if (recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
                return; // closed by the client (or a reset)
            // Further bytes from the client are dropped, and the interval starts anew.
            continue;
        }
        if (send(connection, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0)
            return;
    }
}

void RawHttpResponder::sendEndlessly(int connection) {
    const std::string block(65536, 'z');
    for (;;) {
        pollfd fds[2] = {{connection, POLLOUT, 0}, {wakeRead, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP)))
            return;
        // MSG_DONTWAIT keeps a client that reads slowly from blocking the thread here, where the
        // wake pipe would go unseen. A partial send needs no offset, since every byte of the block
        // is the same.
        const ssize_t n = send(connection, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return; // the client closed its end
    }
}

} // namespace Velmora::Testing
