#include "locations/ChunkEncodingAhead.h"

#include "streams/MemoryStreams.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace Velmora {

namespace {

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

std::string readWhole(InputStream& stream) {
    std::string data(stream.getLength(), '\0');
    size_t filled = 0;
    for (;;) {
        if (filled == data.size())
            data.resize(data.size() + 65536);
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
    std::vector<size_t> chosen;
    uint64_t total = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        const uint64_t length = streams[i]->getLength();
        if (total + length > budgetBytes)
            continue;
        total += length;
        chosen.push_back(i);
    }
    if (chosen.size() < 2)
        return;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>({std::max(1u, threads), cores, chosen.size()});

    std::vector<std::string> encoded(chosen.size());
    std::vector<std::exception_ptr> failures(chosen.size());
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t k = next++; k < chosen.size(); k = next++) {
            try {
                encoded[k] = readWhole(*streams[chosen[k]]);
            } catch (...) {
                failures[k] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (size_t t = 1; t < workers; ++t)
            helpers.emplace_back(work);
    } catch (std::system_error&) {
        // No more threads to be had: the ones started and this one share the work.
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();

    for (size_t k = 0; k < chosen.size(); ++k) {
        std::unique_ptr<InputStream>& stream = streams[chosen[k]];
        if (failures[k])
            stream = std::make_unique<FailedInputStream>(failures[k], stream->getLength());
        else
            stream = std::make_unique<MemoryInputStream>(std::move(encoded[k]));
    }
}

} // namespace Velmora
