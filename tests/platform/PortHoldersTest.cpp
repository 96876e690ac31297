// What holds a port, read from a socket table and the processes' descriptors: a fixture /proc for
// a socket of another user (whose process cannot be seen) and for states that do not hold a TCP
// port, and the real /proc for a socket of this process.

#include "platform/PortHolders.h"

#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Platform {
namespace {

namespace fs = std::filesystem;

const char* const HEADING =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row of a socket table: the local port in hexadecimal, the state, the owner and the inode.
std::string row(const std::string& local, const std::string& state, int uid, int inode) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(PortHolders, AnotherUsersSocketNamesTheUserAndStatesThatHoldNoTcpPortAreSkipped) {
    Testing::TempDir proc;
    // 6600 (19C8) listens for uid 54321 over IPv6 only; 6601 (19C9) is a connection, not a listener.
    proc.write("net/tcp", std::string(HEADING) + row("0100007F:19C9", "01", 1, 11));
    proc.write("net/tcp6",
               std::string(HEADING) + row("00000000000000000000000000000000:19C8", "0A", 54321, 12));
    proc.write("net/udp", std::string(HEADING) + row("00000000:19CA", "07", 54321, 13));
    proc.write("net/udp6", HEADING);
    // A process of this user's that holds another socket.
    fs::create_directories(proc.path() / "77/fd");
    fs::create_symlink("socket:[99]", proc.path() / "77/fd/3");
    const struct {
        PortProtocol protocol;
        uint32_t port;
        std::string expected;
    } cases[] = {
        {PortProtocol::TCP, 6600, "a program of user 54321"},
        {PortProtocol::TCP, 6601, ""},
        {PortProtocol::UDP, 6602, "a program of user 54321"},
        {PortProtocol::UDP, 6600, ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.port);
        EXPECT_EQ(describePortHolder(each.protocol, each.port, proc.str()), each.expected);
    }
    // The process is found once its descriptor is the socket's.
    fs::create_symlink("socket:[12]", proc.path() / "77/fd/4");
    proc.write("77/comm", "holder\n");
    const PortHolder holder = findPortHolder(PortProtocol::TCP, 6600, proc.str());
    EXPECT_TRUE(holder.found);
    EXPECT_EQ(holder.uid, 54321u);
    EXPECT_EQ(holder.pid, 77);
    EXPECT_EQ(holder.command, "holder");
}

TEST(PortHolders, ThisProcesssListeningSocketIsFound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint32_t port = ntohs(address.sin_port);
    // Bound only, it holds no TCP port yet.
    EXPECT_FALSE(findPortHolder(PortProtocol::TCP, port).found);
    ASSERT_EQ(::listen(fd, 1), 0);
    const PortHolder holder = findPortHolder(PortProtocol::TCP, port);
    ::close(fd);
    EXPECT_TRUE(holder.found);
    EXPECT_EQ(holder.uid, ::getuid());
    EXPECT_EQ(holder.pid, ::getpid());
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(holder.command, name);
}

} // namespace
} // namespace Velmora::Platform
