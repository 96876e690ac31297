/*
 * Runs the TCP and UDP helpers against real loopback sockets and compares their results, their
 * socket modes and the exact text of their exceptions. Most tests build a Listener on a port
 * chosen by the kernel, then a Connection that connects to it and accepts the other end, so the
 * listener must exist first and outlive the accept. Calls that do not wait are repeated through
 * eventually, while calls that do wait run on a second thread whenever the test itself has to
 * feed, drain or interrupt them. The last test needs no socket: it writes proc files into a
 * temporary root and reads the binding rule from there.
 */
#include "platform/Sockets.h"

#include "platform/Thread.h"
#include "support/Eventually.h"
#include "support/ExpectException.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

using namespace Platform;
using Testing::eventually;
using Testing::messageOfThrown;

// A listening socket on an ephemeral loopback port.
struct Listener {
    // Port 0 lets the kernel pick a free port, so the number is known only after the bind and is
    // read back in the body. Tests therefore never depend on a fixed port being free.
    Listener() : socket(createBoundTCPSocket(0, "127.0.0.1")) {
        tcpListen(socket);
        port = getBoundPort(socket);
    }
    ~Listener() { closeSocket(socket); }

    // tcpAccept returns false at once when nobody is waiting, so it is repeated until a connection
    // shows up. If none comes in time the expectation fails, but the call still returns a handle
    // to its caller.
    SocketHandle accept(std::string* address = nullptr, uint32_t* peerPort = nullptr) const {
        SocketHandle accepted = INVALID_SOCKET_HANDLE;
        EXPECT_TRUE(eventually([&] { return tcpAccept(socket, accepted, address, peerPort); }));
        return accepted;
    }

    SocketHandle socket;
    uint32_t port;
};

// Both ends of one loopback connection, closed at the end of the scope.
struct Connection {
    // client is declared before server and so is initialised first, which the accept relies on.
    // The blocking connect can finish on the same thread because the kernel completes the
    // handshake for a listening socket before anyone accepts.
    explicit Connection(const Listener& listener)
        : client(tcpConnect("127.0.0.1", listener.port, true)), server(listener.accept()) {}
    ~Connection() {
        closeSocket(client);
        closeSocket(server);
    }
    SocketHandle client;
    SocketHandle server;
};

bool isNonBlocking(SocketHandle socket) {
    return (fcntl(socket, F_GETFL) & O_NONBLOCK) != 0;
}

// A port on which nothing listens: bound once, then released.
uint32_t closedPort() {
    // The number has to be read while the socket is still open, since closing it gives up the
    // binding.
    SocketHandle socket = createBoundTCPSocket(0, "127.0.0.1");
    uint32_t port = getBoundPort(socket);
    closeSocket(socket);
    return port;
}

// TCP keeps no message boundaries, so the pieces are appended until the length is reached. The
// result can be longer than asked if the peer sent more, because each call takes up to 65536
// bytes. A peer that falls silent ends the loop through the exception tcpReceive throws after its
// limit of 20000.
std::string receiveExactly(SocketHandle socket, size_t length) {
    std::string received;
    std::vector<char> buffer(65536);
    while (received.size() < length) {
        uint32_t count = tcpReceive(socket, buffer.data(), static_cast<uint32_t>(buffer.size()), 20000);
        received.append(buffer.data(), count);
    }
    return received;
}

// Runs the body on a registered thread, interrupts it once it has signalled that it is about to
// block, and returns what the body reported.
std::string interruptWhileBlocked(const std::function<std::string(std::atomic<bool>& started)>& body) {
    // The flags are atomic because two threads use them at the same time. The string is plain: the
    // body's thread writes it before setting finished, and this thread reads it after the join.
    // The body must turn the interruption into text itself, as an exception that left it would
    // skip the line that sets finished.
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::string result;
    uint32_t id = Thread::startThread(
        [&] {
            result = body(started);
            finished = true;
        },
        PRIORITY_NORMAL, "blocked");
    // Both conditions are needed: started says the body has reached its call, and an interruption
    // sent to an id that is not registered would have no effect. The body may still be just short
    // of blocking, which does no harm, because an interruption stays set until it is cleared.
    EXPECT_TRUE(eventually([&] { return started.load() && Thread::isRegistered(id); }));
    Thread::interrupt(id);
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
    Thread::join(id);
    return result;
}

TEST(SocketsTest, ConnectAcceptSendAndReceiveOnLoopback) {
    Listener listener;
    SocketHandle nothing = INVALID_SOCKET_HANDLE;
    EXPECT_FALSE(tcpAccept(listener.socket, nothing)); // nobody waiting: no wait either

    SocketHandle client = tcpConnect("127.0.0.1", listener.port, true);
    EXPECT_TRUE(isNonBlocking(client)); // a blocking connect still hands back a non-blocking socket
    std::string peerAddress;
    uint32_t peerPort = 0;
    SocketHandle server = listener.accept(&peerAddress, &peerPort);
    EXPECT_TRUE(isNonBlocking(server));
    EXPECT_EQ(peerAddress, "127.0.0.1");
    // The port the server was told must be the one the kernel gave the client's end. sin_port is
    // in network byte order, hence the ntohs.
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(peerPort, ntohs(local.sin_port));
    EXPECT_NO_THROW(checkSocketAlive(client));

    // More than the kernel buffers hold: the sender waits for the reader.
    std::string message(6 << 20, '\0');
    // The pattern repeats after 251 bytes, as 251 is prime: 7919 % 251 is 138, so the bytes run 0,
    // 138, 25 and so on. A lost or doubled block of 65536 bytes would shift it by 65536 % 251 = 25
    // places and show up in the comparison.
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>(i * 7919 % 251);
    // The send cannot finish until the other end is drained, so on the test's own thread it would
    // wait forever for the receive below it.
    std::thread sender([&] { tcpSend(client, message.data(), static_cast<uint32_t>(message.size())); });
    EXPECT_EQ(receiveExactly(server, message.size()), message);
    sender.join();

    // A receive returns what has arrived, even one byte of a larger buffer.
    char buffer[100];
    // An open connection with nothing to read gives 0 here; a closed one throws instead, as a
    // later test checks.
    EXPECT_EQ(tcpReceiveAvailable(server, buffer, sizeof(buffer)), 0u);
    tcpSend(client, "a", 1);
    EXPECT_EQ(tcpReceive(server, buffer, sizeof(buffer), 20000), 1u);
    EXPECT_EQ(buffer[0], 'a');
    tcpSend(client, "bc", 2);
    // tcpReceiveAvailable does not wait, so the test first makes sure the data has arrived.
    // MSG_PEEK leaves the byte in the queue for the calls that follow.
    ASSERT_TRUE(eventually([&] {
        char peek;
        return ::recv(server, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }));
    // Room for one byte takes 'b' and must leave 'c' queued for the next call, which stores it at
    // buffer + 1.
    EXPECT_EQ(tcpReceiveAvailable(server, buffer, 1), 1u);
    EXPECT_EQ(tcpReceiveAvailable(server, buffer + 1, sizeof(buffer) - 1), 1u);
    EXPECT_EQ(std::string(buffer, 2), "bc");

    closeSocket(client);
    closeSocket(server);
}

TEST(SocketsTest, ASilentPeerTimesTheReceiveOut) {
    Listener listener;
    Connection connection(listener);
    char buffer[10];
    // Nothing is ever sent, so the limit of 200 runs out. The receive reports that by an
    // exception, not by a count of zero.
    EXPECT_EQ(messageOfThrown<NetworkException>(
                  [&] { tcpReceive(connection.client, buffer, sizeof(buffer), 200); }),
              "The socket reports that reads cannot be made on the socket");
}

TEST(SocketsTest, APeerThatClosedIsReportedByEveryCall) {
    Listener listener;
    Connection connection(listener);
    closeSocket(connection.server);
    // The destructor of connection closes both handles again. Without the invalid value it would
    // close an old descriptor number, which the kernel may have given to something else by then.
    connection.server = INVALID_SOCKET_HANDLE;
    char buffer[10];
    // A limit of 0 means no time limit, so it is the end of the stream that ends this call.
    EXPECT_EQ(
        messageOfThrown<NetworkException>([&] { tcpReceive(connection.client, buffer, sizeof(buffer), 0); }),
        "Socket was cleanly closed - no data to receive");
    EXPECT_EQ(messageOfThrown<NetworkException>(
                  [&] { tcpReceiveAvailable(connection.client, buffer, sizeof(buffer)); }),
              "Socket was cleanly closed - no data to receive");
    EXPECT_EQ(messageOfThrown<NetworkException>([&] { checkSocketAlive(connection.client); }),
              "Socket has been cleanly disconnected");
    // The kernel answers the first send with a reset; a later one fails.
    std::string error = messageOfThrown<NetworkException>([&] {
        // The pauses give the reset time to come back, and the first exception leaves the loop.
        // The 1000 rounds merely bound the test should no send ever fail.
        for (int i = 0; i < 1000; ++i) {
            tcpSend(connection.client, "x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // error number after the prefix is left open.
    EXPECT_EQ(error.rfind("Error occurred sending TCP data [OS Error: ", 0), 0u) << error;
}

TEST(SocketsTest, ARefusedConnectNamesTheRefusal) {
    const uint32_t port = closedPort();
    const std::string refused = "Can't TCP connect to 127.0.0.1:" + std::to_string(port) +
                                " [OS Error: " + std::to_string(ECONNREFUSED) + "]";
    EXPECT_EQ(messageOfThrown<NetworkException>([&] { tcpConnect("127.0.0.1", port, true); }), refused);

    // Non-blocking: the connect is left in progress (or refused at once, which loopback may do),
    // and its completion reports the pending error.
    SocketHandle socket = INVALID_SOCKET_HANDLE;
    try {
        socket = tcpConnect("127.0.0.1", port, false);
    } catch (NetworkException& e) {
        EXPECT_EQ(e.getMessage(), refused);
        return;
    }
    std::string failure;
    // The predicate is true for success and for an exception alike, so the wait ends at either
    // outcome. An empty failure afterwards means the connect was reported as finished without an
    // error.
    EXPECT_TRUE(eventually([&] {
        try {
            return isConnectFinished(socket);
        } catch (NetworkException& e) {
            failure = e.getMessage();
            return true;
        }
    }));
    EXPECT_EQ(failure, "An error occurred on the socket [OS Error: " + std::to_string(ECONNREFUSED) + "]");
    closeSocket(socket);
}

TEST(SocketsTest, ANonBlockingConnectCompletes) {
    Listener listener;
    SocketHandle client = tcpConnect("127.0.0.1", listener.port, false);
    EXPECT_TRUE(isNonBlocking(client));
    // The connect completes although nobody has accepted yet; the connection waits in the
    // listener's queue until the accept below.
    EXPECT_TRUE(eventually([&] { return isConnectFinished(client); }));
    SocketHandle server = listener.accept();
    tcpSend(server, "hi", 2);
    EXPECT_EQ(receiveExactly(client, 2), "hi");
    closeSocket(client);
    closeSocket(server);
}

TEST(SocketsTest, APortThatIsTakenCannotBeBound) {
    Listener holder;
    // holder keeps the port bound for the whole test, so the second bind to the same address must
    // fail. The exception has to name the port in its field as well as in its text.
    try {
        createBoundTCPSocket(holder.port, "127.0.0.1");
        FAIL() << "the port was bound twice";
    } catch (CannotBindToPortException& e) {
        EXPECT_EQ(e.port, holder.port);
        EXPECT_EQ(e.getMessage(), "Can't bind to port " + std::to_string(holder.port) +
                                      " OS Error: " + std::to_string(EADDRINUSE));
    }
}

TEST(SocketsTest, DescriptorsAbove1024Work) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit cannot be raised above the hard one, so the test is skipped where the hard
    // limit leaves no room for descriptors up to 1030 and the sockets after them.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200)
        GTEST_SKIP() << "the descriptor limit is " << limit.rlim_max;
    rlimit raised = limit;
    // The maximum keeps a soft limit that is already higher than 1200 as it is.
    raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> filler;
    // open returns the lowest free number. Once it has returned 1030 or more, the lower numbers
    // are taken and the sockets opened next land above 1024, beyond the 1024 descriptors an fd_set
    // holds for select.
    while (filler.empty() || filler.back() < 1030) {
        int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        filler.push_back(descriptor);
    }
    {
        Listener listener;
        Connection connection(listener);
        EXPECT_GT(connection.client, 1024);
        EXPECT_GT(connection.server, 1024);
        std::thread sender([&] { tcpSend(connection.client, "beyond select", 13); });
        EXPECT_EQ(receiveExactly(connection.server, 13), "beyond select");
        sender.join();
        char buffer[4];
        // The wait that runs into its limit must cope with a high descriptor too, not just the one
        // that finds data.
        EXPECT_EQ(messageOfThrown<NetworkException>([&] { tcpReceive(connection.server, buffer, 4, 100); }),
                  "The socket reports that reads cannot be made on the socket");
    }
    for (int descriptor : filler)
        ::close(descriptor);
    // The limit goes back to its old value only after the fillers are closed, so later tests start
    // with the usual descriptors and limit.
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(SocketsTest, InterruptionEndsABlockedReceiveAndABlockedSend) {
    Listener listener;
    Connection connection(listener);
    EXPECT_EQ(interruptWhileBlocked([&](std::atomic<bool>& started) -> std::string {
                  char buffer[10];
                  started = true;
                  try {
                      tcpReceive(connection.client, buffer, sizeof(buffer), 0); // no time limit
                  } catch (ThreadInterruptedException& e) {
                      return e.getMessage();
                  }
                  return "returned";
              }),
              "Thread interrupted");

    // The peer reads nothing: the send fills the buffers and then waits to write.
    EXPECT_EQ(interruptWhileBlocked([&](std::atomic<bool>& started) -> std::string {
                  std::string block(1 << 20, 'z');
                  started = true;
                  try {
                      // 1024 blocks of 1 MiB make 1 GiB, far more than the socket buffers take, so
                      // one of the sends has to wait.
                      for (int i = 0; i < 1024; ++i)
                          tcpSend(connection.client, block.data(), static_cast<uint32_t>(block.size()));
                  } catch (ThreadInterruptedException& e) {
                      return e.getMessage();
                  }
                  return "returned";
              }),
              "Thread interrupted");

    // A blocking connect waits interruptibly too. A listener with a full backlog drops further
    // connection requests, so the next connect to it hangs until the client gives up.
    SocketHandle full = createBoundTCPSocket(0, "127.0.0.1");
    // listen is called directly to choose the backlog. On Linux a backlog of 0 still admits one
    // connection, hence two connects below to fill the queue.
    ASSERT_EQ(::listen(full, 0), 0);
    const uint32_t fullPort = getBoundPort(full);
    std::vector<SocketHandle> queued;
    // These connects must not wait, since the second may stay in progress for as long as the queue
    // is full.
    for (int i = 0; i < 2; ++i)
        queued.push_back(tcpConnect("127.0.0.1", fullPort, false));
    EXPECT_EQ(interruptWhileBlocked([&](std::atomic<bool>& started) -> std::string {
                  started = true;
                  try {
                      // Should the connect succeed after all, the socket is closed at once and
                      // "connected" fails the comparison.
                      closeSocket(tcpConnect("127.0.0.1", fullPort, true));
                  } catch (ThreadInterruptedException& e) {
                      return e.getMessage();
                  }
                  return "connected";
              }),
              "Thread interrupted");
    for (SocketHandle socket : queued)
        closeSocket(socket);
    closeSocket(full);

    // The wait for a connection has a long limit and no slices: the interruption ends it.
    EXPECT_EQ(interruptWhileBlocked([&](std::atomic<bool>& started) -> std::string {
                  started = true;
                  try {
                      // The listener's one connection was already accepted by connection, so
                      // nothing is pending here.
                      waitForAcceptable({listener.socket}, 600000);
                  } catch (ThreadInterruptedException& e) {
                      return e.getMessage();
                  }
                  return "returned";
              }),
              "Thread interrupted");
}

// A wait for a connection with a long limit ends when a connection comes, on any of the listeners.
TEST(SocketsTest, AWaitForAConnectionEndsWhenOneArrives) {
    // The connection goes to the second listener in the list, so a wait that watched just the
    // first would not end.
    Listener quiet;
    Listener called;
    std::atomic<bool> returned{false};
    std::atomic<bool> failed{false};
    uint32_t id = Thread::startThread(
        [&] {
            // An exception must not leave the function, or returned would stay false. failed is
            // set before returned, so once returned is seen failed has its final value.
            try {
                waitForAcceptable({quiet.socket, called.socket}, 600000);
            } catch (...) {
                failed = true;
            }
            returned = true;
        },
        PRIORITY_NORMAL, "acceptor");
    EXPECT_TRUE(eventually([&] { return Thread::isRegistered(id); }));
    // Accepted only after the wait ended, so that the connection stays pending until then.
    SocketHandle client = tcpConnect("127.0.0.1", called.port, true);
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    EXPECT_FALSE(failed.load());
    Thread::join(id);
    closeSocket(called.accept());
    closeSocket(client);
}

TEST(SocketsTest, NamesAndAddresses) {
    EXPECT_EQ(resolveIPv4("127.0.0.1"), htonl(INADDR_LOOPBACK));
    // The bytes 0A, 01, 02 and 03 are 10, 1, 2 and 3. The value is written in host order and htonl
    // brings it into the network order the function takes.
    EXPECT_EQ(ipv4ToString(htonl(0x0A010203)), "10.1.2.3");
    sockaddr_in address{};
    address.sin_addr.s_addr = htonl(0xC0A80114);
    EXPECT_EQ(toDottedAddress(address), "192.168.1.20");
    // This is a valid address, but of IPv6, so the complaint is about the missing IPv4 result and
    // differs from that of a failed lookup.
    EXPECT_EQ(messageOfThrown<NetworkException>([] { resolveIPv4("::1"); }),
              "Can't find an IP4 address from info");
    // The top-level name "invalid" is reserved and never resolves. Only the start of the message
    // is compared, as the rest is left to the resolver.
    std::string unknown = messageOfThrown<NetworkException>([] { resolveIPv4("no-such-host.invalid"); });
    EXPECT_EQ(unknown.rfind("getaddrinfo failed with address \"no-such-host.invalid\"", 0), 0u) << unknown;

    // A machine may have no address besides loopback; the list may then be empty and nothing is
    // checked.
    for (const std::string& local : getLocalIPAddresses()) {
        EXPECT_NE(local.rfind("127.", 0), 0u) << local;
        EXPECT_NE(inet_addr(local.c_str()), INADDR_NONE) << local;
    }
}

TEST(SocketsTest, SendsADatagram) {
    SocketHandle receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The braces zero the port, so the bind picks a free one. The receiver is bound before the
    // send, so the datagram has a queue to wait in.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const uint32_t port = getBoundPort(receiver);
    SocketHandle sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendUDPPacket(sender, "punch", 5, "127.0.0.1", port);
    char buffer[16];
    // One recv returns one whole datagram, so the count is 5 although the buffer holds 16.
    EXPECT_EQ(::recv(receiver, buffer, sizeof(buffer), 0), 5);
    EXPECT_EQ(std::string(buffer, 5), "punch");
    ::close(sender);
    ::close(receiver);
}

// Ports 80 and 443 need the bind capability, unless the system lets every program bind from 80 on;
// a file that cannot be read grants nothing.
TEST(SocketsTest, PrivilegedPortsNeedTheCapabilityOrAnOpenedRange) {
    // CapEff is a hexadecimal bit mask and the bind capability is bit 10, which is 0x400; the row
    // with 0x200 sets its neighbour, bit 9, and must not count. A range start of 80 covers both
    // ports, while 81 leaves port 80 out. Text that is no number grants nothing.
    const struct {
        const char* start;  // ip_unprivileged_port_start, nullptr: no such file
        const char* status; // the CapEff line of the status, nullptr: no such file
        bool expected;
    } cases[] = {
        {"1024\n", "CapEff:\t0000000000000000\n", false},
        {"1024\n", "CapEff:\t0000000000000400\n", true},
        {"1024\n", "CapEff:\t000001ffffffffff\n", true},
        {"1024\n", "CapEff:\t0000000000000200\n", false},
        {"80\n", "CapEff:\t0000000000000000\n", true},
        {"0\n", nullptr, true},
        {"81\n", "CapEff:\t0000000000000000\n", false},
        {"nonsense", "CapEff:\tnonsense\n", false},
        {nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start ? c.start : "(none)") + " " + (c.status ? c.status : "(none)"));
        // A fresh root for each case, so that a file left out by one case is not found from the
        // case before.
        Testing::TempDir root;
        if (c.start)
            root.write("proc/sys/net/ipv4/ip_unprivileged_port_start", c.start);
        // Another line with a mask stands before CapEff, so the reader has to pick the line by its
        // name.
        if (c.status)
            root.write("proc/self/status",
                       std::string("Name:\tcorvane\nCapInh:\t0000000000000000\n") + c.status);
        EXPECT_EQ(canBindPrivilegedPorts(root.str()), c.expected);
    }
}

} // namespace
} // namespace Velmora
