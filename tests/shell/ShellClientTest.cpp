// The extension's socket client against a test server on a real Unix socket, with a clock the
// test moves: the reconnect back-off, the switch cache, failed replies, the busy retry, and the
// requests it refuses to send.

#include "ShellProgram.h"
#include "corvane_shell_client.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Velmora::Testing;

namespace {

// The clock is atomic because some tests call the client from other threads.
int64_t readClock(void* context) {
    return static_cast<std::atomic<int64_t>*>(context)->load();
}

// Frees the client also when a failed ASSERT leaves the test early.
struct ClientDeleter {
    void operator()(CorvaneShellClient* client) const { corvane_shell_client_free(client); }
};
using Client = std::unique_ptr<CorvaneShellClient, ClientDeleter>;

// Gives each test folders of its own, a clock that moves only when the test adds to it, and a
// count of busy callbacks. Clients hold pointers to the clock and the counter, so they are locals
// of the test bodies and are gone before the fixture.
class ShellClient : public ::testing::Test {
protected:
    // The variable is set before a test makes its client or server, so both work with the same
    // folder.
    void SetUp() override {
        setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
        socketPath = shellSocketPath(runtime.str());
    }

    // The two folder names are copied into members so that the pointers in the options stay valid
    // after this function returns.
    Client makeClient(int ioTimeoutMs = 0, int busyWaitMs = 0) {
        fallbackText = fallback.str();
        configText = config.str();
        CorvaneShellClientOptions options{};
        options.clock = readClock;
        options.clock_context = &now;
        options.io_timeout_ms = ioTimeoutMs;
        options.busy_wait_ms = busyWaitMs;
        options.fallback_parent = fallbackText.c_str();
        options.config_dir = configText.c_str();
        // A lambda without captures converts to the C function pointer; the counter reaches it
        // through the context.
        options.busy = [](void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); };
        options.busy_context = &busyCalls;
        return Client(corvane_shell_client_new(&options));
    }

    void writeSwitches(const std::string& content) { config.write("Corvane/shell.conf", content); }

    TempDir runtime;
    TempDir fallback;
    TempDir config;
    std::string socketPath;
    std::string fallbackText;
    std::string configText;
    std::atomic<int64_t> now{1000000};
    std::atomic<int> busyCalls{0};
};

// The clock starts at 1000000. The connect that fails there holds requests off up to 1009999, and
// at 1010000 the client connects again.
TEST_F(ShellClient, AFailedConnectHoldsOffEveryRequestFor10000Ms) {
    Client client = makeClient();
    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/data/a"), 0);

    // Started only now, so the first request had nothing to connect to. From here on, an answer of
    // 0 comes from the back-off and not from an absent server.
    TestShellServer server(socketPath);
    server.setStatus("/data/a", 2);
    now += 9999;
    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/data/a"), 0);
    EXPECT_FALSE(corvane_shell_client_is_reachable(client.get()));
    const char* one[] = {"/data/a"};
    EXPECT_FALSE(corvane_shell_client_send_paths(client.get(), CORVANE_SHELL_REQUEST_ADD, one, 1));

    now += 1;
    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/data/a"), 2);
    // Connections are accepted in the order they were made: had any call above connected, its
    // connection would have been accepted before this one.
    EXPECT_EQ(server.accepts(), 1);
    EXPECT_TRUE(corvane_shell_client_send_paths(client.get(), CORVANE_SHELL_REQUEST_ADD, one, 1));
    EXPECT_EQ(server.accepts(), 1) << "an open connection carries every request";
    ASSERT_EQ(server.requests().size(), 2u);
    // Request 0 is the status query and request 1 the add, whose code on the wire is 1.
    EXPECT_EQ(server.requests()[1].code, 1);
}

TEST_F(ShellClient, ThePathListIsUtf16WithAZeroUnitAfterEachPath) {
    const char* pair[] = {"abcd", "xyz"};
    // Four units and a zero plus three units and a zero make 9 units, or 18 bytes.
    EXPECT_EQ(corvane_shell_path_list_length(pair, 2), 18u);
    const char* astral[] = {"\xf0\x9f\x98\x80"}; // one character, two UTF-16 units
    EXPECT_EQ(corvane_shell_path_list_length(astral, 1), 6u);
    const char* invalid[] = {"ok", "bad\xff"};
    // One path that is not valid UTF-8 spoils the whole list, even after a good one.
    EXPECT_EQ(corvane_shell_path_list_length(invalid, 2), UINT64_MAX);

    TestShellServer server(socketPath);
    Client client = makeClient();
    // The paths take 11, 11 and 10 units, each followed by a zero unit: 35 units, or 70 bytes. An
    // accented letter is two bytes in UTF-8 but one unit here.
    const char* paths[] = {"/home/u/a b", "/home/u/\xc3\xa9t\xc3\xa9", "/home/u/\xf0\x9f\x98\x80"};
    ASSERT_TRUE(corvane_shell_client_send_paths(client.get(), CORVANE_SHELL_REQUEST_ROLLBACK, paths, 3));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, 3);
    EXPECT_EQ(requests[0].length, corvane_shell_path_list_length(paths, 3));
    EXPECT_EQ(requests[0].paths, (std::vector<std::string>{paths[0], paths[1], paths[2]}));
}

TEST_F(ShellClient, SwitchesFollowTheSwitchFileThroughA2000MsCache) {
    struct Case {
        const char* name;
        const char* file; // nullptr: no file
        bool overlays;
        bool menu;
    };
    // The presence of the key decides, not its value: an empty value and even 0 switch the feature
    // off. The key counts only in its own group, and text that does not parse leaves both features
    // on.
    const Case cases[] = {
        {"no file", nullptr, true, true},
        {"empty value switches off", "[Corvane]\nDisableIconOverlays=\n", false, true},
        {"any value switches off", "[Corvane]\nDisableContextMenu=0\n", true, false},
        {"both", "[Corvane]\nDisableContextMenu=1\nDisableIconOverlays=yes\n", false, false},
        {"another group", "[Other]\nDisableIconOverlays=\nDisableContextMenu=\n", true, true},
        {"not a key file", "DisableIconOverlays\n\x01\x02", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case wrote, so that "no file" and the others start from the
        // same state.
        std::filesystem::remove_all(config.path() / "Corvane");
        if (c.file)
            writeSwitches(c.file);
        // Each case needs a new client: the clock stands still in this loop, so an old one would
        // go on answering from its cache.
        Client client = makeClient();
        EXPECT_EQ(corvane_shell_client_overlays_enabled(client.get()), c.overlays);
        EXPECT_EQ(corvane_shell_client_context_menu_enabled(client.get()), c.menu);
    }

    // An unreadable file (here a folder in its place) leaves both features on.
    std::filesystem::remove_all(config.path() / "Corvane");
    std::filesystem::create_directories(config.path() / "Corvane" / "shell.conf");
    Client unreadable = makeClient();
    EXPECT_TRUE(corvane_shell_client_overlays_enabled(unreadable.get()));
    EXPECT_TRUE(corvane_shell_client_context_menu_enabled(unreadable.get()));
    std::filesystem::remove_all(config.path() / "Corvane");

    // Off, the status request answers 0 without a connection.
    TestShellServer server(socketPath);
    // The server would answer 1, so a 0 below can only come from the switch.
    server.setStatus("/f", 1);
    writeSwitches("[Corvane]\nDisableIconOverlays=\n");
    Client client = makeClient();
    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/f"), 0);
    EXPECT_TRUE(corvane_shell_client_context_menu_enabled(client.get()));

    // The removal shows only once the cached read is 2000 ms old.
    std::filesystem::remove(config.path() / "Corvane" / "shell.conf");
    // The file was read at the current clock value. At an age of 1999 ms the cached "off" still
    // holds, and one millisecond later the file is read again and found missing.
    now += 1999;
    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/f"), 0);
    EXPECT_EQ(server.accepts(), 0);
    now += 1;
    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/f"), 1);
    EXPECT_EQ(server.accepts(), 1);
}

TEST_F(ShellClient, AnUnansweredRequestClosesTheConnectionAndAnswers0) {
    struct Case {
        const char* name;
        TestShellServer::Mode mode;
    };
    const Case cases[] = {
        {"zero-byte reply", TestShellServer::Mode::CloseUnanswered},
        {"silent server", TestShellServer::Mode::Silent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestShellServer server(socketPath);
        server.setStatus("/f", 3);
        // The 300 ms limit is what ends the wait for the silent server.
        Client client = makeClient(300);
        // A first answered request makes sure that a connection is open before the server changes
        // its behaviour.
        EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/f"), 3);

        server.setMode(c.mode);
        EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/f"), 0);
        // Checked only for the silent server, because in the other mode the server itself ends the
        // connection. The server notices the close in its own time, hence the wait.
        if (c.mode == TestShellServer::Mode::Silent) {
            EXPECT_TRUE(eventually([&] { return server.clientCloses() == 1; }))
                << "the client closed its end";
        }

        // The next request reconnects at once: only a failed connect starts the back-off.
        server.setMode(TestShellServer::Mode::Answer);
        EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/f"), 3);
        // One connection from before the failure and one after it, with the clock not moved in
        // between.
        EXPECT_EQ(server.accepts(), 2);
    }
}

// Fills the listen queue of a server that accepts nothing (backlog 0 queues one connection).
int fillQueue(const std::string& path) {
    // Non-blocking, so a queue that is already full makes connect fail at once instead of hanging
    // the test.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // The descriptor belongs to the caller, who closes it.
    return fd;
}

TEST_F(ShellClient, ABusyProgramIsWaitedForOnce) {
    TestShellServer server(socketPath, 0);
    server.setStatus("/f", 1);

    // Room appears during the wait: the request goes through.
    server.holdAccepts(true);
    // Takes the only place in the queue, so the client's connect finds the server busy.
    int filler = fillQueue(socketPath);
    ASSERT_GE(filler, 0);
    Client client = makeClient(0, 5000);
    // The request blocks while it waits for room, so it runs on another thread and this one can
    // make the room.
    auto status =
        std::async(std::launch::async, [&] { return corvane_shell_client_path_status(client.get(), "/f"); });
    // The busy callback shows that the client has met the full queue. Releasing the server earlier
    // could let it connect without any wait.
    ASSERT_TRUE(eventually([&] { return busyCalls.load() == 1; }));
    server.holdAccepts(false);
    EXPECT_EQ(status.get(), 1);
    EXPECT_EQ(busyCalls.load(), 1);
    // The filler's connection and the client's.
    EXPECT_EQ(server.accepts(), 2);
    close(filler);
}

TEST_F(ShellClient, ABusyProgramThatStaysBusyCountsAsNotRunning) {
    TestShellServer server(socketPath, 0);
    server.setStatus("/f", 1);
    server.holdAccepts(true);
    int filler = fillQueue(socketPath);
    ASSERT_GE(filler, 0);
    // Nobody makes room this time, so the 100 ms wait runs out.
    Client client = makeClient(0, 100);
    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/f"), 0);
    EXPECT_EQ(busyCalls.load(), 1) << "one wait, then no second one";
    EXPECT_FALSE(corvane_shell_client_is_reachable(client.get())) << "the back-off runs";
    EXPECT_EQ(busyCalls.load(), 1);
    server.holdAccepts(false);
    // Moves the clock past the back-off that the failed wait started; the server accepts again by
    // then.
    now += 10000;
    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/f"), 1);
    close(filler);
}

// A forked child under another user id serves the socket and counts the bytes it receives. The
// client has to answer 0, and the count has to be 0.
TEST_F(ShellClient, ASocketServedByAnotherUserIsRefusedWithNothingSent) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to serve the socket from another user's child process";
    // The other user must be able to make its socket in the folder.
    ASSERT_EQ(chmod(runtime.str().c_str(), 0777), 0);
    // Over the first pipe the child says that it is listening, over the second it reports its byte
    // count.
    int ready[2];
    int report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, since a process that has given up root may no longer change
        // it. The child leaves through _exit so that the parent's exit handlers and buffered
        // output do not run twice.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0)
            _exit(3);
        // Sent only after listen succeeded, so the parent cannot try to connect too early.
        char byte = 'r';
        (void)!write(ready[1], &byte, 1);
        int fd = accept(listener, nullptr, nullptr);
        long received = 0;
        char buffer[256];
        pollfd entry{fd, POLLIN, 0};
        // Reads until the client closes its end, or until 10 seconds pass without data.
        while (poll(&entry, 1, 10000) > 0) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            received += got;
        }
        (void)!write(report[1], &received, sizeof received);
        _exit(0);
    }
    // With its own copies of the write ends closed, the parent reads end of file if the child dies
    // early, instead of waiting forever.
    close(ready[1]);
    close(report[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    Client client = makeClient();
    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/f"), 0);
    // Starts at -1 so that a missing report cannot pass for a count of zero.
    long received = -1;
    EXPECT_EQ(read(report[0], &received, sizeof received), (ssize_t)sizeof received);
    EXPECT_EQ(received, 0) << "not one byte reached the other user's server";
    int status = 0;
    // Reaps the child. Its exit codes 2 and 3 mark a failed change of user and a failed bind or
    // listen.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(report[0]);
}

TEST_F(ShellClient, AFallbackFolderOthersCanReachIsRefused) {
    // Without a runtime folder the socket lives in <fallback>/corvane-<uid>.
    setenv("XDG_RUNTIME_DIR", (runtime.str() + "/missing").c_str(), 1);
    std::string folder = fallback.str() + "/corvane-" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A separate chmod, because the umask can remove bits from the mode given to mkdir.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    TestShellServer server(shellSocketPath(folder));
    server.setStatus("/f", 2);
    // A connection made now would wait in the queue and be accepted later, which would raise the
    // count checked at the end to 2.
    server.holdAccepts(true);

    Client client = makeClient();
    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/f"), 0);
    // The folder name comes back as a string the caller frees, or as null when the folder is
    // refused.
    char* refused = corvane_shell_socket_folder(fallback.str().c_str());
    EXPECT_EQ(refused, nullptr);
    free(refused);

    // The same folder, private, is used (after the back-off).
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    server.holdAccepts(false);
    now += 10000;
    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/f"), 2);
    EXPECT_EQ(server.accepts(), 1) << "the refused folder's socket was never connected";
    char* used = corvane_shell_socket_folder(fallback.str().c_str());
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(std::string(used), folder);
    free(used);
}

TEST_F(ShellClient, InvalidPathsAndOversizedListsAreNeverSent) {
    TestShellServer server(socketPath);
    server.setStatus("/ok", 1);
    Client client = makeClient();
    // Opens the connection that the refused requests must leave intact.
    ASSERT_EQ(corvane_shell_client_path_status(client.get(), "/ok"), 1);

    EXPECT_EQ(corvane_shell_client_path_status(client.get(), "/bad\xff\xfe"), 0);
    // The second path ends in the middle of a UTF-8 character, and the list is refused as a whole.
    const char* mixed[] = {"/ok", "/bad\xc3"};
    EXPECT_FALSE(corvane_shell_client_send_paths(client.get(), CORVANE_SHELL_REQUEST_ADD, mixed, 2));

    // One path of n characters takes 2n + 2 bytes: 8388607 characters fill the limit exactly.
    std::string fits(8388607, 'a');
    // The limit is 16777216 bytes. This path needs 2 * 8388608 + 2 = 16777218, and the split list
    // needs 16777216 + 4, so the sum over all paths is what counts.
    std::string over(8388608, 'a');
    const char* exact[] = {fits.c_str()};
    const char* tooLong[] = {over.c_str()};
    const char* split[] = {fits.c_str(), "b"};
    EXPECT_FALSE(corvane_shell_client_send_paths(client.get(), CORVANE_SHELL_REQUEST_ADD, tooLong, 1));
    EXPECT_FALSE(corvane_shell_client_send_paths(client.get(), CORVANE_SHELL_REQUEST_ADD, split, 2));
    // The one request is the status query for /ok from the start of the test.
    EXPECT_EQ(server.requests().size(), 1u) << "nothing of the refused requests was sent";
    EXPECT_EQ(server.malformed(), 0);

    EXPECT_TRUE(corvane_shell_client_send_paths(client.get(), CORVANE_SHELL_REQUEST_ADD, exact, 1));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].length, 16777216u);
    EXPECT_EQ(server.accepts(), 1) << "a refused request leaves the connection open";
}

// Two threads share one client. A mixed-up message would show as malformed, and a swapped reply as
// a wrong status, since the two paths have different ones.
TEST_F(ShellClient, TwoThreadsRequestsNeverInterleave) {
    TestShellServer server(socketPath);
    // The long path takes 3012 units with its zero, or 6024 bytes, against a few bytes for the
    // other one, so the messages differ widely in size.
    const std::string first = "/home/user/" + std::string(3000, 'x');
    const std::string second = "/srv/\xc3\xa9";
    server.setStatus(first, 1);
    server.setStatus(second, 3);
    Client client = makeClient();
    std::atomic<int> wrong{0};
    auto ask = [&](const std::string& path, int expected) {
        for (int i = 0; i < 300; ++i) {
            if (corvane_shell_client_path_status(client.get(), path.c_str()) != expected)
                wrong.fetch_add(1);
            // True for i = 0, 50, 100, 150, 200 and 250, so each thread adds 6 removals to its 300
            // queries: 306 each and 612 together.
            if (i % 50 == 0) {
                const char* one[] = {path.c_str()};
                if (!corvane_shell_client_send_paths(client.get(), CORVANE_SHELL_REQUEST_REMOVE, one, 1))
                    wrong.fetch_add(1);
            }
        }
    };
    std::thread a(ask, first, 1);
    std::thread b(ask, second, 3);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(server.malformed(), 0);
    EXPECT_EQ(server.accepts(), 1);
    EXPECT_EQ(server.requests().size(), 612u);
}

TEST(ShellNotices, TheStreamSplitsIntoPathsWithEmptyMeaningEverything) {
    CorvaneShellEventParser* parser = corvane_shell_event_parser_new();
    std::vector<std::string> seen;
    auto collect = [](const char* path, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(path);
    };
    static const char bytes[] = "/a/b\0/c/\xc3\xa9\0\0/bad\xff\0/part";
    // The explicit length keeps the zeros inside the text and leaves out the one the compiler
    // appends.
    const std::string stream(bytes, sizeof bytes - 1);
    // Seven bytes are "/a/b", its zero and "/c", so the cut falls inside the second path, which
    // has to wait for the next call.
    corvane_shell_event_parser_feed(parser, stream.data(), 7, collect, &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"/a/b"}));
    corvane_shell_event_parser_feed(parser, stream.data() + 7, stream.size() - 7, collect, &seen);
    // The empty path is reported as such, the one with invalid UTF-8 is dropped, and "/part" is
    // held back because its zero has not arrived.
    EXPECT_EQ(seen, (std::vector<std::string>{"/a/b", "/c/\xc3\xa9", ""}));
    // The four bytes include the zero that completes the held path.
    corvane_shell_event_parser_feed(parser, "ial\0", 4, collect, &seen);
    EXPECT_EQ(seen.back(), "/partial");
    corvane_shell_event_parser_free(parser);
}

} // namespace
