#include "network/WrapperSocket.h"

#include "platform/Exceptions.h"
#include "platform/Logging.h"

namespace Velmora {

Socket& WrapperSocket::requireChild() {
    if (!child)
        THROW_EXCEPTION(NetworkException("Socket not created yet!"));
    return *child;
}

void WrapperSocket::connect(ProgressCallback* progress) {
    std::unique_ptr<Socket> connected = connectChild(progress);
    if (!connected)
        THROW_EXCEPTION(NetworkException("Child socket failed to connect"));
    child = std::move(connected);
    setAddress(child->getAddress());
    setConnected(true);
}

bool WrapperSocket::isConnected() {
    return requireChild().isConnected();
}

void WrapperSocket::disconnect(bool tellPeer) {
    // The goodbye travels in this socket's own session (encrypted when it is): the child's own
    // framing would reach the far end's session as bytes it cannot read.
    if (tellPeer && child && Socket::isConnected()) {
        try {
            if (child->isConnected())
                sendControlType(ControlType::DISCONNECT);
        } catch (NetworkException&) {
        }
    }
    setConnected(false);
    if (child)
        child->disconnect(false);
}

bool WrapperSocket::isLocalNetwork() {
    return requireChild().isLocalNetwork();
}

void WrapperSocket::closeTransport() {
    requireChild().closeTransport();
}

void WrapperSocket::connectTransport(ProgressCallback*) {
    THROW_EXCEPTION(InvalidArgException("Shouldn't have been called"));
}

uint32_t WrapperSocket::getMaxPacketSize() {
    return requireChild().getMaxPacketSize();
}

uint32_t WrapperSocket::receive(char* buffer, uint32_t length, bool useTimeout) {
    return requireChild().receive(buffer, length, useTimeout);
}

uint32_t WrapperSocket::send(const char* buffer, uint32_t length) {
    return requireChild().send(buffer, length);
}

void WrapperSocket::wake() {
    // The child is set once, on the owning thread, before the socket is ever shared.
    if (child)
        child->wake();
}

} // namespace Velmora
