#pragma once
// The program's side of the extension's socket, as the extension's tests see it: a test server
// that speaks the program's wire format on a real Unix socket (code byte, 4-byte little-endian
// length, UTF-16LE paths each ended by a zero unit; one reply byte) and records what it is asked.
// The tests use it through ShellProgram so that the program's own service can stand in its place.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Testing {

struct ShellRequest {
    int code = -1;
    uint32_t length = 0;
    std::vector<std::string> paths;
};

class ShellProgram {
public:
    virtual ~ShellProgram() = default;
    // Every request answered so far, in arrival order.
    virtual std::vector<ShellRequest> requests() const = 0;
    // Connections accepted so far.
    virtual int accepts() const = 0;
};

// <folder>/corvane_<user> for the effective user.
std::string shellSocketPath(const std::string& folder, const std::string& suffix = "");

class TestShellServer : public ShellProgram {
public:
    enum class Mode {
        Answer,          // reply as the program does
        CloseUnanswered, // read the request, close without a reply (the client reads zero bytes)
        Silent,          // read the request, never reply
    };

    // Listens on path at once; backlog as for listen(2).
    explicit TestShellServer(std::string path, int backlog = 16);
    ~TestShellServer() override;
    TestShellServer(const TestShellServer&) = delete;
    TestShellServer& operator=(const TestShellServer&) = delete;

    void setStatus(const std::string& path, int status);
    void setMode(Mode mode) { this->mode.store(mode); }
    // While held, nothing is accepted (new connections wait in the listen queue).
    void holdAccepts(bool hold);
    // While held, answers wait.
    void holdReplies(bool hold);

    std::vector<ShellRequest> requests() const override;
    int accepts() const override { return accepted.load(); }
    // Connections the client ended (end of file seen).
    int clientCloses() const { return closedByClient.load(); }
    // Protocol errors seen (a malformed frame).
    int malformed() const { return badFrames.load(); }
    const std::string& path() const { return socketPath; }

private:
    void acceptLoop();
    void serve(int fd);

    std::string socketPath;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::atomic<Mode> mode{Mode::Answer};
    std::atomic<int> accepted{0};
    std::atomic<int> closedByClient{0};
    std::atomic<int> badFrames{0};
    std::atomic<bool> stopping{false};
    mutable std::mutex lock;
    std::condition_variable changed;
    bool acceptsHeld = false;
    bool repliesHeld = false;
    std::map<std::string, int> statuses;
    std::vector<ShellRequest> answered;
    std::vector<int> connections;
    std::vector<std::thread> threads;
    std::thread acceptor;
};

// The program's change-notice socket, served by the test: NUL-ended paths, an empty one meaning
// every item.
class NoticeSender {
public:
    explicit NoticeSender(std::string path);
    ~NoticeSender();
    NoticeSender(const NoticeSender&) = delete;
    NoticeSender& operator=(const NoticeSender&) = delete;
    // Accepts a waiting connection, if there is one; true when connected.
    bool tryAccept();
    // Sends the bytes whole; false when the connection failed.
    bool send(const std::string& bytes);
    void dropConnection();

private:
    std::string path;
    int listener = -1;
    int connection = -1;
};

// An account in the home's data folder ("data/Corvane") that the real program runs with on its
// own: no central server is called at start and there is no router port mapping, so nothing
// leaves the machine.
void writeLocalAccount(const std::string& home);

// Asks the program serving the socket for the status of one path (ASCII), as the extension does;
// -1 when nothing answers.
int askStatus(const std::string& socketPath, const std::string& path);

// Decodes UTF-16LE into UTF-8 (unpaired surrogates become U+FFFD).
std::string utf8FromUtf16le(const unsigned char* bytes, size_t units);

} // namespace Velmora::Testing
