// The central server's stand-in as a server that runs for days: many short connections leave no
// thread, mapping or memory behind, and a connection that gets no thread is refused alone.

#include "standins/SuperNodeStandIn.h"
#include "support/Sanitizers.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using Velmora::StandIns::SuperNodeStandIn;

namespace {

// One push check over a connection of its own, as a program makes it: the reply's body, or ""
// when the connection ended without one.
std::string pushCheck(uint16_t port) {
    const int connection = ::socket(AF_INET, SOCK_STREAM, 0);
    if (connection < 0)
        return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET /abcdefgh?id=alice&token=t HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
            "close\r\n\r\n";
        if (::send(connection, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[1024];
            for (ssize_t got; (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0;)
                reply.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(connection);
    const size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

struct Footprint {
    size_t mappings = 0;
    size_t residentKiB = 0;
};

Footprint footprint() {
    Footprint now;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        ++now.mappings;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            now.residentKiB = std::stoul(line.substr(6));
    return now;
}

} // namespace

TEST(StandInEndurance, TwentyThousandShortConnectionsLeaveNoThreadMappingOrMemoryBehind) {
    SuperNodeStandIn server;
    server.setRecordRequests(false);
    server.onGet([](const std::string&, const std::string&) { return std::string("0"); });
    auto run = [&](int connections) {
        for (int i = 0; i < connections; ++i)
            ASSERT_EQ(pushCheck(server.port()), "0") << "connection " << i;
    };
    // The first connections bring the allocator's and the thread library's caches to their size.
    run(2000);
    const Footprint warm = footprint();
    run(18000);
    const Footprint after = footprint();
    // A thread kept per finished connection keeps its stack's mappings (two each) and pages.
    EXPECT_LT(after.mappings, warm.mappings + 100) << warm.mappings << " mappings after 2,000 connections";
    // ThreadSanitizer keeps a record of every thread that ever ran, in memory of its own.
    if (!Velmora::Testing::UNDER_THREAD_SANITIZER)
        EXPECT_LT(after.residentKiB, warm.residentKiB + 32 * 1024) << warm.residentKiB << " KiB after 2,000";
    EXPECT_LE(server.connectionThreads(), 2u) << "finished connections' threads are joined";
    EXPECT_EQ(server.requestCounts().at("GET"), 20000u);
    EXPECT_TRUE(server.received().empty()) << "nothing is kept per request";
}

TEST(StandInEndurance, AConnectionWithoutAThreadIsRefusedAloneAndTheServerGoesOn) {
    SuperNodeStandIn server;
    server.onGet([](const std::string&, const std::string&) { return std::string("1"); });
    ASSERT_EQ(pushCheck(server.port()), "1");
    server.failThreadStarts(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pushCheck(server.port()), "");
    EXPECT_EQ(pushCheck(server.port()), "");
    EXPECT_EQ(pushCheck(server.port()), "1");
    const std::string errors = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = errors.find("refused a connection"); at != std::string::npos;
         at = errors.find("refused a connection", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << errors;
    EXPECT_EQ(server.requestCounts().at("GET"), 2u);
}
