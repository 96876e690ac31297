/*
 * Runs the server side of a local stream socket against real clients: its name and mode, a request
 * with its answer, the limit on instances, the refusal of other users, leftover and live socket
 * files, and stopping. The fixture points XDG_RUNTIME_DIR at a temporary directory, and the
 * socket's path follows from it. Usually an instance is created first, a client then connects, and
 * the server waits for that client before it reads, writes or closes. The server is state of the
 * process, so it is stopped after each test.
 */
#include "platform/NamedPipe.h"

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace Velmora {
namespace {

// A client of the local socket, as the file manager's extension is one.
int connectTo(const std::string& path) {
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and its last byte is not written, so a path too long for sun_path is
    // cut but still ends in a null.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// True when the server closes the connection without a word.
bool isRefused(int descriptor) {
    char byte;
    // An orderly close gives 0 and a reset gives -1, and both count as refused; a byte of an
    // answer gives 1. The call blocks until one of these happens.
    return recv(descriptor, &byte, 1, 0) <= 0;
}

class NamedPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // Copied, because the setenv below may invalidate the pointer from getenv. An unset
        // variable is kept apart from an empty one, so that TearDown can unset it again.
        savedRuntime = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
        // Asked for only now, since the path depends on the variable just set.
        path = Platform::getPipePath().toUTF8();
    }
    void TearDown() override {
        // This runs after a failed ASSERT too, so instances that an early return left open do not
        // reach the next test.
        Platform::stopPipeServer();
        if (savedRuntime)
            setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }

    Testing::TempDir runtime;
    std::optional<std::string> savedRuntime;
    std::string path;
};

TEST_F(NamedPipeTest, TheSocketIsNamedAfterTheUserAndOnlyTheUserMayUseIt) {
    EXPECT_EQ(path.rfind(runtime.str() + "/corvane_", 0), 0u) << path;
    // "/corvane_" has nine characters, so at least one more must follow it.
    EXPECT_GT(path.size(), runtime.str().size() + 9);
    unsetenv("XDG_RUNTIME_DIR");
    // Without the variable the directory lies in /tmp and carries the effective user id, which
    // keeps the users' directories apart.
    EXPECT_EQ(
        Platform::getPipePath().toUTF8().rfind("/tmp/corvane-" + std::to_string(geteuid()) + "/corvane_", 0),
        0u);
    // Set again before the pipe is created, or the socket would not be at path.
    setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);

    Platform::PipeHandle pipe = Platform::createNamedPipe();
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Platform::closePipe(pipe);
}

TEST_F(NamedPipeTest, ARequestInSeveralPiecesIsReadAndAnswered) {
    Platform::PipeHandle pipe = Platform::createNamedPipe();
    // Larger than the 4096-byte buffer, so at least three reads are needed. The client sends it as
    // 3000, 3000, 3000 and 1000 bytes.
    const std::string request(10000, 'r');
    std::string received;
    std::thread serving([&] {
        Platform::waitForPipeClient(pipe);
        char buffer[4096];
        // A stream keeps no message boundaries, so the loop counts bytes and does not rely on one
        // read matching one send.
        while (received.size() < request.size())
            received.append(buffer, Platform::readPipe(pipe, buffer, sizeof buffer));
        Platform::writePipe(pipe, "answer", 6);
        // Closing is what ends the client's receive loop, which runs until recv returns 0.
        Platform::closePipe(pipe);
    });
    int client = connectTo(path);
    ASSERT_GE(client, 0);
    for (size_t sent = 0; sent < request.size(); sent += 3000)
        ASSERT_GT(
            send(client, request.data() + sent, std::min<size_t>(3000, request.size() - sent), MSG_NOSIGNAL),
            0);
    std::string answer;
    char buffer[16];
    for (ssize_t count; (count = recv(client, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(count));
    close(client);
    // The thread writes to received, so it must have ended before the comparison.
    serving.join();
    EXPECT_EQ(received, request);
    EXPECT_EQ(answer, "answer");
}

TEST_F(NamedPipeTest, AClientThatSaysNothingMakesTheReadFail) {
    Platform::PipeHandle pipe = Platform::createNamedPipe();
    int client = connectTo(path);
    ASSERT_GE(client, 0);
    close(client);
    // The client has already gone, but its connection still waits in the listen queue, so the wait
    // succeeds and only the read fails, with 32, EPIPE.
    Platform::waitForPipeClient(pipe);
    char buffer[16];
    EXPECT_EQ(Testing::messageOfThrown<Exception>([&] { Platform::readPipe(pipe, buffer, sizeof buffer); }),
              "Failed to read from named pipe [OS Error: 32]");
    // The instance is closed: all fifty can be made again.
    std::vector<Platform::PipeHandle> pipes;
    // If the failed instance still counted, the last of these creations would throw.
    for (int i = 0; i < Platform::MAX_PIPE_INSTANCES; ++i)
        pipes.push_back(Platform::createNamedPipe());
    for (Platform::PipeHandle open : pipes)
        Platform::closePipe(open);
}

TEST_F(NamedPipeTest, TheFiftyFirstConnectionIsRefused) {
    std::vector<Platform::PipeHandle> pipes;
    std::vector<int> clients;
    // Each instance gets its client before the next is made, so at the end every place is taken by
    // a served connection.
    for (int i = 0; i < Platform::MAX_PIPE_INSTANCES; ++i) {
        pipes.push_back(Platform::createNamedPipe());
        clients.push_back(connectTo(path));
        ASSERT_GE(clients.back(), 0);
        Platform::waitForPipeClient(pipes.back());
    }
    Testing::LogFileCapture log(2);
    const int extra = connectTo(path); // the kernel queues it until the server answers
    ASSERT_GE(extra, 0);
    // The creation beyond the limit throws with 16, EBUSY, and also turns away the client that is
    // waiting in the queue, which is why that client connects first.
    EXPECT_EQ(Testing::messageOfThrown<Exception>([] { Platform::createNamedPipe(); }),
              "Couldn't create named pipe [OS Error: 16]");
    EXPECT_TRUE(isRefused(extra));
    EXPECT_NE(log.text().find("Refused a connection to the local socket: 50 requests are being served"),
              std::string::npos);
    close(extra);
    // One served connection ends: the next client is served.
    Platform::closePipe(pipes.back());
    // Taken off the list so that the closing loop below does not close it a second time.
    pipes.pop_back();
    pipes.push_back(Platform::createNamedPipe());
    for (Platform::PipeHandle pipe : pipes)
        Platform::closePipe(pipe);
    for (int client : clients)
        close(client);
}

TEST_F(NamedPipeTest, AnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a client of another user";
    Platform::PipeHandle pipe = Platform::createNamedPipe();
    // Only the socket's mode keeps other users out; opened up, the peer check still refuses them.
    ASSERT_EQ(chmod(runtime.str().c_str(), 0755), 0);
    // The directory now lets others through, so the EACCES expected next comes from the socket's
    // own mode.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(Testing::runInChild([&] { return connectTo(path) < 0 && errno == EACCES ? 0 : 1; }, true), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    Testing::LogFileCapture log(2);
    std::atomic<bool> served{false};
    // The wait must outlast the refused client: it returns only for the second one, which belongs
    // to the right user.
    std::thread serving([&] {
        Platform::waitForPipeClient(pipe);
        served = true;
        Platform::writePipe(pipe, "ok", 2);
        Platform::closePipe(pipe);
    });
    // With mode 0666 the connect itself succeeds, so the refusal must show as a closed connection.
    // Exit code 2 means no connection was made, 3 that the server sent something.
    EXPECT_EQ(Testing::runInChild(
                  [&] {
                      int client = connectTo(path);
                      if (client < 0)
                          return 2;
                      // The server may have closed already; without MSG_NOSIGNAL the send could
                      // then kill the child with SIGPIPE.
                      send(client, "x", 1, MSG_NOSIGNAL);
                      return isRefused(client) ? 0 : 3;
                  },
                  true),
              0);
    // No race with the thread: the client it may serve connects only on the next line.
    EXPECT_FALSE(served.load());
    int client = connectTo(path);
    ASSERT_GE(client, 0);
    char answer[2];
    EXPECT_EQ(recv(client, answer, 2, MSG_WAITALL), 2);
    close(client);
    serving.join();
    EXPECT_NE(log.text().find("Refused a connection to the local socket from the user with uid 65534"),
              std::string::npos)
        << log.text();
}

TEST_F(NamedPipeTest, ADeadInstancesSocketIsReplaced) {
    // A socket file whose listener has gone.
    {
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Closing a bound socket does not remove its file, so the name stays taken and a plain
        // bind to it would fail.
        close(stale);
    }
    Platform::PipeHandle pipe = Platform::createNamedPipe();
    int client = connectTo(path);
    ASSERT_GE(client, 0);
    Platform::waitForPipeClient(pipe);
    Platform::closePipe(pipe);
    close(client);
}

TEST_F(NamedPipeTest, ALiveInstancesSocketIsLeftAlone) {
    // Another instance listens on the name already.
    int live = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(live, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(live, 4), 0);
    // 98 is EADDRINUSE: a name that somebody listens on is reported as taken, unlike the leftover
    // file in the test before.
    EXPECT_EQ(Testing::messageOfThrown<Exception>([] { Platform::createNamedPipe(); }),
              "Couldn't create named pipe [OS Error: 98]");
    // The name must still lead to the first listener after the failed creation.
    const int client = connectTo(path);
    EXPECT_GE(client, 0);
    const int accepted = accept(live, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(client);
    close(live);
}

TEST_F(NamedPipeTest, StoppingEndsTheWaitForAClient) {
    Platform::PipeHandle pipe = Platform::createNamedPipe();
    std::string failure;
    // Nothing orders this thread against the stop, so the wait must fail both when it is already
    // blocked and when it starts afterwards. The exception is caught here because one leaving the
    // thread would end the process.
    std::thread waiting([&] {
        try {
            Platform::waitForPipeClient(pipe);
        } catch (Exception& e) {
            failure = e.getMessage();
        }
    });
    Platform::stopPipeServer();
    waiting.join();
    EXPECT_EQ(failure.rfind("Failed to wait for named pipe to be connected", 0), 0u) << failure;
    struct stat info;
    // Stopping also removes the socket file, so lstat no longer finds it.
    EXPECT_NE(lstat(path.c_str(), &info), 0);
}

} // namespace
} // namespace Velmora
