#include "ShellProgram.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Velmora::Testing {

// With folder "/run/x", user alice and suffix ".n" this gives "/run/x/corvane_alice.n"; a user id
// without a passwd entry gives "corvane_unknown.n".
std::string shellSocketPath(const std::string& folder, const std::string& suffix) {
    struct passwd* entry = getpwuid(geteuid());
    return folder + "/corvane_" + (entry ? entry->pw_name : "unknown") + suffix;
}

void writeLocalAccount(const std::string& home) {
    std::filesystem::create_directories(home + "/data/Corvane");
    std::ofstream(home + "/data/Corvane/User.xml")
        << "<User uniqueCounter=\"3\" uniqueId=\"alice\" userPassword=\"pw\" port=\"0\" "
           "rdhpServerPort=\"0\" rdhpClientPort=\"0\" filenameKey=\"AAAA\" fileKey=\"AAAA\" "
           "publicKey=\"PUB\" privateKey=\"PRIV\" connectType=\"1\" publicAddress=\"127.0.0.1\" "
           "autogenerateRDHPPorts=\"0\" useUPnP=\"0\"><Permissions></Permissions>\n"
           "<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n";
    std::ofstream(home + "/data/Corvane/constants.xml")
        << "<constants><STARTUP_HANDSHAKE_SUPERNODE>0</STARTUP_HANDSHAKE_SUPERNODE>"
           "<STARTUP_RDHP_ADDRESS_REG>0</STARTUP_RDHP_ADDRESS_REG>"
           "<STARTUP_SEND_REC_MAIL>0</STARTUP_SEND_REC_MAIL>"
           "<SUPERNODE_ADDRESS>127.0.0.1:1</SUPERNODE_ADDRESS></constants>";
}

// The calls block without a timeout, so a server that holds its reply also holds the caller. A
// status is 0 to 255, which keeps -1 free for failure.
int askStatus(const std::string& socketPath, const std::string& path) {
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size must stay below that of sun_path, because strcpy also writes the terminating zero.
    if (client < 0 || socketPath.size() >= sizeof address.sun_path) {
        if (client >= 0)
            close(client);
        return -1;
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    // Code 0, the 4-byte little-endian length, the path in UTF-16LE ended by U+0000.
    std::string request(1, '\0');
    // The length counts bytes and includes the ending zero unit: "/a" gives (2 + 1) * 2 = 6, sent
    // as 06 00 00 00, and the whole request is 1 + 4 + 6 = 11 bytes.
    const uint32_t length = uint32_t(path.size() + 1) * 2;
    for (int i = 0; i < 4; ++i)
        request += char((length >> (8 * i)) & 0xff);
    // Each char becomes one unit with a zero high byte, which is correct UTF-16 for ASCII alone.
    for (char c : path) {
        request += c;
        request += '\0';
    }
    request += std::string(2, '\0');
    unsigned char reply = 0;
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
    // that would end the test process. A close without a reply makes recv return 0, so it counts
    // as unanswered.
    const bool answered =
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(client, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()) &&
        recv(client, &reply, 1, MSG_WAITALL) == 1;
    close(client);
    return answered ? reply : -1;
}

std::string utf8FromUtf16le(const unsigned char* bytes, size_t units) {
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = bytes[2 * i] | (bytes[2 * i + 1] << 8);
        // A surrogate pair takes two units: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600, written as F0 9F 98 80. When no low half follows, i is not advanced, so the
        // next unit is still decoded by itself.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < units) {
            uint32_t low = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
            if (low >= 0xdc00 && low < 0xe000) {
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                ++i;
            } else {
                c = 0xfffd;
            }
        } else if (c >= 0xd800 && c < 0xe000) {
            c = 0xfffd;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// The socket is already listening when the constructor returns, so a client can connect at once,
// even before the thread first runs.
TestShellServer::TestShellServer(std::string path, int backlog) : socketPath(std::move(path)) {
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener < 0 || socketPath.size() >= sizeof address.sun_path)
        throw std::runtime_error("cannot make the test server's socket");
    std::strcpy(address.sun_path, socketPath.c_str());
    // A socket file left at the path would make bind fail with EADDRINUSE.
    unlink(socketPath.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, backlog) != 0 || pipe2(wake, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot listen on ") + socketPath + ": " + std::strerror(errno));
    acceptor = std::thread([this] { acceptLoop(); });
}

// The order matters: first the waits and blocking reads are ended, then the threads are joined,
// and the descriptors are closed last, so no thread can use a number that has been closed and
// given out again.
TestShellServer::~TestShellServer() {
    stopping.store(true);
    {
        // Taking the lock after setting stopping means that a thread cannot test its wait
        // condition, miss the change and fall asleep after the notification.
        std::lock_guard<std::mutex> guard(lock);
        acceptsHeld = false;
        repliesHeld = false;
        for (int fd : connections)
            shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    char byte = 0;
    (void)!write(wake[1], &byte, 1);
    // The acceptor is joined first because it appends to threads; after that the list can be
    // walked without the lock.
    acceptor.join();
    for (auto& thread : threads)
        thread.join();
    for (int fd : connections)
        close(fd);
    close(listener);
    close(wake[0]);
    close(wake[1]);
    unlink(socketPath.c_str());
}

// The path is compared byte for byte with the decoded request, so it must be UTF-8. A second call
// for the same path replaces the status.
void TestShellServer::setStatus(const std::string& path, int status) {
    std::lock_guard<std::mutex> guard(lock);
    statuses[path] = status;
}

void TestShellServer::holdAccepts(bool hold) {
    {
        std::lock_guard<std::mutex> guard(lock);
        acceptsHeld = hold;
    }
    // The acceptor and the serving threads wait on the same condition variable for different
    // flags, so waking a single thread could pick the wrong one.
    changed.notify_all();
}

void TestShellServer::holdReplies(bool hold) {
    {
        std::lock_guard<std::mutex> guard(lock);
        repliesHeld = hold;
    }
    changed.notify_all();
}

std::vector<ShellRequest> TestShellServer::requests() const {
    std::lock_guard<std::mutex> guard(lock);
    return answered;
}

void TestShellServer::acceptLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return !acceptsHeld || stopping.load(); });
        }
        // The pipe's byte ends the poll at once on destruction. It is never read, since the loop
        // returns as soon as it sees stopping.
        pollfd entries[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(entries, 2, 100) < 0 && errno != EINTR)
            return;
        if (stopping.load())
            return;
        {
            // The hold may have been set while poll was waiting, so it is tested again; the
            // connection then stays in the listen queue.
            std::lock_guard<std::mutex> guard(lock);
            if (acceptsHeld)
                continue;
        }
        if (!(entries[0].revents & POLLIN))
            continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        accepted.fetch_add(1);
        std::lock_guard<std::mutex> guard(lock);
        connections.push_back(fd);
        threads.emplace_back([this, fd] { serve(fd); });
    }
}

namespace {

// Reads exactly n bytes; false at end of file or on an error.
bool readFully(int fd, unsigned char* into, size_t n, bool& endOfFile) {
    // A stream socket may return fewer bytes than asked for, so the reads are added up until n is
    // reached. An end of file in the middle also sets endOfFile and returns false.
    size_t done = 0;
    while (done < n) {
        ssize_t got = recv(fd, into + done, n - done, 0);
        if (got == 0) {
            endOfFile = true;
            return false;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(got);
    }
    return true;
}

} // namespace

void TestShellServer::serve(int fd) {
    for (;;) {
        bool endOfFile = false;
        unsigned char head[5];
        // An end of file here lies between two requests and counts as a close by the client; later
        // in the frame it counts as malformed.
        if (!readFully(fd, head, 1, endOfFile)) {
            if (endOfFile)
                closedByClient.fetch_add(1);
            return;
        }
        // The program's rules: a code above 3, a length above 16 MiB, an odd or zero length, or a
        // status request without exactly one path ends the connection unanswered.
        if (head[0] > 3 || !readFully(fd, head + 1, 4, endOfFile)) {
            badFrames.fetch_add(1);
            shutdown(fd, SHUT_RDWR);
            return;
        }
        // The top byte is widened to unsigned first, as a shift by 24 in int could reach the sign
        // bit.
        uint32_t length = head[1] | (head[2] << 8) | (head[3] << 16) | (uint32_t(head[4]) << 24);
        if (length == 0 || length > 16777216u || length % 2) {
            badFrames.fetch_add(1);
            shutdown(fd, SHUT_RDWR);
            return;
        }
        std::vector<unsigned char> payload(length);
        if (!readFully(fd, payload.data(), length, endOfFile)) {
            badFrames.fetch_add(1);
            return;
        }
        ShellRequest request;
        request.code = head[0];
        request.length = length;
        size_t start = 0;
        // Splits at zero units and drops empty paths: the units a, 0, 0, b give "a" and "b", the
        // last one being taken even without its ending zero.
        for (size_t unit = 0; unit < length / 2; ++unit) {
            if (payload[2 * unit] == 0 && payload[2 * unit + 1] == 0) {
                if (unit > start)
                    request.paths.push_back(utf8FromUtf16le(payload.data() + 2 * start, unit - start));
                start = unit + 1;
            }
        }
        if (start < length / 2)
            request.paths.push_back(utf8FromUtf16le(payload.data() + 2 * start, length / 2 - start));
        if (request.code == 0 && request.paths.size() != 1) {
            badFrames.fetch_add(1);
            shutdown(fd, SHUT_RDWR);
            return;
        }
        // The mode is read anew for each request, so a change also affects connections already
        // open. Requests met by the other two modes are not recorded.
        Mode now = mode.load();
        if (now == Mode::CloseUnanswered) {
            shutdown(fd, SHUT_RDWR);
            return;
        }
        if (now == Mode::Silent) {
            // Waits for the client to give up and close.
            unsigned char ignored;
            while (readFully(fd, &ignored, 1, endOfFile)) {
            }
            if (endOfFile)
                closedByClient.fetch_add(1);
            return;
        }
        // Codes 1 to 3 are answered with 1. For code 0 a path without a status gives 0, and a
        // status is cut to one byte, so 300 would be sent as 44.
        unsigned char reply = 1;
        {
            std::unique_lock<std::mutex> guard(lock);
            // The status is looked up after the wait, so one set during the hold is the one sent.
            changed.wait(guard, [this] { return !repliesHeld || stopping.load(); });
            if (request.code == 0) {
                auto found = statuses.find(request.paths.front());
                reply = found == statuses.end() ? 0 : (unsigned char)found->second;
            }
            // Recorded before the reply goes out, so a client that has its reply can rely on
            // finding its request in requests().
            answered.push_back(request);
        }
        if (send(fd, &reply, 1, MSG_NOSIGNAL) != 1)
            return;
    }
}

// The listener is non-blocking so that tryAccept returns at once when nobody is waiting.
NoticeSender::NoticeSender(std::string socketPath) : path(std::move(socketPath)) {
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener < 0 || path.size() >= sizeof address.sun_path)
        throw std::runtime_error("cannot make the notice socket");
    std::strcpy(address.sun_path, path.c_str());
    unlink(path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0)
        throw std::runtime_error("cannot listen for the notices on " + path);
}

NoticeSender::~NoticeSender() {
    dropConnection();
    close(listener);
    unlink(path.c_str());
}

// An existing connection is dropped even if no new one is waiting. The accepted socket does not
// inherit the listener's non-blocking flag on Linux, so send may block.
bool NoticeSender::tryAccept() {
    if (connection >= 0)
        dropConnection();
    connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return connection >= 0;
}

// The leading colons select the system call over this method. A failed send leaves the connection
// in place until it is dropped.
bool NoticeSender::send(const std::string& bytes) {
    return connection >= 0 &&
           ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Setting -1 makes a repeated call harmless, which the destructor and tryAccept depend on.
void NoticeSender::dropConnection() {
    if (connection >= 0)
        close(connection);
    connection = -1;
}

} // namespace Velmora::Testing
