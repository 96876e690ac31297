/*
 * Gives the calling process a network namespace that holds only loopback, then sets that interface
 * up through ioctl calls on a short-lived socket. Root unshares the network alone; another user
 * gets a user namespace with it, whose identity maps must be written next. The first step that
 * fails ends the call with its reason in why.
 */
#include "support/LoopbackOnly.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Testing {

namespace {

bool writeFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

} // namespace

bool enterLoopbackOnlyNetwork(std::string& why) {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("no network namespace: ") + std::strerror(errno);
            return false;
        }
    } else {
        // Read before unshare: inside the new user namespace both ids read as the overflow id
        // until the maps are written.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            why = std::string("no user and network namespace for this user: ") + std::strerror(errno);
            return false;
        }
        // The same user inside, so that the files made stay this user's.
        writeFile("/proc/self/setgroups", "deny");
        // Without privileges, gid_map can be written only after setgroups is denied. A map line is
        // inside id, outside id and length: user 1000 writes "1000 1000 1".
        if (!writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            why = "the user namespace's identities could not be mapped";
            return false;
        }
    }
    // A new namespace's loopback is down.
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = socket >= 0 && ::ioctl(socket, SIOCGIFFLAGS, &request) == 0;
    // IFF_UP is added to the flags just read, so the others stay as they were.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(socket, SIOCSIFFLAGS, &request) == 0;
    if (socket >= 0)
        ::close(socket);
    if (!up)
        why = std::string("the loopback interface could not be brought up: ") + std::strerror(errno);
    return up;
}

} // namespace Velmora::Testing
