#pragma once
// Makes new, unconnected connections to one fixed peer; the pool of that peer's connections asks
// it whenever it needs another.

#include <memory>

namespace Velmora {

class Socket;

class ISocketFactory {
public:
    virtual ~ISocketFactory() = default;
    // A new socket, not connected, owned by the caller.
    virtual std::unique_ptr<Socket> createSocket() = 0;
};

} // namespace Velmora
