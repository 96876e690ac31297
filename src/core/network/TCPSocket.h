#pragma once
// TCPSocket: the plain TCP transport of the peer session, over the platform's socket functions.
// An outgoing socket to a public address goes through the user's HTTP proxy when the user's
// settings name one for it (an HTTP/1.0 CONNECT tunnel). A non-blocking connect lets the
// multi-address connect race several addresses. Accepted connections of the TCP server are
// TCPSockets too.

#include "network/Socket.h"
#include "platform/Mutex.h"
#include "platform/Sockets.h"

#include <optional>

namespace Velmora {

// Reads a proxy's answer to CONNECT up to and including the blank line that ends it, and not one
// byte further: a status line whose second word is "200", then at most 1000 header lines.
// NetworkException "Unexpected HTTP response: ", "HTTP Connect request failed: ", "Didn't reach
// end of response after many lines - possible parse error?", "Line got too long; must be a parse
// error", or the transport's failure.
void readHttpConnectReply(Platform::SocketHandle socket);

class TCPSocket : public Socket {
public:
    // To the target for the peer of that id; isPublicAddress: one of the peer's public addresses
    // (only those may use the HTTP proxy).
    TCPSocket(const UserKeys* user, std::string expectedPeerId, IPAddressAndPort target,
              bool isPublicAddress);
    // An accepted connection (taken over) from the peer's port.
    TCPSocket(const UserKeys* user, Platform::SocketHandle handle, uint32_t peerPort);
    ~TCPSocket() override;

    bool isConnected() override;
    bool isLocalNetwork() override;
    void closeTransport() override;
    void connectTransport(ProgressCallback* progress) override;
    uint32_t getMaxPacketSize() override { return MAX_PACKET_SIZE; }
    uint32_t receive(char* buffer, uint32_t length, bool useTimeout) override;
    uint32_t send(const char* buffer, uint32_t length) override;
    void wake() override;

    virtual void startNonBlockingConnect();
    virtual bool finishNonBlockingConnect();
    // What is waiting now, without waiting; 0 when nothing is.
    virtual uint32_t receiveAvailable(char* buffer, uint32_t length);

    bool usesHttpProxy();
    // While set, a waiting receive gives up after TCP_SHORT_RECV_TIMEOUT_MS.
    void setShortReceiveTimeout(bool value) { shortReceiveTimeout = value; }
    uint32_t getTargetPort() const { return port; }

    static constexpr uint32_t MAX_PACKET_SIZE = 16384;
    static constexpr uint32_t MAX_PROXY_LINE = 65536;
    static constexpr int MAX_PROXY_HEADER_LINES = 1000;

private:
    void setTarget(const IPAddressAndPort& target);
    Platform::SocketHandle openProxyTunnel();
    Platform::SocketHandle currentHandle() const;

    bool shortReceiveTimeout = false;
    std::optional<bool> cachedLocality;
    bool nonBlockingConnectStarted = false;
    bool isPublicAddress = false;
    // The handle and whether it is valid, guarded so that wake() from another thread never
    // touches a descriptor after this socket's owner has closed it.
    Mutex handleMutex;
    bool created = false;
    Platform::SocketHandle handle = Platform::INVALID_SOCKET_HANDLE;
    std::string host;
    uint32_t port = 0;
};

} // namespace Velmora
