// What the network platform costs on the hot paths of a transfer: counting one block on a shared
// bandwidth meter (once per block of every transfer, under the meter's lock), and moving bytes
// through the socket functions over loopback (poll-based waits, non-blocking sends and receives).

#include "platform/Exceptions.h"
#include "platform/Sockets.h"
#include "supernode/BandwidthMeasure.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <string>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

class FixedLimit : public BandwidthMeasure::KbpsLimit {
public:
    uint64_t getKbps() override { return 1000000; } // far above what the benchmark moves
};

FixedLimit limit;
BandwidthMeasure sharedMeter(&limit, nullptr);

// One count of a 64 KiB block; with several threads all count on the same meter.
void BM_MeterCount(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(sharedMeter.addBytesAndGetDelay(65536));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeterCount)->Threads(1)->Threads(4);

// Loopback throughput: a sender thread keeps sending blocks of the given size; each iteration
// receives one block's worth.
void BM_LoopbackTransfer(benchmark::State& state) {
    using namespace Platform;
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    SocketHandle listening = createBoundTCPSocket(0, "127.0.0.1");
    tcpListen(listening);
    SocketHandle client = tcpConnect("127.0.0.1", getBoundPort(listening), true);
    SocketHandle server = INVALID_SOCKET_HANDLE;
    while (!tcpAccept(listening, server))
        std::this_thread::yield();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const std::string data(block, 'd');
        try {
            while (!stop.load())
                tcpSend(client, data.data(), block);
        } catch (NetworkException&) {
            // the receiving end closed
        }
    });
    std::vector<char> buffer(block);
    for (auto _ : state) {
        for (uint32_t received = 0; received < block;)
            received += tcpReceive(server, buffer.data() + received, block - received, 10000);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block);
    stop = true;
    closeSocket(server);
    sender.join();
    closeSocket(client);
    closeSocket(listening);
}
BENCHMARK(BM_LoopbackTransfer)->Arg(64 << 10)->Arg(2 << 20)->UseRealTime();

} // namespace
} // namespace Velmora
