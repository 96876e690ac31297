// What RDHP costs against TCP on a shaped home uplink: one 20 MiB value through the peer session's
// framing, from a home host behind the router lab's masquerading router to a public host, over
// RDHP (ENet over UDP) and over TCP on the same path. The router's WAN link is shaped to 20 Mbit/s
// with tbf. Needs root (network namespaces); skipped otherwise.
//
// Target: RDHP at least 0.5 of TCP ("rdhp_over_tcp" of the second run).

#include "network/RDHPServer.h"
#include "network/RDHPSocket.h"
#include "network/TCPSocket.h"
#include "network/lab/RouterLab.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "platform/Sockets.h"
#include "runtime/SettingsLoader.h"
#include "streams/MemoryStreams.h"
#include "streams/crypto/RSA.h"
#include "supernode/UserKeys.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace Velmora {
namespace {

using Testing::inNamespace;
using Testing::RouterLab;

// At the shaped 20 Mbit/s one value of 167,772,160 bits needs at least about 8.4 seconds, so two
// iterations take about 17 seconds or more.
constexpr uint32_t VALUE_SIZE = 20 * 1024 * 1024;
const char* RATE = "20mbit";

// Makes a fresh key pair for one end. The lookup of the other end's key ignores the name it is
// given, since each end has a single peer; buddyKey is empty until overRDHP fills it, while
// overTCP hands the keys to the handshake calls directly.
class BenchKeys : public UserKeys {
public:
    explicit BenchKeys(std::string id) : id(std::move(id)) {
        Cryptography::generateKeyPair(publicKey, privateKey);
    }
    UniqueID getUniqueID() const override { return UniqueID(id); }
    std::string getFilenameKey() const override { return std::string(32, 'f'); }
    std::string getPublicKey() const override { return publicKey; }
    std::string getPrivateKey() const override { return privateKey; }
    std::string getFileKey() const override { return std::string(32, 'k'); }
    std::string getBuddyPublicKey(const UniqueID&) const override { return buddyKey; }
    std::string id, publicKey, privateKey, buddyKey;
};

// The public host's address is known: no punch is needed for a connection out of the home.
class PublicAddress : public RDHPPunchRequester {
public:
    explicit PublicAddress(uint32_t port) : port(port) {}
    // The name is ignored and no message is sent: the answer is the public host with the port that
    // overRDHP read from its running server.
    IPAddressAndPort requestRDHPPunch(const std::string&) override {
        return IPAddressAndPort(RouterLab::PUBLIC_HOST, port);
    }
    uint32_t port;
};

// The public host's RDHP server: each connection takes one value and answers one byte.
class ReceivingServer : public RDHPServer {
public:
    // Threads start in this body, once the base is built and the override below is in place. The
    // destructor likewise shuts the server down itself, because in the base's destructor a call
    // would no longer reach the override.
    explicit ReceivingServer(const UserKeys& keys) : RDHPServer(&keys, "", 0) { threadStarter(); }
    ~ReceivingServer() override { shutdown(); }
    void handleIncomingConnection(std::unique_ptr<Socket>& socket) override {
        try {
            // The loop has no count of values; it ends when a receive or send throws, which is how
            // a closed connection leaves it.
            for (;;) {
                NullOutputStream out;
                socket->receiveData(out, VALUE_SIZE, nullptr, true);
                // Sent only after receiveData returns, so the client's clock covers the value's
                // arrival and not just its queuing.
                socket->send("k", 1);
            }
        } catch (ExceptionWithLine&) {
        }
    }
};

struct Lab {
    Lab() {
        // The defaults are loaded first, so that they cannot overwrite the two settings changed
        // below.
        Settings::setDefaultSettings();
        ENCRYPT_PEER_TO_PEER = false;
        RDHP_HOST_SERVICE_DELAY = 1;
        lab = std::make_unique<RouterLab>();
        // A root qdisc shapes what leaves the interface, so the limit applies from home to public
        // host, the way the values travel. The latency bounds the queue: 20 Mbit/s for 0.4 s is
        // about 1 MB waiting, beyond which packets are dropped.
        for (const std::string& router : {lab->routerNamespace()})
            RouterLab::mustRun({"ip", "netns", "exec", router, "tc", "qdisc", "add", "dev", "wan", "root",
                                "tbf", "rate", RATE, "burst", "32kbit", "latency", "400ms"});
    }
    std::unique_ptr<RouterLab> lab;
};

// Returns null after marking the benchmark skipped. The reason is checked before the static Lab is
// reached, because its constructor already runs the namespace commands; once built, the same lab
// serves both benchmarks.
Lab* theLab(benchmark::State& state) {
    static std::string reason = RouterLab::unavailableReason();
    if (!reason.empty()) {
        state.SkipWithError(reason.c_str());
        return nullptr;
    }
    static Lab lab;
    return &lab;
}

// Bytes per second of the last TCP run, kept for the RDHP run that follows; 0 means there is
// nothing to compare with.
double tcpRate = 0;

// The seconds that the transfers took, set-up left out.
double overTCP(benchmark::State& state) {
    Lab* lab = theLab(state);
    if (!lab)
        return 0;
    BenchKeys me("me"), dave("dave");
    using namespace Platform;
    // A socket stays in the network namespace it was created in, so only its creation needs to run
    // there; the accept below works from an ordinary thread.
    SocketHandle listening = inNamespace(lab->lab->publicNamespace(), [] {
        SocketHandle handle = createBoundTCPSocket(0, RouterLab::PUBLIC_HOST);
        tcpListen(handle);
        return handle;
    });
    const uint32_t port = getBoundPort(listening);
    // As the program's sessions start: connected, then authenticated both ways.
    auto accepted = std::async(std::launch::async, [&] {
        SocketHandle handle = INVALID_SOCKET_HANDLE;
        while (!tcpAccept(listening, handle))
            std::this_thread::yield();
        auto socket = std::make_unique<TCPSocket>(&dave, handle, 0u);
        socket->acceptConnection(IPAddressAndPort(RouterLab::PUBLIC_HOST, 0));
        socket->authenticateRespond(me.publicKey, dave.privateKey);
        return socket;
    });
    auto client = inNamespace(lab->lab->homeNamespace(), [&] {
        auto socket =
            std::make_unique<TCPSocket>(&me, "dave", IPAddressAndPort(RouterLab::PUBLIC_HOST, port), false);
        socket->connect();
        socket->authenticateInitiate(dave.publicKey, me.privateKey, false, true);
        return socket;
    });
    auto server = accepted.get();
    const std::string value(VALUE_SIZE, 'v');
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The value is far larger than the socket buffers, so it must be read while it is sent.
        // Waiting on the future keeps the clock running until the last byte is in, and passes on a
        // receiver's exception.
        auto received = std::async(std::launch::async, [&] {
            NullOutputStream out;
            server->receiveData(out, VALUE_SIZE, nullptr, true);
        });
        MemoryInputStream in(value);
        client->sendData(in, nullptr);
        received.get();
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * VALUE_SIZE);
    closeSocket(listening);
    return std::chrono::duration<double>(end - start).count();
}

double overRDHP(benchmark::State& state) {
    Lab* lab = theLab(state);
    if (!lab)
        return 0;
    BenchKeys me("me"), dave("dave");
    // Here the keys are looked up through getBuddyPublicKey, so both must be set before the server
    // starts or the socket connects.
    me.buddyKey = dave.publicKey;
    dave.buddyKey = me.publicKey;
    auto server =
        inNamespace(lab->lab->publicNamespace(), [&] { return std::make_unique<ReceivingServer>(dave); });
    PublicAddress address(server->getPort());
    auto client = inNamespace(lab->lab->homeNamespace(), [&] {
        auto host = std::make_unique<RDHPClient>(0, &address);
        host->start();
        return host;
    });
    // The port 1 is not the server's; the real one reaches the client through address.
    RDHPSocket socket(&me, "dave", IPAddressAndPort(RouterLab::PUBLIC_HOST, 1), client.get());
    socket.connect();
    const std::string value(VALUE_SIZE, 'v');
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        MemoryInputStream in(value);
        socket.sendData(in, nullptr);
        // Waiting for the answer matches the TCP run's wait for its receiver, at the cost of one
        // byte's trip back.
        char ack = 0;
        socket.receive(&ack, 1, true);
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * VALUE_SIZE);
    socket.disconnect(true);
    return std::chrono::duration<double>(end - start).count();
}

void rdhpAgainstTCP(benchmark::State& state, bool rdhp) {
    double seconds = 0;
    try {
        seconds = rdhp ? overRDHP(state) : overTCP(state);
    } catch (ExceptionWithLine& failure) {
        const std::string message = failure.getMessage();
        state.SkipWithError(message.c_str());
        return;
    }
    // Zero comes back when the lab is unavailable and the skip is already recorded; leaving here
    // also avoids dividing by it.
    if (seconds <= 0)
        return;
    const double rate = static_cast<double>(state.iterations()) * VALUE_SIZE / seconds;
    if (!rdhp)
        tcpRate = rate;
    else if (tcpRate > 0)
        state.counters["rdhp_over_tcp"] = rate / tcpRate;
}

// Registered before the RDHP benchmark because that one divides by the rate stored here; when a
// filter leaves this one out, rdhp_over_tcp is not reported.
BENCHMARK_CAPTURE(rdhpAgainstTCP, tcp_20MiB_at_20Mbit, false)
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(rdhpAgainstTCP, rdhp_20MiB_at_20Mbit, true)
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
} // namespace Velmora
