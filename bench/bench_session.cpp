// What the peer session costs on a transfer: one 20 MiB value over loopback TCP through the
// session's framing, in clear and encrypted (Salsa20 and the keyed digest), beside its floors in
// the same run: a raw copy of the same bytes with the platform's socket functions, and the
// session cipher and digest over the bytes in memory.
//
// Targets: clear at least 0.5 of the raw copy; encrypted at least 0.6 of the slower floor.

#include "network/SessionCipher.h"
#include "network/TCPSocket.h"
#include "platform/Exceptions.h"
#include "platform/Sockets.h"
#include "runtime/SettingsLoader.h"
#include "streams/MemoryStreams.h"
#include "streams/crypto/RSA.h"
#include "supernode/UserKeys.h"

#include <benchmark/benchmark.h>
#include <future>
#include <string>
#include <thread>

namespace Velmora {
namespace {

constexpr uint32_t VALUE_SIZE = 20 * 1024 * 1024;
constexpr uint32_t BLOCK = 16384;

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
    std::string getBuddyPublicKey(const UniqueID&) const override { return ""; }
    std::string id, publicKey, privateKey;
};

struct Connected {
    Connected(BenchKeys& alice, BenchKeys& dave, bool encrypted) {
        Settings::setDefaultSettings();
        ENCRYPT_PEER_TO_PEER = encrypted;
        using namespace Platform;
        listening = createBoundTCPSocket(0, "127.0.0.1");
        tcpListen(listening);
        const uint32_t port = getBoundPort(listening);
        client = std::make_unique<TCPSocket>(&alice, "dave", IPAddressAndPort("127.0.0.1", port), false);
        auto accepted = std::async(std::launch::async, [&] {
            SocketHandle handle = INVALID_SOCKET_HANDLE;
            while (!tcpAccept(listening, handle))
                std::this_thread::yield();
            auto socket = std::make_unique<TCPSocket>(&dave, handle, 0u);
            socket->acceptConnection(IPAddressAndPort("127.0.0.1", 0));
            socket->authenticateRespond(alice.publicKey, dave.privateKey);
            return socket;
        });
        client->connect();
        client->authenticateInitiate(dave.publicKey, alice.privateKey, false, true);
        server = accepted.get();
    }
    ~Connected() { Platform::closeSocket(listening); }
    Platform::SocketHandle listening;
    std::unique_ptr<TCPSocket> client;
    std::unique_ptr<TCPSocket> server;
};

void sessionTransfer(benchmark::State& state, bool encrypted) {
    BenchKeys alice("alice"), dave("dave");
    Connected pair(alice, dave, encrypted);
    const std::string value(VALUE_SIZE, 'v');
    for (auto _ : state) {
        auto sent = std::async(std::launch::async, [&] {
            MemoryInputStream in(value);
            pair.client->sendData(in, nullptr);
        });
        NullOutputStream out;
        pair.server->receiveData(out, VALUE_SIZE, nullptr, true);
        sent.get();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * VALUE_SIZE);
    state.counters["encrypted"] = pair.client->isEncrypted() ? 1 : 0;
}

void BM_SessionValueClear(benchmark::State& state) {
    sessionTransfer(state, false);
}
void BM_SessionValueEncrypted(benchmark::State& state) {
    sessionTransfer(state, true);
}
BENCHMARK(BM_SessionValueClear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionValueEncrypted)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes in blocks of the session's packet size, straight through the socket functions.
void BM_RawSocketCopy(benchmark::State& state) {
    using namespace Platform;
    SocketHandle listening = createBoundTCPSocket(0, "127.0.0.1");
    tcpListen(listening);
    SocketHandle client = tcpConnect("127.0.0.1", getBoundPort(listening), true);
    SocketHandle server = INVALID_SOCKET_HANDLE;
    while (!tcpAccept(listening, server))
        std::this_thread::yield();
    const std::string block(BLOCK, 'r');
    std::string buffer(BLOCK, '\0');
    for (auto _ : state) {
        auto sent = std::async(std::launch::async, [&] {
            for (uint32_t done = 0; done < VALUE_SIZE; done += BLOCK)
                tcpSend(client, block.data(), BLOCK);
        });
        for (uint32_t got = 0; got < VALUE_SIZE;)
            got += tcpReceive(server, buffer.data(), BLOCK, 20000);
        sent.get();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * VALUE_SIZE);
    closeSocket(client);
    closeSocket(server);
    closeSocket(listening);
}
BENCHMARK(BM_RawSocketCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cipher and digest of one direction over the bytes in memory, block by block.
void BM_CipherAndDigestInMemory(benchmark::State& state) {
    SessionDirection direction(bytes(32, 'k'), bytes(8, 'i'), true);
    std::string data(VALUE_SIZE, 'm');
    for (auto _ : state) {
        direction.restart();
        for (uint32_t at = 0; at < VALUE_SIZE; at += BLOCK) {
            direction.update(data.data() + at, BLOCK);
            direction.process(data.data() + at, BLOCK);
        }
        benchmark::DoNotOptimize(direction.digest());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * VALUE_SIZE);
}
BENCHMARK(BM_CipherAndDigestInMemory)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace Velmora
