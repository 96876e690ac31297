#include "frontend/window/SingleInstance.h"

#include "frontend/window/LocalSockets.h"
#include "platform/Logging.h"
#include "platform/NamedPipe.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Velmora::Frontend {

namespace {

constexpr size_t MAX_MESSAGE = 64 * 1024;

bool waitReadable(int descriptor, int timeoutMs) {
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) > 0;
}

bool sendAll(int descriptor, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(descriptor, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

SingleInstance::SingleInstance(std::string folder) {
    const std::string pipe = Platform::getPipePath().toUTF8();
    const std::string name = pipe.substr(pipe.rfind('/') + 1);
    if (folder.empty())
        folder = LocalSockets::socketFolder();
    lockFile = folder + "/" + name + ".lock";
    socketFile = folder + "/" + name + ".instance";
}

SingleInstance::~SingleInstance() {
    release();
}

bool SingleInstance::becomeFirst() {
    if (lockDescriptor >= 0)
        return true;
    const int descriptor = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        LOG_WARNING("Can't open the instance lock " + lockFile + ": " + std::strerror(errno));
        return false;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return false;
    }
    lockDescriptor = descriptor;
    // Holding the lock, any socket file left is a dead program's.
    ::unlink(socketFile.c_str());
    listener = LocalSockets::listenAt(socketFile);
    if (listener < 0) {
        LOG_WARNING("Can't listen for later starts at " + socketFile + ": " + std::strerror(errno));
        return true;
    }
    notifier = std::make_unique<QSocketNotifier>(listener, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, [this] { serveOne(); });
    return true;
}

void SingleInstance::serveOne() {
    const int connection = LocalSockets::acceptThisUser(listener);
    if (connection < 0)
        return;
    // The message: each argument followed by NUL, then one more NUL.
    std::string message;
    bool complete = false;
    char buffer[4096];
    while (!complete && message.size() < MAX_MESSAGE && waitReadable(connection, 2000)) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        message.append(buffer, static_cast<size_t>(got));
        complete =
            message.size() >= 1 &&
            (message == std::string(1, '\0') ||
             (message.size() >= 2 && message.compare(message.size() - 2, 2, std::string(2, '\0')) == 0));
    }
    if (!complete) {
        ::close(connection);
        return;
    }
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < message.size() - 1) {
        const size_t end = message.find('\0', start);
        arguments.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    // Acknowledged first: the handler may end this process (-exit) or open a modal question.
    sendAll(connection, "1");
    ::close(connection);
    if (onSecondStart)
        onSecondStart(arguments);
}

void SingleInstance::release() {
    notifier.reset();
    if (listener >= 0) {
        ::close(listener);
        ::unlink(socketFile.c_str());
        listener = -1;
    }
    if (lockDescriptor >= 0) {
        ::close(lockDescriptor);
        lockDescriptor = -1;
    }
}

bool SingleInstance::sendToFirst(const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit) const {
    std::string message;
    for (const std::string& argument : arguments) {
        if (argument.empty() || argument.find('\0') != std::string::npos)
            continue;
        message += argument;
        message.push_back('\0');
    }
    message.push_back('\0');
    if (arguments.empty())
        message = std::string(1, '\0');
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The first may still be setting its socket up: try again until the time is up.
    while (std::chrono::steady_clock::now() < deadline) {
        const int connection = LocalSockets::connectTo(socketFile);
        if (connection < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        bool acknowledged = false;
        if (LocalSockets::peerIsThisUser(connection) && sendAll(connection, message)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            char answer = 0;
            if (left.count() > 0 && waitReadable(connection, static_cast<int>(left.count())) &&
                ::recv(connection, &answer, 1, 0) == 1)
                acknowledged = answer == '1';
        }
        ::close(connection);
        return acknowledged;
    }
    return false;
}

} // namespace Velmora::Frontend
