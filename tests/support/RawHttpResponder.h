#pragma once
// A tiny HTTP server on a loopback port of its own that records every request it receives and
// answers each with bytes the test wrote by hand. It covers what a real SOAP server cannot be made
// to send: other envelope versions and prefixes, malformed or oversized bodies, header entries.
// Connections are served one at a time, each closed after its reply.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Testing {

class RawHttpResponder {
public:
    struct Request {
        std::string requestLine;                    // "POST / HTTP/1.1"
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
    };

    RawHttpResponder();
    ~RawHttpResponder();
    RawHttpResponder(const RawHttpResponder&) = delete;
    RawHttpResponder& operator=(const RawHttpResponder&) = delete;

    std::uint16_t port() const { return boundPort; }
    // "http://127.0.0.1:<port>/"
    std::string url() const;

    // The bytes sent in answer to every later request.
    void setRawReply(std::string bytes);
    // An HTTP 200 reply with the given body and a correct Content-Length.
    void setReply(const std::string& body, const std::string& contentType = "text/xml; charset=utf-8");
    // A SOAP 1.1 envelope around the given body content.
    void setSoapReply(const std::string& bodyContent);
    // The head (status line and headers, up to and with the empty line), then body bytes without
    // end, until the client closes the connection or the responder ends.
    void setEndlessReply(std::string head);
    // The head, then the piece again and again, one every interval, for at most the given time
    // (or until the client closes the connection or the responder ends): a server that keeps a
    // reply alive with a trickle, header lines or blanks, and never completes it.
    void setTricklingReply(std::string head, std::string piece, std::chrono::milliseconds interval,
                           std::chrono::milliseconds lasting);

    std::vector<Request> requests() const;

private:
    void serve();
    void handle(int connection);
    void sendEndlessly(int connection);
    void trickle(int connection, const std::string& piece, std::chrono::milliseconds interval,
                 std::chrono::milliseconds lasting);

    int listener = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::uint16_t boundPort = 0;
    mutable std::mutex lock;
    std::string reply;
    bool endless = false;
    std::string tricklePiece; // not empty: the reply trickles
    std::chrono::milliseconds trickleInterval{0};
    std::chrono::milliseconds trickleLasting{0};
    std::vector<Request> received;
    std::thread server;
};

// The opening of a SOAP 1.1 envelope that declares the cv namespace, and its closing.
extern const char* const SOAP11_ENVELOPE_START;
extern const char* const SOAP11_ENVELOPE_END;

} // namespace Velmora::Testing
