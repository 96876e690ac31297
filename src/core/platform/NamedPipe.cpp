/*
 * Serves a per-user Unix stream socket as a limited set of pipe instances, one per connection. The
 * first createNamedPipe sets up the listening socket that later instances share; waitForPipeClient
 * then accepts a client into an instance, and readPipe and writePipe move its bytes until
 * closeInstance frees it. One PipeServer holds the shared state under its mutex, which is not held
 * while a thread blocks in poll, recv or send. That lets another thread stop the server or
 * disconnect clients in the meantime: an event descriptor wakes the waiters, and a shutdown wakes
 * the readers and writers.
 */
#include "platform/NamedPipe.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace Platform {

struct PipeInstance {
    // Stays -1 until waitForPipeClient has accepted a client.
    int descriptor = -1;
};

namespace {

struct PipeServer {
    std::mutex mutex;
    int listener = -1;
    int wake = -1; // readable once the server is stopped
    std::string path;
    // Counts instances from creation to closing, so those still waiting for a client take up a
    // place too.
    int instances = 0;
    std::set<PipeInstance*> connected; // instances with a client, for disconnectPipeClients
};

PipeServer& server() {
    static PipeServer* instance = new PipeServer(); // waiting threads may outlive static destruction
    return *instance;
}

std::string userName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit, hence the fixed size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // getpwuid_r returns 0 when the user simply has no entry, so the missing result is what is
    // tested and ENOENT stands in for the error.
    if (!found || !entry.pw_name || !*entry.pw_name)
        THROW_EXCEPTION(Exception("Failed to lookup username", error != 0 ? error : ENOENT));
    return entry.pw_name;
}

bool isFolder(const char* path) {
    struct stat info;
    // An unset, empty or relative path counts as no folder, which sends getPipePath to its
    // fallback under /tmp.
    return path && path[0] == '/' && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

[[noreturn]] void failCreate(int error) {
    THROW_EXCEPTION(Exception("Couldn't create named pipe", error));
}

// The fallback folder must be this user's own and closed to others, or someone else could
// answer in the program's place.
void ensurePrivateFolder(const std::string& folder) {
    // A folder that exists already is usual after an earlier run; whether it may be used is
    // decided by the checks below.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        failCreate(errno);
    struct stat info;
    // lstat does not follow links, so a symbolic link put in the folder's place fails the S_ISDIR
    // test.
    if (lstat(folder.c_str(), &info) != 0)
        failCreate(errno);
    // The mask 077 picks the group's and others' bits: mode 0700 leaves 0 and passes, 0755 leaves
    // 055 and is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        LOG_WARNING("The folder " + folder + " of the local socket is not a private folder of this user");
        failCreate(EPERM);
    }
}

int bindListener(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero. Linux gives sun_path 108 bytes, so 107
    // characters fit and 108 do not.
    if (path.size() >= sizeof address.sun_path)
        failCreate(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Two attempts at most: the second follows the removal of a dead instance's socket file. If
    // the name is taken again by then, the call fails instead of fighting over it.
    for (int attempt = 0;; ++attempt) {
        int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (descriptor < 0)
            failCreate(errno);
        if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Nobody can connect before listen, so the mode is in place before the first client.
            if (chmod(path.c_str(), 0600) != 0 || listen(descriptor, 64) != 0) {
                // Saved first, because close and unlink may change errno.
                int error = errno;
                close(descriptor);
                unlink(path.c_str());
                failCreate(error);
            }
            return descriptor;
        }
        int error = errno;
        close(descriptor);
        if (error != EADDRINUSE || attempt > 0)
            failCreate(error);
        // Something has the name: a live instance answers on it, a dead one's file does not.
        struct stat info;
        // Only a socket is ever removed; a file of another kind under this name is left in place
        // and the call fails.
        if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
            failCreate(EADDRINUSE);
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            failCreate(errno);
        // Only a refused connection shows that nobody listens. Other errors count as live, so in
        // doubt the file is kept.
        const bool live = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                          errno != ECONNREFUSED;
        close(probe);
        if (live) {
            LOG_WARNING("Another instance of the program answers on " + path +
                        "; the local socket is left to it");
            failCreate(EADDRINUSE);
        }
        LOG_DEBUG(3, "Replacing the local socket " + path + " left by an instance that has ended");
        unlink(path.c_str());
    }
}

// Refuses the connections waiting while every instance is in use.
void refuseWaiting(PipeServer& s) {
    // Called with the lock held. The listener does not block, so accept4 fails as soon as the
    // queue is empty, and that ends the loop.
    for (;;) {
        int connection = accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return;
        close(connection);
        LOG_WARNING("Refused a connection to the local socket: " + itos(MAX_PIPE_INSTANCES) +
                    " requests are being served");
    }
}

// Frees the instance as well, so the handle must not be used after this call. It takes the
// server's lock itself, so the caller must not hold it.
void closeInstance(PipeHandle pipe) {
    {
        // Closed under the lock, so that disconnectPipeClients never shuts a descriptor number
        // that was closed here and handed to someone else meanwhile.
        PipeServer& s = server();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.connected.erase(pipe);
        if (pipe->descriptor >= 0)
            close(pipe->descriptor);
        --s.instances;
    }
    delete pipe;
}

} // namespace

FilePath getPipePath() {
    const std::string name = "corvane_" + userName();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (isFolder(runtime))
        return FilePath(std::string(runtime)) / FilePath(name);
    return FilePath("/tmp/corvane-" + std::to_string(geteuid())) / FilePath(name);
}

PipeHandle createNamedPipe() {
    const FilePath path = getPipePath();
    PipeServer& s = server();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the first instance, or the first after stopPipeServer, sets up the socket. If a step
    // here throws, the listener stays -1 and the next call starts again.
    if (s.listener < 0) {
        const std::string native = path.toUTF8();
        if (!isFolder(std::getenv("XDG_RUNTIME_DIR")))
            ensurePrivateFolder(path.getParentFolder().toUTF8());
        if (s.wake < 0) {
            s.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (s.wake < 0)
                failCreate(errno);
        }
        uint64_t drained;
        // stopPipeServer leaves the event readable. Without draining it, each wait on the new
        // listener would end at once as stopped. The descriptor does not block, so the loop ends
        // when the counter is 0.
        while (read(s.wake, &drained, sizeof drained) > 0) {
        }
        s.listener = bindListener(native);
        // Kept so that stopPipeServer removes the file that was bound, even if the environment
        // would by then give another path.
        s.path = native;
    }
    // Clients already queued are turned away here, since no instance is free to take them. With 50
    // in use, the next call ends in EBUSY.
    if (s.instances >= MAX_PIPE_INSTANCES) {
        refuseWaiting(s);
        failCreate(EBUSY);
    }
    ++s.instances;
    return new PipeInstance();
}

void waitForPipeClient(PipeHandle pipe) {
    PipeServer& s = server();
    for (;;) {
        int listener, wake;
        {
            // Only the two numbers are copied under the lock; holding it through poll would block
            // stopPipeServer, which is meant to end this wait.
            std::lock_guard<std::mutex> lock(s.mutex);
            listener = s.listener;
            wake = s.wake;
        }
        // Reported when there is no listener, as after a stop.
        int error = EBADF;
        if (listener >= 0) {
            pollfd descriptors[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(descriptors, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
            } else if (descriptors[1].revents != 0) {
                error = ECANCELED; // stopped
            } else {
                int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) {
                    // Several threads may wake for one client. The listener does not block, so
                    // those that come too late get EAGAIN and go back to waiting.
                    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                        continue; // another waiter took it
                    error = errno;
                } else {
                    ucred peer{};
                    socklen_t length = sizeof peer;
                    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
                        peer.uid != geteuid()) {
                        LOG_WARNING("Refused a connection to the local socket from the user with uid " +
                                    std::to_string(peer.uid));
                        close(connection);
                        // A refused client does not use up the instance, which goes on waiting.
                        continue;
                    }
                    std::lock_guard<std::mutex> lock(s.mutex);
                    pipe->descriptor = connection;
                    s.connected.insert(pipe);
                    return;
                }
            }
        }
        closeInstance(pipe);
        THROW_EXCEPTION(Exception("Failed to wait for named pipe to be connected", error));
    }
}

// maxCount must be above 0: recv returns 0 for an empty buffer too, and that would be taken for
// the client having closed its end.
size_t readPipe(PipeHandle pipe, void* buffer, size_t maxCount) {
    for (;;) {
        ssize_t count = recv(pipe->descriptor, buffer, maxCount, 0);
        if (count > 0)
            return static_cast<size_t>(count);
        if (count < 0 && errno == EINTR)
            continue;
        const int error = count == 0 ? EPIPE : errno;
        closeInstance(pipe);
        THROW_EXCEPTION(Exception("Failed to read from named pipe", error));
    }
}

void writePipe(PipeHandle pipe, const void* buffer, size_t count) {
    const char* bytes = static_cast<const char*>(buffer);
    while (count > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into the error EPIPE; otherwise
        // SIGPIPE would by default end the process.
        ssize_t written = send(pipe->descriptor, bytes, count, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const int error = written == 0 ? EPIPE : errno;
            closeInstance(pipe);
            THROW_EXCEPTION(Exception("Failed to write to named pipe", error));
        }
        // send may take only a part: of 10000 bytes it may accept 4096, and the next round sends
        // the other 5904.
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}

void closePipe(PipeHandle pipe) {
    if (pipe)
        closeInstance(pipe);
}

void disconnectPipeClients() {
    PipeServer& s = server();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Shut down and not closed: a blocked recv or send returns, while the descriptor stays with
    // its owner, who closes it through closeInstance. This also leaves the set unchanged during
    // the loop.
    for (PipeInstance* pipe : s.connected)
        shutdown(pipe->descriptor, SHUT_RDWR);
}

void stopPipeServer() {
    PipeServer& s = server();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The event descriptor stays open for the next set-up; it is missing only if no instance was
    // ever asked for.
    if (s.wake >= 0) {
        const uint64_t one = 1;
        ssize_t written = write(s.wake, &one, sizeof one);
        (void)written;
    }
    if (s.listener >= 0) {
        unlink(s.path.c_str());
        close(s.listener);
        s.listener = -1;
    }
}

} // namespace Platform
} // namespace Velmora
