#pragma once
// Who holds a local port, as far as this user may see: the kernel's socket tables under /proc/net
// give the socket and its owner's uid, the processes' descriptor folders the process (those of
// other users stay closed to an unprivileged user, so then only the owner is known). Used to say
// what stands in the way when a server's port is taken.

#include <cstdint>
#include <string>

namespace Velmora::Platform {

enum class PortProtocol { TCP, UDP };

struct PortHolder {
    bool found = false; // a socket listens on the TCP port, or is bound to the UDP port
    uint32_t uid = 0;
    int pid = -1;        // -1: the process is not known
    std::string command; // the process's name (comm), when known
};

// Reads procRoot/net/{tcp,tcp6} or {udp,udp6} and procRoot/<pid>/fd.
PortHolder findPortHolder(PortProtocol protocol, uint32_t port, const std::string& procRoot = "/proc");

// "corvane (process 4242, user alice)", "a program of user alice", or "" when nothing is known.
std::string describePortHolder(PortProtocol protocol, uint32_t port, const std::string& procRoot = "/proc");

} // namespace Velmora::Platform
