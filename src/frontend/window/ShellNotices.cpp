/*
 * Pushes changed paths to the connected readers over a local socket. There is no accept thread:
 * waiting connections are taken in only when notify or readerCount runs, and a dead reader is
 * noticed only when a send to it fails. One mutex guards the listener and the reader list, and a
 * listener of -1 means stopped, in which state notify does nothing. The free functions at the end
 * turn their argument into UTF-8 and pass it to the shared server.
 */
#include "frontend/window/ShellNotices.h"

#include "frontend/window/LocalSockets.h"
#include "platform/Logging.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Frontend {

// Allocated once and never deleted, so the destructor does not run for this instance at exit; the
// socket file goes away only through stop.
ShellEventServer& ShellEventServer::instance() {
    static ShellEventServer* server = new ShellEventServer();
    return *server;
}

ShellEventServer::~ShellEventServer() {
    stop();
}

bool ShellEventServer::start(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock);
    // A second start keeps the open listener and ignores the path given, even a different one.
    if (listener >= 0)
        return true;
    try {
        socketPath = path.empty() ? LocalSockets::socketPath(".events") : path;
    } catch (std::exception& e) {
        LOG_WARNING(std::string("No shell notices: ") + e.what());
        return false;
    }
    listener = LocalSockets::listenAt(socketPath);
    if (listener < 0) {
        LOG_WARNING("No shell notices: can't listen at " + socketPath + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// Closes the readers before the listener and unlinks the socket file only if this server was
// listening. Calling it again, or before start, does nothing.
void ShellEventServer::stop() {
    std::lock_guard<std::mutex> guard(lock);
    for (int reader : readers)
        ::close(reader);
    readers.clear();
    if (listener >= 0) {
        ::close(listener);
        ::unlink(socketPath.c_str());
        listener = -1;
    }
}

bool ShellEventServer::isRunning() const {
    std::lock_guard<std::mutex> guard(lock);
    return listener >= 0;
}

// The caller must hold the lock and have checked that listener is open. Connections are taken
// until acceptThisUser gives a negative result.
void ShellEventServer::acceptPending() {
    for (;;) {
        const int reader = LocalSockets::acceptThisUser(listener);
        if (reader < 0)
            return;
        // A reader over the limit is accepted and closed at once, so it sees the end of its stream
        // instead of waiting in the queue. With 8 connected, the ninth is turned away.
        if (readers.size() >= MAX_READERS) {
            ::close(reader);
            continue;
        }
        readers.push_back(reader);
    }
}

// Readers that have gone still count here until the next notify fails to reach them.
size_t ShellEventServer::readerCount() {
    std::lock_guard<std::mutex> guard(lock);
    if (listener >= 0)
        acceptPending();
    return readers.size();
}

void ShellEventServer::notify(const std::string& utf8Path) {
    std::lock_guard<std::mutex> guard(lock);
    if (listener < 0)
        return;
    acceptPending();
    // The NUL is part of what is sent: "/a" goes out as 3 bytes and the empty path as a single
    // NUL.
    std::string notice = utf8Path;
    notice.push_back('\0');
    // The predicate also closes the descriptor of each reader it drops, so closing and removal
    // from the list happen together. MSG_NOSIGNAL turns a vanished reader into a failed send
    // instead of a SIGPIPE that would end the program.
    readers.erase(std::remove_if(readers.begin(), readers.end(),
                                 [&notice](int reader) {
                                     // All or nothing: a partly written notice would break the
                                     // reader's stream, and a full buffer means a stuck reader.
                                     const ssize_t sent = ::send(reader, notice.data(), notice.size(),
                                                                 MSG_DONTWAIT | MSG_NOSIGNAL);
                                     if (sent == static_cast<ssize_t>(notice.size()))
                                         return false;
                                     ::close(reader);
                                     return true;
                                 }),
                  readers.end());
}

void UpdateShell() {
    ShellEventServer::instance().notify(std::string());
}

// An empty path sends the same notice as UpdateShell.
void UpdateShellItem(const FilePath& path) {
    ShellEventServer::instance().notify(path.toUTF8());
}

void UpdateShellItem(const QString& path) {
    const QByteArray utf8 = path.toUtf8();
    ShellEventServer::instance().notify(std::string(utf8.constData(), static_cast<size_t>(utf8.size())));
}

} // namespace Velmora::Frontend
