#pragma once
// What the TCP backup server needs of the user record's port settings. The user record
// implements it; tests give a table of ports.

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {

class ServerPorts {
public:
    virtual ~ServerPorts() = default;
    // The main port first, then the extra ports to listen on.
    virtual std::vector<uint32_t> getTCPPortsToBind() = 0;
    // The ports that failed to bind: recorded and logged; CannotBindToPortException when the main
    // port is among them.
    virtual void setBoundTCPPorts(const std::vector<uint32_t>& failedPorts) = 0;
    // The local address to listen on; empty: every interface.
    virtual std::string getBindAddress() = 0;
    // The port the system picked for a requested port 0, once the server listens on it.
    virtual void setPickedPort(uint32_t picked) { (void)picked; }
};

} // namespace Velmora
