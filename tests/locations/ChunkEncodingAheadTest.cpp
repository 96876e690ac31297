#include "locations/ChunkEncodingAhead.h"

#include "platform/Exceptions.h"
#include "streams/CryptoTestSupport.h"
#include "streams/MemoryStreams.h"
#include "streams/crypto/EncryptedFile.h"
#include "streams/crypto/SignedFile.h"
#include "support/ExpectException.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace Velmora {
namespace {

std::string readAll(InputStream& stream) {
    std::string out;
    char buffer[4096];
    while (uint32_t n = stream.read(buffer, sizeof buffer))
        out.append(buffer, n);
    return out;
}

// Gives its data up to a point, then fails as a vanished file does.
class FailingInputStream : public InputStream {
public:
    explicit FailingInputStream(uint64_t length) : length(length) {}
    uint64_t getLength() const override { return length; }
    uint32_t read(char* buffer, uint32_t maximum) override {
        if (given > 0)
            THROW_EXCEPTION(FileException("Error reading file /gone", 5));
        given = std::min<uint64_t>(maximum, length / 2);
        std::fill(buffer, buffer + given, 'x');
        return static_cast<uint32_t>(given);
    }
    void close() override {}

private:
    uint64_t length;
    uint64_t given = 0;
};

// Gives its data only once the test opens the gate: a chunk that takes long to encode.
class GatedInputStream : public InputStream {
public:
    GatedInputStream(std::string data, std::shared_future<void> gate) : data(std::move(data)), gate(gate) {}
    uint64_t getLength() const override { return data.size(); }
    uint32_t read(char* buffer, uint32_t maximum) override {
        gate.wait();
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(maximum, data.size() - position));
        std::copy_n(data.data() + position, n, buffer);
        position += n;
        return n;
    }
    void close() override {}

private:
    std::string data;
    std::shared_future<void> gate;
    size_t position = 0;
};

// The first streams are handed over while a later one is still being encoded, each with its own
// bytes; a stream is taken once.
TEST(ChunkEncodingAheadTest, APipelineHandsOverEachStreamAsSoonAsItIsEncoded) {
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::vector<std::string> contents;
    std::vector<std::unique_ptr<InputStream>> streams;
    for (uint32_t i = 0; i < 6; ++i) {
        contents.push_back(Testing::patternBytes(5000 + i, i));
        if (i == 3)
            streams.push_back(std::make_unique<GatedInputStream>(contents.back(), gate));
        else
            streams.push_back(std::make_unique<MemoryInputStream>(contents.back()));
    }
    ChunkEncodingPipeline pipeline(std::move(streams), 1000000, 4);
    ASSERT_EQ(pipeline.size(), 6u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(readAll(*pipeline.take(i)), contents[i]) << i;
    open.set_value();
    for (size_t i = 3; i < 6; ++i)
        EXPECT_EQ(readAll(*pipeline.take(i)), contents[i]) << i;
    EXPECT_EQ(Testing::messageOfThrown<Exception>([&] { pipeline.take(0); }), "Assertion failed.");
}

// A pipeline given up before every stream is taken waits for the threads and drops the rest.
TEST(ChunkEncodingAheadTest, APipelineGivenUpHalfWayEndsItsThreads) {
    std::vector<std::unique_ptr<InputStream>> streams;
    for (uint32_t i = 0; i < 30; ++i)
        streams.push_back(std::make_unique<MemoryInputStream>(Testing::patternBytes(100000, i)));
    auto pipeline = std::make_unique<ChunkEncodingPipeline>(std::move(streams), 100000000, 3);
    EXPECT_EQ(readAll(*pipeline->take(0)).size(), 100000u);
    pipeline.reset();
}

// Every stream within the budget is read ahead whole, in its place; the rest are left untouched,
// and a failed one fails again where the writer reads it.
TEST(ChunkEncodingAheadTest, StreamsWithinTheBudgetAreReadAheadInOrderAndFailuresWaitForTheWriter) {
    std::vector<std::string> contents;
    std::vector<std::unique_ptr<InputStream>> streams;
    for (size_t i = 0; i < 40; ++i) {
        contents.push_back(Testing::patternBytes(i == 3 ? 0 : 1000 * i + 1, static_cast<uint32_t>(i)));
        streams.push_back(std::make_unique<MemoryInputStream>(contents.back()));
    }
    // 17 alone is larger than the budget; 20 fails half-way.
    contents[17] = std::string(2000000, 'L');
    streams[17] = std::make_unique<MemoryInputStream>(contents[17]);
    streams[20] = std::make_unique<FailingInputStream>(10000);
    std::vector<InputStream*> before;
    for (const auto& stream : streams)
        before.push_back(stream.get());

    encodeChunksAhead(streams, 800000, 4);

    for (size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 17) {
            EXPECT_EQ(streams[i].get(), before[i]) << "beyond the budget: still the original stream";
            EXPECT_EQ(readAll(*streams[i]), contents[i]);
        } else if (i == 20) {
            EXPECT_NE(streams[i].get(), before[i]);
            EXPECT_EQ(streams[i]->getLength(), 10000u);
            char buffer[16];
            EXPECT_EQ(Testing::messageOfThrown<FileException>([&] { streams[i]->read(buffer, 16); }),
                      "Error reading file /gone [OS Error: 5]");
        } else {
            EXPECT_NE(streams[i].get(), before[i]) << "read ahead into memory";
            EXPECT_EQ(streams[i]->getLength(), contents[i].size());
            EXPECT_EQ(readAll(*streams[i]), contents[i]);
        }
    }
}

// Chunks as a location writes them: encrypted, then signed; read ahead on several threads, each
// envelope still verifies under the owner's key and has the length announced before reading.
TEST(ChunkEncodingAheadTest, ChunksEncodedAheadVerify) {
    const std::string fileKey = Testing::patternBytes(32, 9);
    std::vector<std::unique_ptr<InputStream>> streams;
    std::vector<uint64_t> lengths;
    for (uint32_t i = 0; i < 24; ++i) {
        streams.push_back(std::make_unique<Cryptography::EmbdeddedSignedInputStream>(
            new Cryptography::EncryptedInputStream(new MemoryInputStream(Testing::patternBytes(777 * i, i)),
                                                   fileKey, "header " + std::to_string(i)),
            Testing::ownerPrivate()));
        lengths.push_back(streams.back()->getLength());
    }
    encodeChunksAhead(streams);
    for (size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string envelope = readAll(*streams[i]);
        EXPECT_EQ(envelope.size(), lengths[i]);
        std::string received;
        Cryptography::EmbeddedSignatureVerifierOutputStream verifier(new MemoryOutputStream(&received),
                                                                     Testing::ownerPublic());
        verifier.write(envelope.data(), static_cast<uint32_t>(envelope.size()));
        EXPECT_TRUE(verifier.verify());
    }
}

} // namespace
} // namespace Velmora
