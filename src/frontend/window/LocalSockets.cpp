/*
 * Finds, opens and accepts Unix stream sockets placed beside the program's pipe path, for
 * processes of one user. socketPath builds a name inside the folder that socketFolder makes or
 * checks, listenAt and connectTo take such a path, and acceptThisUser takes the listener. The
 * socket functions report failure as -1 with errno set, while the folder check throws.
 */
#include "frontend/window/LocalSockets.h"

#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/NamedPipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Velmora::Frontend::LocalSockets {

std::string socketFolder() {
    const std::string pipe = Platform::getPipePath().toUTF8();
    const std::string folder = pipe.substr(0, pipe.rfind('/'));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The session's own runtime folder is used as it is; any other is made if missing and then
    // checked.
    if (!runtime || folder != runtime) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            THROW_EXCEPTION(Exception("Couldn't create the folder " + folder, errno));
        struct stat info {};
        // lstat doesn't follow a link, so a link in the folder's place is refused. Mode 0700
        // passes, while 0750 leaves 050 and throws.
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & 077) != 0)
            THROW_EXCEPTION(
                Exception("The folder " + folder + " is not a private folder of this user", EPERM));
    }
    return folder;
}

std::string socketPath(const std::string& suffix) {
    const std::string pipe = Platform::getPipePath().toUTF8();
    // The slash stays with the name: "/a/p" with the suffix ".x" gives "/a" + "/p" + ".x".
    return socketFolder() + pipe.substr(pipe.rfind('/')) + suffix;
}

namespace {

bool fillAddress(sockaddr_un& address, const std::string& path) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, as the copy needs one more byte for the ending zero.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

int connectTo(const std::string& path) {
    sockaddr_un address;
    if (!fillAddress(address, path))
        return -1;
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Kept because close may change errno, which the caller reads.
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

int listenAt(const std::string& path) {
    sockaddr_un address;
    if (!fillAddress(address, path))
        return -1;
    // The second round binds again after a dead socket was removed; if the name is taken once
    // more, it gives up.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (descriptor < 0)
            return -1;
        // The mode is set before listen, so nobody can connect to a socket open to others.
        if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            if (::chmod(path.c_str(), 0600) != 0 || ::listen(descriptor, 16) != 0) {
                const int error = errno;
                ::close(descriptor);
                ::unlink(path.c_str());
                errno = error;
                return -1;
            }
            return descriptor;
        }
        const int error = errno;
        ::close(descriptor);
        if (error != EADDRINUSE) {
            errno = error;
            return -1;
        }
        // Left by a program that died: nobody answers on it, so it is replaced.
        const int live = connectTo(path);
        if (live >= 0) {
            ::close(live);
            errno = EADDRINUSE;
            return -1;
        }
        struct stat info {};
        // Only a socket is removed; another kind of file at this path stays and the call fails.
        if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            ::unlink(path.c_str());
        else {
            errno = EADDRINUSE;
            return -1;
        }
    }
    errno = EADDRINUSE;
    return -1;
}

bool peerIsThisUser(int descriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == ::geteuid();
}

// Refused peers are closed and the next one is tried. A listener from listenAt doesn't block, so
// -1 with EAGAIN means that nobody is waiting.
int acceptThisUser(int listener) {
    for (;;) {
        const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0)
            return -1;
        if (peerIsThisUser(descriptor))
            return descriptor;
        LOG_WARNING("Refused a local connection of another user");
        ::close(descriptor);
    }
}

} // namespace Velmora::Frontend::LocalSockets
