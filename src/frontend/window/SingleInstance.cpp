/*
 * Decides by a file lock which process is the first, and carries the arguments of later starts to
 * it over a local socket. becomeFirst takes the lock and then listens; serveOne reads one start's
 * message on the notifier's thread, answers it and calls the handler. sendToFirst is the other end
 * of that exchange. Once beginEnding has run, a thread takes over the listener and answers every
 * start that the program is ending, until release stops it and gives up socket and lock, in that
 * order.
 */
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

// Checked before each read, not after, so a message can pass this limit by up to one buffer of
// 4096 bytes.
constexpr size_t MAX_MESSAGE = 64 * 1024;
// The answers of the first: taken, or ending.
constexpr char TAKEN = '1';
constexpr char ENDING = '2';

// False on a timeout and also when poll fails. A closed peer counts as readable, and the recv that
// follows then returns 0.
bool waitReadable(int descriptor, int timeoutMs) {
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) > 0;
}

// Repeats because send may take only part of the data. MSG_NOSIGNAL makes a closed peer show up as
// false instead of a SIGPIPE.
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

std::atomic<SingleInstance*> SingleInstance::first{nullptr};

SingleInstance::SingleInstance(std::string folder) {
    const std::string pipe = Platform::getPipePath().toUTF8();
    // Takes the last component of the pipe's path. Without a slash, rfind gives npos, npos + 1
    // wraps to 0 and the whole path is the name.
    const std::string name = pipe.substr(pipe.rfind('/') + 1);
    if (folder.empty())
        folder = LocalSockets::socketFolder();
    lockFile = folder + "/" + name + ".lock";
    socketFile = folder + "/" + name + ".instance";
}

SingleInstance::~SingleInstance() {
    release();
}

// False when the lock is held elsewhere and also when the lock file can't be opened. True means
// the lock is held, even if listening failed; later starts then get no answer.
bool SingleInstance::becomeFirst() {
    if (lockDescriptor >= 0)
        return true;
    const int descriptor = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        LOG_WARNING("Can't open the instance lock " + lockFile + ": " + std::strerror(errno));
        return false;
    }
    // LOCK_NB makes a held lock fail at once instead of blocking the start. The kernel drops the
    // lock when the descriptor closes, so a crashed program leaves none behind.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return false;
    }
    lockDescriptor = descriptor;
    first.store(this);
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
    // The 2 seconds apply to each wait, not to the whole message. A sender that stalls or hangs up
    // early leaves the message incomplete, and its connection is closed without an answer.
    while (!complete && message.size() < MAX_MESSAGE && waitReadable(connection, 2000)) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        message.append(buffer, static_cast<size_t>(got));
        // A lone NUL means no arguments; otherwise two NULs end the message. An empty argument
        // would look like that end, which is why sendToFirst leaves such arguments out.
        complete =
            message.size() >= 1 &&
            (message == std::string(1, '\0') ||
             (message.size() >= 2 && message.compare(message.size() - 2, 2, std::string(2, '\0')) == 0));
    }
    if (!complete) {
        ::close(connection);
        return;
    }
    if (ending.load()) {
        sendAll(connection, std::string(1, ENDING));
        ::close(connection);
        return;
    }
    std::vector<std::string> arguments;
    size_t start = 0;
    // The last byte is the closing NUL and is not parsed. "a", "b" arrives as a NUL b NUL NUL, 5
    // bytes: start goes 0, 2, 4 and stops at 4, giving two arguments.
    while (start < message.size() - 1) {
        const size_t end = message.find('\0', start);
        arguments.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    // Acknowledged first: the handler may end this process (-exit) or open a modal question.
    sendAll(connection, std::string(1, TAKEN));
    ::close(connection);
    if (onSecondStart)
        onSecondStart(arguments);
}

void SingleInstance::markEnding() {
    if (SingleInstance* holder = first.load())
        holder->ending.store(true);
}

void SingleInstance::beginEnding() {
    ending.store(true);
    // Nothing to do without a listener or when the thread already runs. If the pipe can't be made,
    // the notifier stays, and serveOne gives the ending answer whenever the event loop runs.
    if (listener < 0 || endingAnswers.joinable() || ::pipe2(wake, O_CLOEXEC) != 0)
        return;
    // Removed before the thread starts, so that only one thread accepts on the listener.
    notifier.reset();
    endingAnswers = std::thread([this] { answerEnding(); });
}

void SingleInstance::answerEnding() {
    for (;;) {
        pollfd entries[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listener, so release is not held up by starts still waiting to be
        // answered.
        if (entries[1].revents != 0)
            return;
        // The start's message is not read: whatever it asked, nothing is handled any more.
        const int connection = LocalSockets::acceptThisUser(listener);
        if (connection < 0)
            continue;
        sendAll(connection, std::string(1, ENDING));
        ::close(connection);
    }
}

// The thread is woken and joined first, because it polls the listener that is closed next. The
// socket file is unlinked while the lock is still held; after that, a new first could already be
// listening under the same name. The lock file itself stays on disk.
void SingleInstance::release() {
    if (endingAnswers.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(wake[1], &byte, 1);
        endingAnswers.join();
        ::close(wake[0]);
        ::close(wake[1]);
        wake[0] = wake[1] = -1;
    }
    notifier.reset();
    if (listener >= 0) {
        ::close(listener);
        ::unlink(socketFile.c_str());
        listener = -1;
    }
    if (lockDescriptor >= 0) {
        // compare_exchange_strong needs a variable it can write to, and it clears first only if it
        // still points to this instance.
        SingleInstance* self = this;
        first.compare_exchange_strong(self, nullptr);
        ::close(lockDescriptor);
        lockDescriptor = -1;
    }
}

// Tries at least once, even with a limit of zero, then every 50 ms until the deadline.
bool SingleInstance::becomeFirstWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!becomeFirst()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// One deadline covers both connecting and waiting for the answer. Only a failed connection is
// tried again; once connected, the message is sent a single time, and silence or an unknown byte
// gives NoAnswer.
SingleInstance::HandOver SingleInstance::sendToFirst(const std::vector<std::string>& arguments,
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
        char answer = 0;
        if (LocalSockets::peerIsThisUser(connection)) {
            // A first that is ending answers without reading the arguments and closes at once, so
            // a send still under way then fails: its answer is read all the same.
            sendAll(connection, message);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The check for time left comes first because a negative timeout would make poll wait
            // without end.
            if (left.count() <= 0 || !waitReadable(connection, static_cast<int>(left.count())) ||
                ::recv(connection, &answer, 1, 0) != 1)
                answer = 0;
        }
        ::close(connection);
        return answer == TAKEN    ? HandOver::Acknowledged
               : answer == ENDING ? HandOver::Ending
                                  : HandOver::NoAnswer;
    }
    return HandOver::NoAnswer;
}

} // namespace Velmora::Frontend
