#pragma once
// WrapperSocket: a socket that carries its own peer session over a child socket it creates when
// it connects. Its own state (authentication, encryption, digests) applies to what is sent
// through it; the child is only its byte transport, and the child's handshake (protocol version
// and ids) ran when the child connected.

#include "network/Socket.h"

#include <memory>

namespace Velmora {

class WrapperSocket : public Socket {
public:
    WrapperSocket(const UserKeys* user, std::string peerId) : Socket(user, std::move(peerId)) {}

    // child = connectChild(progress); none: NetworkException "Child socket failed to connect".
    void connect(ProgressCallback* progress = nullptr) override;
    bool isConnected() override;
    void disconnect(bool tellPeer) override;
    bool isLocalNetwork() override;
    void closeTransport() override;
    void connectTransport(ProgressCallback* progress) override;
    uint32_t getMaxPacketSize() override;
    uint32_t receive(char* buffer, uint32_t length, bool useTimeout) override;
    uint32_t send(const char* buffer, uint32_t length) override;
    void wake() override;

    // The connected child, or null.
    virtual std::unique_ptr<Socket> connectChild(ProgressCallback* progress) = 0;
    Socket* getChild() const { return child.get(); }

private:
    Socket& requireChild();
    std::unique_ptr<Socket> child;
};

} // namespace Velmora
