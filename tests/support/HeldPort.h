#pragma once
// A socket of the test's on every address, on a port of the system's choice or on the port given:
// TCP listening, UDP bound. Port 0 when the port could not be had. Tests hold one to make a port
// taken for the code under test, or to learn a free one and let it go.

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Testing {

struct HeldPort {
    explicit HeldPort(int type = SOCK_STREAM, uint32_t wanted = 0) : fd(::socket(AF_INET, type, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(wanted));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            (type != SOCK_STREAM || ::listen(fd, 1) == 0) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int fd;
    uint32_t port = 0;
};

} // namespace Velmora::Testing
