// The file manager's extension's local socket, spoken to by real clients on the real socket: the
// request rules (each broken request ends its own connection only), the status of paths from the
// status tables, the commands handed to the user interface, other users, the connection limit and
// parallel clients.

#include "backup/LocalService.h"

#include "backup/UserInterface.h"
#include "platform/NamedPipe.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/Sanitizers.h"
#include "support/ShellRequestFakes.h"
#include "support/TempDir.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/BackupSets.h"
#include "watch/WatchedFile.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Velmora {
namespace {

using Testing::eventually;

// UTF-16LE of the text, each code point above U+FFFF as a surrogate pair.
std::string utf16(const std::wstring& text) {
    std::string out;
    auto unit = [&out](uint32_t value) {
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>(value >> 8));
    };
    for (wchar_t c : text) {
        const uint32_t point = static_cast<uint32_t>(c);
        if (point >= 0x10000) {
            unit(0xD800 + ((point - 0x10000) >> 10));
            unit(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            unit(point);
        }
    }
    return out;
}

std::string header(uint8_t code, uint32_t length) {
    std::string out(1, static_cast<char>(code));
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return out;
}

std::string request(uint8_t code, const std::string& payload) {
    return header(code, static_cast<uint32_t>(payload.size())) + payload;
}

// One path ended by U+0000.
std::string pathPayload(const std::string& path) {
    return utf16(FilePath(path).getOSPath() + L'\0');
}

int connectTo(const std::string& path) {
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

bool sendAll(int descriptor, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t count = send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

// The reply byte, or nothing when the service closed the connection.
std::optional<int> readReply(int descriptor) {
    unsigned char byte;
    if (recv(descriptor, &byte, 1, 0) != 1)
        return std::nullopt;
    return byte;
}

std::optional<int> ask(int descriptor, const std::string& bytes) {
    if (!sendAll(descriptor, bytes))
        return std::nullopt;
    return readReply(descriptor);
}

class LocalServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        savedRuntime = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
        socketPath = Platform::getPipePath().toUTF8();
        for (const char* folder : {"set/cached", "set/full", "set/norow/inner", "set/empty", "outside"})
            std::filesystem::create_directories(files.path() / folder);
        auto changes = sets.makeChanges();
        ASSERT_EQ(changes.addDir(FilePath(path("set"))), BackupSets::AR_ADDED);
        changes.applyChanges(false, nullptr);
    }
    void TearDown() override {
        service.stop();
        if (savedRuntime)
            setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }

    std::string path(const std::string& relative) const { return (files.path() / relative).string(); }

    // Starts the service and waits until it answers.
    void startService() {
        service.start();
        ASSERT_TRUE(eventually([&] {
            const int client = connectTo(socketPath);
            if (client < 0)
                return false;
            close(client);
            return true;
        }));
    }
    int client() {
        const int descriptor = connectTo(socketPath);
        EXPECT_GE(descriptor, 0);
        return descriptor;
    }
    // A file of the set with a watched-file record of the level.
    void watched(const std::string& relative, BackedUpLevel level) {
        files.write(relative, "content");
        WatchedFile::insert(FilePath(path(relative)), TimeStamp(1000), level, WatchedFile::RS_LIVE);
    }

    Testing::WatchedFilesDatabase db;
    Testing::TempDir runtime;
    Testing::TempDir files;
    std::optional<std::string> savedRuntime;
    std::string socketPath;
    Testing::QuietFS fs;
    BackupSets sets{&fs};
    Testing::RecordingShellInterface ui;
    LocalService service{LocalService::Services{&sets, &ui}};
};

TEST_F(LocalServiceTest, EachBrokenRequestEndsItsOwnConnectionOnly) {
    startService();
    const std::string surrogate = utf16(L"/a") + std::string("\x00\xD8", 2) + utf16(std::wstring(L"b\0", 2));
    struct Case {
        const char* name;
        std::string bytes;
        bool closeAfterSending;
    };
    const Case cases[] = {
        {"code 4", request(4, pathPayload("/x")), false},
        {"length 0", header(0, 0), false},
        {"odd length", request(0, std::string("/\0x", 3)), false},
        {"above 16 MiB", header(0, LocalService::MAX_PAYLOAD_BYTES + 2), false},
        {"a short payload, then close", header(0, 40) + pathPayload("/x"), true},
        {"two paths for a status", request(0, pathPayload("/x") + pathPayload("/y")), false},
        {"only NULs for a status", request(0, std::string(8, '\0')), false},
        {"a lone surrogate", request(0, surrogate), false},
    };
    // A connection that stays open through all of them and is still answered at the end.
    const int witness = client();
    ASSERT_EQ(ask(witness, request(0, pathPayload("/nowhere"))), std::optional<int>(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int broken = client();
        ASSERT_TRUE(sendAll(broken, c.bytes));
        if (c.closeAfterSending)
            shutdown(broken, SHUT_WR);
        EXPECT_EQ(readReply(broken), std::nullopt);
        close(broken);
        EXPECT_EQ(ask(witness, request(0, pathPayload("/nowhere"))), std::optional<int>(0));
    }
    // A relative path is no error: it is unmanaged, and the connection goes on.
    files.write("set/full/a.txt", "content");
    EXPECT_EQ(ask(witness, request(0, utf16(L"set/full/a.txt"))), std::optional<int>(0));
    EXPECT_EQ(ask(witness, request(0, pathPayload("/nowhere"))), std::optional<int>(0));
    close(witness);
    EXPECT_TRUE(ui.calls().empty());
}

TEST_F(LocalServiceTest, StatusComesFromTheCachedLevelsAndTheFolderTable) {
    watched("set/cached/L0.txt", BL_NOT);
    watched("set/cached/L1.txt", BL_MINIMALLY);
    watched("set/cached/L2.txt", BL_FULLY);
    watched("set/cached/L3.txt", BL_FULLY_PLUS);
    watched("set/full/a.txt", BL_FULLY);
    watched("set/.hidden.txt", BL_FULLY);
    files.write("set/uncached.txt", "content");
    files.write("set/norow/inner/x.txt", "content");
    files.write("set/empty/ignored.tmp", "content");
    files.write("outside/o.txt", "content");
    startService();
    struct Case {
        std::string path;
        int expected;
    };
    const Case cases[] = {
        {path("set/cached/L0.txt"), SPS_NOT_BACKED_UP},
        {path("set/cached/L1.txt"), SPS_MINIMALLY},
        {path("set/cached/L2.txt"), SPS_FULLY},
        {path("set/cached/L3.txt"), SPS_FULLY},
        {path("set/uncached.txt"), SPS_NOT_BACKED_UP}, // in the set, no cached level yet
        {path("set/cached"), SPS_NOT_BACKED_UP},       // a row: something below is not backed up
        {path("set/full"), SPS_FULLY},                 // a row: all fully
        {path("set/full") + "/", SPS_FULLY},           // looked up without the trailing "/"
        {path("set/norow"), SPS_NOT_BACKED_UP},        // no row, a file of the set below
        {path("set/empty"), SPS_FULLY},                // no row, nothing of the set below
        {path("set/.hidden.txt"), SPS_NOT_MANAGED},    // hidden files are excluded
        {path("set/missing.txt"), SPS_NOT_MANAGED},
        {path("outside/o.txt"), SPS_NOT_MANAGED},
        {path("outside"), SPS_NOT_MANAGED},
    };
    const int connection = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ask(connection, request(0, utf16(FilePath(c.path).getOSPath() +
                                                   (c.path.back() == '/' ? L"/" : L"") + L'\0'))),
                  std::optional<int>(c.expected));
    }
    close(connection);
    // The front end asks the same question directly.
    EXPECT_EQ(service.getFileStatus(FilePath(path("set/cached/L1.txt"))), SPS_MINIMALLY);
}

TEST_F(LocalServiceTest, CommandsGoToTheUserInterfaceWithAbsolutePathsOnly) {
    startService();
    const int connection = client();
    const std::string two = pathPayload("/home/me/a") + utf16(L"relative/b") + std::string(2, '\0') +
                            utf16(L"/home/me/folder/") + std::string(4, '\0');
    EXPECT_EQ(ask(connection, request(1, two)), std::optional<int>(1));
    EXPECT_EQ(ask(connection, request(2, pathPayload("/home/me/\U0001F600.txt"))), std::optional<int>(1));
    EXPECT_EQ(ask(connection, request(3, pathPayload("/"))), std::optional<int>(1));
    EXPECT_EQ(ask(connection, request(1, std::string(6, '\0'))), std::optional<int>(1));
    close(connection);
    EXPECT_EQ(ui.calls(),
              (std::vector<std::string>{"add /home/me/a /home/me/folder",
                                        "delete /home/me/\xF0\x9F\x98\x80.txt", "rollback /", "add"}));
}

TEST_F(LocalServiceTest, AnotherUserIsRefusedAndTheServiceGoesOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a client of another user";
    // The log level is set before the service's threads read it, and put back after they end.
    Testing::LogFileCapture log(2);
    startService();
    // Opened up, so that only the peer check stands between the other user and the service.
    ASSERT_EQ(chmod(runtime.str().c_str(), 0755), 0);
    ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
    const std::string bytes = request(0, pathPayload("/nowhere"));
    EXPECT_EQ(Testing::runInChild(
                  [&] {
                      const int other = connectTo(socketPath);
                      if (other < 0)
                          return 2;
                      sendAll(other, bytes);
                      return readReply(other) ? 3 : 0;
                  },
                  true),
              0);
    const int own = client();
    EXPECT_EQ(ask(own, bytes), std::optional<int>(0));
    close(own);
    service.stop();
    EXPECT_NE(log.text().find("Refused a connection to the local socket from the user with uid 65534"),
              std::string::npos)
        << log.text();
}

TEST_F(LocalServiceTest, TheFiftyFirstConnectionIsRefusedAndAFreedSlotServesAgain) {
    startService();
    const std::string bytes = request(0, pathPayload("/nowhere"));
    std::vector<int> clients;
    for (int i = 0; i < Platform::MAX_PIPE_INSTANCES; ++i) {
        clients.push_back(client());
        ASSERT_EQ(ask(clients.back(), bytes), std::optional<int>(0)) << i;
    }
    const int extra = client();
    ASSERT_GE(extra, 0);
    sendAll(extra, bytes);
    EXPECT_EQ(readReply(extra), std::nullopt);
    close(extra);
    EXPECT_TRUE(service.isAccepting());
    // One connection ends: a new client is served once the service has its slot back.
    close(clients.back());
    clients.pop_back();
    EXPECT_TRUE(eventually([&] {
        const int next = connectTo(socketPath);
        const bool served = next >= 0 && ask(next, bytes) == std::optional<int>(0);
        if (next >= 0)
            close(next);
        return served;
    }));
    for (int open : clients)
        EXPECT_EQ(ask(open, bytes), std::optional<int>(0));
    for (int open : clients)
        close(open);
}

TEST_F(LocalServiceTest, RunningOutOfDescriptorsOnlyDelaysTheService) {
    if (Testing::UNDER_ADDRESS_SANITIZER)
        GTEST_SKIP()
            << "the sanitizers' checks need descriptors of their own (a pipe), which this test takes";
    startService();
    const std::string bytes = request(0, pathPayload("/nowhere"));
    // The service may accept the start-up probe at any later moment, and its thread closes that
    // connection on its own: a descriptor freed behind the test's back once all are taken. So a
    // request is answered first (every earlier connection has been accepted by then) and the
    // connections are let end.
    const int answered = client();
    ASSERT_EQ(ask(answered, bytes), std::optional<int>(0));
    close(answered);
    ASSERT_TRUE(eventually([&] { return service.getConnectionsBeingServed() == 0; }));
    // The waiting client's socket is made first and connected only once every descriptor is
    // taken: the service cannot accept it. (Connecting earlier would let the service accept first.)
    const int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    struct Exhaustion {
        rlimit saved{};
        std::vector<int> fillers;
        // Whatever fails, later tests in this process get their descriptors back.
        ~Exhaustion() {
            for (int descriptor : fillers)
                close(descriptor);
            setrlimit(RLIMIT_NOFILE, &saved);
        }
    } exhaustion;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &exhaustion.saved), 0);
    rlimit low = exhaustion.saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int descriptor; (descriptor = dup(waiting)) >= 0;)
        exhaustion.fillers.push_back(descriptor);
    EXPECT_EQ(errno, EMFILE);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    ASSERT_TRUE(sendAll(waiting, bytes));
    const bool retried = eventually([&] { return service.getAcceptRetries() > 0; });
    for (int descriptor : exhaustion.fillers)
        close(descriptor);
    exhaustion.fillers.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhaustion.saved), 0);
    EXPECT_TRUE(retried);
    // Once descriptors are free again the client is served, and so are new ones.
    EXPECT_EQ(readReply(waiting), std::optional<int>(0));
    close(waiting);
    const int next = client();
    EXPECT_EQ(ask(next, bytes), std::optional<int>(0));
    close(next);
    EXPECT_TRUE(service.isAccepting());
}

TEST_F(LocalServiceTest, TwoClientsAreServedInParallelAndStopEndsEveryConnection) {
    startService();
    const int slow = client();
    const std::string bytes = request(0, pathPayload("/nowhere"));
    // Half a request: its connection waits for the rest while another client is answered.
    ASSERT_TRUE(sendAll(slow, bytes.substr(0, 7)));
    const int quick = client();
    EXPECT_EQ(ask(quick, bytes), std::optional<int>(0));
    ASSERT_TRUE(sendAll(slow, bytes.substr(7)));
    EXPECT_EQ(readReply(slow), std::optional<int>(0));
    // Stopping does not wait for the clients to leave: their connections end.
    service.stop();
    EXPECT_FALSE(service.isAccepting());
    EXPECT_EQ(ask(quick, bytes), std::nullopt);
    EXPECT_EQ(ask(slow, bytes), std::nullopt);
    close(quick);
    close(slow);
    EXPECT_LT(connectTo(socketPath), 0);
}

TEST(LocalServicePaths, PayloadsDecodeAsTheExtensionSendsThem) {
    EXPECT_EQ(LocalService::decodePaths(utf16(std::wstring(L"/a/\0\0/b//\0rel\0/\0", 17))),
              (std::vector<FilePath>{FilePath(L"/a"), FilePath(L"/b"), FilePath(L"rel"), FilePath(L"/")}));
    EXPECT_EQ(LocalService::decodePaths(utf16(L"/x/\U00010348")),
              (std::vector<FilePath>{FilePath(std::wstring(L"/x/\U00010348"))}));
    for (const std::string& bad :
         {std::string("/\0x", 3), std::string("\x00\xDC", 2), utf16(L"/a") + std::string("\x00\xD8", 2)})
        EXPECT_THROW(LocalService::decodePaths(bad), Exception);
}

} // namespace
} // namespace Velmora
