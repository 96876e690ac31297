#include "frontend/support/BoxAnswering.h"
#include "frontend/window/ShellNotices.h"
#include "frontend/window/SingleInstance.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace Velmora::Frontend {
namespace {

int connectReader(const std::string& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Reads until count NUL-ended notices arrived (bounded).
std::vector<std::string> readNotices(int descriptor, size_t count) {
    std::vector<std::string> notices;
    std::string pending;
    while (notices.size() < count) {
        pollfd entry{descriptor, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\0')) != std::string::npos) {
            notices.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    return notices;
}

TEST(ShellNotices, ReadersGetNulEndedPathsAndAnEmptyOneForEverything) {
    Testing::TempDir folder;
    ShellEventServer server;
    const std::string path = folder.str() + "/corvane_test.events";
    ASSERT_TRUE(server.start(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const int reader = connectReader(path);
    ASSERT_GE(reader, 0);
    server.notify("/home/me/\xc3\xbc.txt");
    server.notify("");
    EXPECT_EQ(readNotices(reader, 2), (std::vector<std::string>{"/home/me/\xc3\xbc.txt", ""}));
    ::close(reader);
    server.stop();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file goes with the server";
}

TEST(ShellNotices, AtMostEightReadersAndAStuckOneIsDropped) {
    Testing::TempDir folder;
    ShellEventServer server;
    const std::string path = folder.str() + "/corvane_test.events";
    ASSERT_TRUE(server.start(path));
    std::vector<int> readers;
    for (int i = 0; i < 9; ++i)
        readers.push_back(connectReader(path));
    EXPECT_EQ(server.readerCount(), 8u);
    // The ninth was closed: it reads the end.
    char byte;
    EXPECT_EQ(::recv(readers[8], &byte, 1, 0), 0);
    for (int i = 1; i < 9; ++i)
        ::close(readers[i]);
    server.notify("/gone");
    // Reader 0 never reads; a new reader reads everything.
    const int live = connectReader(path);
    const std::string longPath = "/" + std::string(3000, 'p');
    size_t sent = 0, read = 0;
    while (server.readerCount() > 1 && sent < 100000) {
        server.notify(longPath);
        ++sent;
        if (sent % 16 == 0)
            read += readNotices(live, 16).size();
    }
    EXPECT_EQ(server.readerCount(), 1u) << "the stuck reader was dropped, the one that reads stays";
    server.notify("/last");
    const std::vector<std::string> rest = readNotices(live, sent - read + 1);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "/last");
    ::close(readers[0]);
    ::close(live);
}

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
    Testing::TempDir folder;
    SingleInstance first(folder.str());
    ASSERT_TRUE(first.becomeFirst());
    std::vector<std::vector<std::string>> received;
    first.setHandler([&](const std::vector<std::string>& arguments) { received.push_back(arguments); });
    SingleInstance second(folder.str());
    EXPECT_FALSE(second.becomeFirst()) << "the lock is held";
    struct stat info {};
    ASSERT_EQ(::stat(first.socketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto acknowledged = std::async(std::launch::async, [&] {
        return second.sendToFirst({"-hide", "-updateHost=a b"});
    });
    ASSERT_TRUE(Testing::processUntil([&] { return !received.empty(); }));
    EXPECT_EQ(acknowledged.get(), SingleInstance::HandOver::Acknowledged);
    EXPECT_EQ(received[0], (std::vector<std::string>{"-hide", "-updateHost=a b"}));
    auto none = std::async(std::launch::async, [&] { return second.sendToFirst({}); });
    ASSERT_TRUE(Testing::processUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(none.get(), SingleInstance::HandOver::Acknowledged);
    EXPECT_TRUE(received[1].empty());

    // Released (a crash restart), a new start becomes the first; one that finds nobody answering
    // ends unacknowledged.
    first.release();
    SingleInstance third(folder.str());
    EXPECT_EQ(third.sendToFirst({"-exit"}, std::chrono::milliseconds(300)),
              SingleInstance::HandOver::NoAnswer);
    EXPECT_TRUE(third.becomeFirst());
}

// A first that is ending takes nothing: a start is told so, whether the stop signal has only been
// noted (the UI thread answers) or the end has begun (the UI thread is busy and a thread of the
// instance answers), and becomes the first once the lock is free.
TEST(SingleInstance, AStartWhileTheFirstEndsIsToldSoAndBecomesTheFirstAfterIt) {
    Testing::TempDir folder;
    SingleInstance first(folder.str());
    ASSERT_TRUE(first.becomeFirst());
    int handled = 0;
    first.setHandler([&](const std::vector<std::string>&) { ++handled; });
    SingleInstance second(folder.str());
    ASSERT_FALSE(second.becomeFirst());

    SingleInstance::markEnding();
    auto answer = std::async(std::launch::async, [&] { return second.sendToFirst({"-hide"}); });
    EXPECT_TRUE(Testing::processUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), SingleInstance::HandOver::Ending);

    // From here on nothing runs the UI thread's events.
    first.beginEnding();
    EXPECT_EQ(second.sendToFirst({}), SingleInstance::HandOver::Ending);
    // It answers without reading and closes: a start still sending when it closes (arguments
    // larger than the socket's buffer here) is told so all the same.
    EXPECT_EQ(second.sendToFirst({std::string(size_t(4) << 20, 'a')}), SingleInstance::HandOver::Ending);
    EXPECT_EQ(handled, 0);
    EXPECT_FALSE(second.becomeFirstWithin(std::chrono::milliseconds(100)))
        << "the first still holds the lock";

    // The end completes while the start waits (which makes its socket's notifier: on this thread).
    auto ended = std::async(std::launch::async, [&] { first.release(); });
    EXPECT_TRUE(second.becomeFirstWithin(std::chrono::seconds(30)));
    ended.get();
    // The new first answers as a first again.
    SingleInstance third(folder.str());
    std::vector<std::string> received;
    second.setHandler([&](const std::vector<std::string>& arguments) { received = arguments; });
    auto taken = std::async(std::launch::async, [&] { return third.sendToFirst({"-hide"}); });
    ASSERT_TRUE(Testing::processUntil([&] { return !received.empty(); }));
    EXPECT_EQ(taken.get(), SingleInstance::HandOver::Acknowledged);
}

} // namespace
} // namespace Velmora::Frontend
