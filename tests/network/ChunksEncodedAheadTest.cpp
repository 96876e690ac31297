// The chunks of a buddy batch encoded ahead on helper threads and sent while they are encoded: the
// sender reads exactly each stream's bytes and failures, in order, whatever the threads, the budget
// or the streams' own read sizes; it may read a chunk's first bytes before that chunk's stream has
// ended; and a sender that stops part-way, or a batch dropped early, stops the helpers cleanly.

#include "network/ChunksEncodedAhead.h"

#include "platform/Exceptions.h"
#include "streams/MemoryStreams.h"
#include "support/RandomBytes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <random>

namespace Velmora {
namespace {

using Testing::randomBytes;

// A source of given bytes that tells a length of its own (shorter than what it gives, for a stream
// that gives more than it said), hands over at most `step` bytes a read, and fails with a network
// failure once `failAt` bytes are out.
class Source : public InputStream {
public:
    Source(std::string data, uint64_t told, uint32_t step, size_t failAt)
        : data(std::move(data)), told(told), step(step), failAt(failAt) {}
    uint64_t getLength() const override { return told; }
    uint32_t read(char* buffer, uint32_t maximum) override {
        if (position >= failAt)
            THROW_EXCEPTION(NetworkException("source failed at " + std::to_string(position)));
        const size_t n = std::min<size_t>({maximum, step, data.size() - position, failAt - position});
        std::copy_n(data.data() + position, n, buffer);
        position += n;
        return static_cast<uint32_t>(n);
    }
    void close() override { closed = true; }

    std::atomic<bool> closed{false};

private:
    std::string data;
    uint64_t told;
    uint32_t step;
    size_t failAt;
    size_t position = 0;
};

// Everything the stream gives, and the message of the failure that ended it ("" for none).
std::pair<std::string, std::string> readAll(InputStream& stream, uint32_t packet) {
    std::string out;
    std::string buffer(packet, '\0');
    try {
        for (uint32_t n; (n = stream.read(buffer.data(), packet)) > 0;)
            out.append(buffer.data(), n);
    } catch (ExceptionWithLine& e) {
        return {out, e.getMessage()};
    }
    return {out, ""};
}

TEST(ChunksEncodedAheadTest, EachStreamGivesItsOwnBytesAndFailureInOrder) {
    constexpr size_t NONE = static_cast<size_t>(-1);
    struct Item {
        size_t size;
        int64_t toldShort; // told length = size - toldShort
        uint32_t step;
        size_t failAt;
    };
    const std::vector<Item> items = {
        {1, 0, 65536, NONE},
        {(2u << 20) + 4096, 0, 65536, NONE},
        {300000, 0, 7, NONE},                // tiny reads of the source
        {500000, 200000, 65536, NONE},       // more than it said: the buffer grows
        {(2u << 20) + 17, 0, 65536, 700001}, // fails part-way
        {0, 0, 65536, NONE},
        {1u << 20, 0, 131072, NONE},
    };
    struct Case {
        unsigned threads;
        uint64_t budget;
        uint32_t packet;
    };
    for (const Case& c : {Case{1, 64u << 20, 16384}, Case{4, 64u << 20, 16384}, Case{4, 1, 4096},
                          Case{3, 3u << 20, 100000}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, budget " + std::to_string(c.budget));
        std::vector<std::string> data;
        std::vector<std::unique_ptr<InputStream>> streams;
        std::vector<Source*> sources;
        for (size_t i = 0; i < items.size(); ++i) {
            data.push_back(randomBytes(items[i].size, static_cast<uint32_t>(i + 1)));
            auto source = std::make_unique<Source>(data.back(), items[i].size - items[i].toldShort,
                                                   items[i].step, items[i].failAt);
            sources.push_back(source.get());
            streams.push_back(std::move(source));
        }
        ChunksEncodedAhead ahead(std::move(streams), c.budget, c.threads);
        ASSERT_EQ(ahead.size(), items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(i);
            std::unique_ptr<InputStream> stream = ahead.take(i);
            EXPECT_EQ(stream->getLength(), items[i].size - items[i].toldShort);
            auto [bytes, failure] = readAll(*stream, c.packet);
            if (items[i].failAt == NONE) {
                EXPECT_EQ(failure, "");
                EXPECT_TRUE(bytes == data[i]);
                EXPECT_TRUE(sources[i]->closed.load());
            } else {
                EXPECT_EQ(failure, "source failed at " + std::to_string(items[i].failAt));
                EXPECT_TRUE(bytes == data[i].substr(0, items[i].failAt));
            }
        }
        EXPECT_THROW(ahead.take(0), Exception);
    }
}

// A source that gives its first bytes, then holds the rest until the test lets it go (or a long
// safety time passes, so that a fault shows as a failed check rather than a hung test).
class GatedSource : public InputStream {
public:
    explicit GatedSource(std::string data) : data(std::move(data)) {}
    uint64_t getLength() const override { return data.size(); }
    uint32_t read(char* buffer, uint32_t maximum) override {
        if (position >= FIRST) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
        }
        const size_t limit = position < FIRST ? FIRST : data.size();
        const size_t n = std::min<size_t>(maximum, limit - position);
        std::copy_n(data.data() + position, n, buffer);
        position += n;
        if (position == data.size())
            ended = true;
        return static_cast<uint32_t>(n);
    }
    void close() override {}
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }

    static constexpr size_t FIRST = 100000;
    std::atomic<bool> ended{false};

private:
    std::string data;
    size_t position = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};

TEST(ChunksEncodedAheadTest, AChunksFirstBytesCanBeSentBeforeItsEncodingEnds) {
    const std::string data = randomBytes(1u << 20, 7);
    auto source = std::make_unique<GatedSource>(data);
    GatedSource& gated = *source;
    std::vector<std::unique_ptr<InputStream>> streams;
    streams.push_back(std::move(source));
    ChunksEncodedAhead ahead(std::move(streams), 64u << 20, 2);
    std::unique_ptr<InputStream> stream = ahead.take(0);
    std::string first(GatedSource::FIRST, '\0');
    size_t got = 0;
    while (got < first.size())
        got += stream->read(first.data() + got, static_cast<uint32_t>(first.size() - got));
    EXPECT_FALSE(gated.ended.load()); // read while the source still held the rest
    EXPECT_TRUE(first == data.substr(0, GatedSource::FIRST));
    gated.letGo();
    auto [rest, failure] = readAll(*stream, 16384);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(first + rest == data);
}

TEST(ChunksEncodedAheadTest, ASenderStoppingPartWayOrABatchDroppedEarlyStopsTheHelpers) {
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        std::vector<std::string> data;
        std::vector<std::unique_ptr<InputStream>> streams;
        for (uint32_t i = 0; i < 6; ++i) {
            data.push_back(randomBytes((2u << 20) + i, i + 10));
            streams.push_back(
                std::make_unique<Source>(data.back(), data.back().size(), 4096, static_cast<size_t>(-1)));
        }
        std::unique_ptr<InputStream> kept;
        {
            ChunksEncodedAhead ahead(std::move(streams), 5u << 20, 2);
            if (way == 0) {
                // The first chunk let go after a few bytes; the next ones still arrive whole.
                std::unique_ptr<InputStream> first = ahead.take(0);
                char some[100];
                ASSERT_GT(first->read(some, sizeof some), 0u);
                first.reset();
                for (size_t i = 1; i < 3; ++i) {
                    auto [bytes, failure] = readAll(*ahead.take(i), 16384);
                    EXPECT_EQ(failure, "");
                    EXPECT_TRUE(bytes == data[i]);
                }
            } else if (way == 1) {
                kept = ahead.take(0); // outlives the batch
            }
            // way 2: dropped before anything is taken
        }
        if (kept) {
            // What was encoded before the stop, then the stop's failure (or the whole chunk).
            auto [bytes, failure] = readAll(*kept, 16384);
            EXPECT_TRUE(data[0].compare(0, bytes.size(), bytes) == 0);
            EXPECT_TRUE(failure == "The encoding ahead was stopped" || (failure.empty() && bytes == data[0]))
                << failure;
        }
    }
}

} // namespace
} // namespace Velmora
