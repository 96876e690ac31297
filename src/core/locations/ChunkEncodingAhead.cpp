/*
 * Reads a batch of streams into memory on helper threads and hands each back by its index. The
 * constructor picks the streams that fit the budget and starts the helpers. Each helper claims the
 * next picked stream, reads it without the lock, then stores the bytes or the exception under the
 * mutex, where take waits for them. The mutex guards next, stopping, ready and the result slots,
 * while chosen and slotOf stay fixed once helpers run.
 */
#include "locations/ChunkEncodingAhead.h"

#include "platform/Exceptions.h"
#include "streams/MemoryStreams.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace Velmora {

namespace {

constexpr size_t NOT_CHOSEN = static_cast<size_t>(-1);

// Raises the failure met while reading ahead, at the first read, as the original stream did.
class FailedInputStream : public InputStream {
public:
    FailedInputStream(std::exception_ptr failure, uint64_t length)
        : failure(std::move(failure)), length(length) {}
    uint64_t getLength() const override { return length; }
    uint32_t read(char*, uint32_t) override { std::rethrow_exception(failure); }
    void close() override {}

private:
    std::exception_ptr failure;
    uint64_t length;
};

// getLength gives only the starting size. The end is a read of 0 bytes, so a full buffer must grow
// to leave room for that read: a 100-byte stream fills 100, grows to 65636, reads 0 and is cut
// back to 100.
std::string readWhole(InputStream& stream) {
    std::string data(stream.getLength(), '\0');
    size_t filled = 0;
    for (;;) {
        if (filled == data.size())
            data.resize(data.size() + 65536);
        // Capped at 1 GiB so that the room fits the uint32_t that read takes.
        const uint32_t room = static_cast<uint32_t>(std::min<size_t>(data.size() - filled, 1u << 30));
        const uint32_t n = stream.read(data.data() + filled, room);
        if (n == 0)
            break;
        filled += n;
    }
    data.resize(filled);
    stream.close();
    return data;
}

} // namespace

void encodeChunksAhead(std::vector<std::unique_ptr<InputStream>>& streams, uint64_t budgetBytes,
                       unsigned threads) {
    ChunkEncodingPipeline pipeline(std::move(streams), budgetBytes, threads);
    streams.clear();
    for (size_t i = 0; i < pipeline.size(); ++i)
        streams.push_back(pipeline.take(i));
}

ChunkEncodingPipeline::ChunkEncodingPipeline(std::vector<std::unique_ptr<InputStream>> all,
                                             uint64_t budgetBytes, unsigned threads)
    : streams(std::move(all)), slotOf(streams.size(), NOT_CHOSEN) {
    uint64_t total = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        const uint64_t length = streams[i]->getLength();
        // A stream that doesn't fit is passed over and the search goes on: with a budget of 64 and
        // lengths 40, 30 and 20, the first and third are chosen.
        if (total + length > budgetBytes)
            continue;
        total += length;
        slotOf[i] = chosen.size();
        chosen.push_back(i);
    }
    if (chosen.size() < 2) {
        chosen.clear();
        slotOf.assign(streams.size(), NOT_CHOSEN);
        return;
    }
    // Sized before the first helper starts, so no slot vector reallocates while threads use it.
    encoded.resize(chosen.size());
    failures.resize(chosen.size());
    ready.assign(chosen.size(), false);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>({std::max(1u, threads), cores, chosen.size()});
    try {
        for (size_t t = 0; t < workers; ++t)
            helpers.emplace_back([this] { work(); });
    } catch (std::system_error&) {
        // No more threads to be had: the ones started share the work, and without any the
        // streams are read where they are taken.
    }
}

ChunkEncodingPipeline::~ChunkEncodingPipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    // Joined before the members go, since the helpers still use them.
    for (std::thread& helper : helpers)
        helper.join();
}

void ChunkEncodingPipeline::work() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping && next < chosen.size()) {
        const size_t k = next++;
        // This reference outlives the lock because take leaves the stream in place until ready[k]
        // is set.
        InputStream& stream = *streams[chosen[k]];
        lock.unlock();
        std::string data;
        std::exception_ptr failure;
        try {
            data = readWhole(stream);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        encoded[k] = std::move(data);
        failures[k] = failure;
        ready[k] = true;
        changed.notify_all();
    }
}

std::unique_ptr<InputStream> ChunkEncodingPipeline::take(size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    if (i >= streams.size() || !streams[i])
        THROW_EXCEPTION(Exception("Assertion failed."));
    const size_t k = slotOf[i];
    // Without helpers nothing would ever set ready, and the wait below would not end.
    if (k == NOT_CHOSEN || helpers.empty())
        return std::move(streams[i]);
    // The stream stays in place until its thread is done with it.
    changed.wait(lock, [&] { return ready[k]; });
    std::unique_ptr<InputStream> stream = std::move(streams[i]);
    if (failures[k])
        return std::make_unique<FailedInputStream>(failures[k], stream->getLength());
    return std::make_unique<MemoryInputStream>(std::move(encoded[k]));
}

} // namespace Velmora
