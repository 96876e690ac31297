// The framing of values on a buddy connection: header sizes, refusals before any payload, sink
// refusals, pings, progress reports and chunk files streamed through the signature check.

#include "SessionTestSupport.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "streams/FileStreams.h"
#include "streams/ProgressCallback.h"
#include "support/FixtureUserKeys.h"
#include "support/HexText.h"
#include "support/TempDir.h"
#include "watch/Chunk.h"

#include <fstream>
#include <future>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::failureOf;
using Testing::FixtureUserKeys;
using Testing::hex;
using Testing::PairSocket;
using Testing::SessionPair;
using Testing::TempDir;
using Testing::unhex;

// Checks sessions joined in pairs, from both ends: what a sender framed is read back from
// sentBytes, and what a peer might send is written raw to a descriptor, so that illegal bytes can
// be tried too. A failed transfer closes its connection, so the failure tests build a fresh
// SessionPair for each case. Where both ends must run at once, the receiver runs under std::async
// while the test thread sends, and its future is collected before its results are read. The keys
// stand before the pair because the pair is built from them.
class FramingTest : public ::testing::Test {
protected:
    void SetUp() override { Settings::setDefaultSettings(); }
    // Bytes written straight to the client's descriptor, as a peer would send them.
    void peerSends(const std::string& text) {
        std::string data = unhex(text);
        Platform::tcpSend(pair.server->fd, data.data(), static_cast<uint32_t>(data.size()));
    }
    FixtureUserKeys alice{"alice", "owner"};
    FixtureUserKeys dave{"dave", "other"};
    SessionPair pair{alice, dave};
};

TEST_F(FramingTest, TheHeaderIsChosenByTheLength) {
    struct Case {
        size_t length;
        std::string header;
    };
    // Lengths 1, 2, 4 and 8 have one-byte headers of their own, 04 to 07. The other lengths here
    // take 08 and the length in four bytes, lowest first: 70000 is 0x00011170, so 70 11 01 00.
    for (const Case& c : std::vector<Case>{{0, "08 00 00 00 00"},
                                           {1, "04"},
                                           {2, "05"},
                                           {3, "08 03 00 00 00"},
                                           {4, "06"},
                                           {8, "07"},
                                           {9, "08 09 00 00 00"},
                                           {70000, "08 70 11 01 00"}}) {
        SCOPED_TRACE(c.length);
        const std::string payload(c.length, 'v');
        // The cases share one pair and sentBytes keeps growing, so the bytes of earlier cases have
        // to be cut off.
        const size_t from = pair.client->sentBytes().size();
        // The reader must already be running: a long payload could otherwise fill the socket
        // buffers and block sendValue.
        auto receiver = std::async(std::launch::async, [&] {
            std::string got;
            pair.server->receiveValue(got);
            return got;
        });
        pair.client->sendValue(payload);
        EXPECT_EQ(receiver.get(), payload);
        const std::string sent = pair.client->sentBytes().substr(from);
        // Each byte is written as two digits and a space, the last without the space: 14
        // characters give (14 + 1) / 3 = 5 bytes, 2 characters give 1.
        const size_t headerSize = (c.header.size() + 1) / 3;
        EXPECT_EQ(hex(sent.substr(0, headerSize)), c.header);
        EXPECT_EQ(sent.size(), headerSize + c.length);
    }
}

// A source that claims a length and delivers fewer bytes.
class ShortSource : public InputStream {
public:
    ShortSource(uint64_t claimed, uint32_t delivered) : claimed(claimed), left(delivered) {}
    uint64_t getLength() const override { return claimed; }
    uint32_t read(char* buffer, uint32_t maximum) override {
        // Once the promised bytes are handed out this gives 0, while getLength still reports the
        // larger claim.
        uint32_t n = std::min(maximum, left);
        std::fill(buffer, buffer + n, 's');
        left -= n;
        return n;
    }
    void close() override { ++closed; }
    uint64_t claimed;
    uint32_t left;
    int closed = 0;
};

TEST_F(FramingTest, ASourceShorterThanItsLengthIsReportedAfterWhatItHadIsSent) {
    struct Case {
        uint64_t claimed;
        std::string header;
        std::string error;
    };
    // The error counts the header too: 100 + 5 = 105 against 10 + 5 = 15. A length of 2^32 no
    // longer fits four bytes, so it takes header 09 with eight length bytes, giving 4294967305
    // against 10 + 9 = 19.
    for (const Case& c : std::vector<Case>{
             {100, "08 64 00 00 00", "Data was corrupted: expected to send 105 bytes but actually sent 15"},
             {4294967296ULL, "09 00 00 00 00 01 00 00 00",
              "Data was corrupted: expected to send 4294967305 bytes but actually sent 19"},
         }) {
        SessionPair fresh(alice, dave);
        ShortSource source(c.claimed, 10);
        std::string error = failureOf(*fresh.client, [&] { fresh.client->sendData(source, nullptr); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(hex(fresh.client->sentBytes()), c.header + " " + hex(std::string(10, 's')));
        EXPECT_GE(source.closed, 1);
        EXPECT_FALSE(fresh.client->isConnected());
    }
}

TEST_F(FramingTest, RefusalsOfTheReceiver) {
    struct Case {
        const char* name;
        std::string bytes;
        // Picks the call that reads the bytes, as the same bytes can be right for one and wrong
        // for the other: 04 41 is a valid one-letter string but no control.
        bool controlExpected;
        std::string error;
    };
    // The length 01 00 10 00 is 0x00100001 = 1048577, one over the limit. No payload follows it,
    // so the refusal has to rest on the header alone.
    const std::vector<Case> cases = {
        {"header byte 51", "33", true, "Couldn't parse CT from :0.0.0.0:0"},
        {"a string over the limit, refused before its payload", "08 01 00 10 00", false,
         "Was asked to recieve a datagram of size 1048577 which is larger than maximum 1048576"},
        {"one data byte where a control is expected", "04 41", true,
         "Got wrong data for this type of SocketDataOut - treating as network failure"},
        {"two data bytes where a control is expected", "05 41 42", true,
         "Was asked to recieve a datagram of size 2 which is larger than maximum 1"},
        {"a control where a string is expected", "00", false, "Unexpected data for SocketDataOut type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPair fresh(alice, dave);
        std::string data = unhex(c.bytes);
        Platform::tcpSend(fresh.client->fd, data.data(), static_cast<uint32_t>(data.size()));
        std::string error = failureOf(*fresh.server, [&] {
            if (c.controlExpected) {
                fresh.server->receiveControlType();
            } else {
                std::string text;
                fresh.server->receiveValue(text);
            }
        });
        EXPECT_EQ(error, c.error);
        // The failed receive has already closed the connection.
        EXPECT_EQ(fresh.server->fd, -1);
    }
}

TEST_F(FramingTest, PingsAreSkippedWhereverTheyFall) {
    // 03 is a ping, 04 41 the string A, 00 the control OK. Pings stand before the value, and twice
    // between the value and the control, so both kinds of read have to skip them.
    peerSends("03 04 41 03 03 00");
    std::string text;
    pair.client->receiveValue(text);
    EXPECT_EQ(text, "A");
    EXPECT_EQ(pair.client->receiveControlType(), ControlType::OK);
}

class RecordingProgress : public ProgressCallback {
public:
    void progress(const ActivityProgress& report) override { reports.push_back(report); }
    void progressUnknown() override {}
    std::vector<ActivityProgress> reports;
};

TEST_F(FramingTest, ProgressIsReportedEveryFourKibibytesOfPackets) {
    struct Case {
        uint32_t packetSize;
        size_t reports;
    };
    // 10240 payload bytes + 5 header bytes: 11 packets of 1024 (reported at the 4th and 8th and
    // once at the end), 3 of 4096 (each, and the end), 1 of 16384 (it, and the end).
    for (const Case& c : std::vector<Case>{{1024, 3}, {4096, 4}, {16384, 2}}) {
        SCOPED_TRACE(c.packetSize);
        SessionPair fresh(alice, dave);
        fresh.client->packetSize = c.packetSize;
        fresh.server->packetSize = c.packetSize;
        RecordingProgress sending, receiving;
        auto receiver = std::async(std::launch::async, [&] {
            std::string got;
            MemoryOutputStream out(&got);
            fresh.server->receiveData(out, 1 << 20, &receiving, true);
            return got.size();
        });
        MemoryInputStream in(std::string(10240, 'x'));
        fresh.client->sendData(in, &sending);
        // The receiver's thread writes to receiving, so it must have ended before those reports
        // are read below.
        EXPECT_EQ(receiver.get(), 10240u);
        ASSERT_EQ(sending.reports.size(), c.reports);
        EXPECT_EQ(sending.reports.back().done, 10240u);
        EXPECT_EQ(sending.reports.back().total, 10240u);
        EXPECT_TRUE(sending.reports.back().amountsAreBytes);
        EXPECT_EQ(receiving.reports.back().done, 10240u);
        if (c.packetSize == 1024) {
            // Four packets carry 4096 bytes, five of them header, so 4091 payload bytes are
            // reported.
            EXPECT_EQ(sending.reports[0].done, 4u * 1024 - 5);
        }
    }
}

WatchedVersionID versionOf(uint64_t storedSize) {
    return WatchedVersionID(
        WatchedFileRun(UniqueID("alice"), FilePathEncrypted("ZW5jcnlwdGVk"), TimeStamp(1234)), 3,
        TimeStamp(5678), 999, bytes("\x01\x02\x03\x04"), bytes("\x05\x06\x07\x08"), storedSize);
}

TEST_F(FramingTest, ChunkFilesStreamThroughTheSignatureCheck) {
    TempDir folder;
    // One full chunk and a remainder, so the version splits in two; only the first chunk is sent
    // below.
    const uint64_t size = CHUNK_SIZE + 300000;
    std::string content(size, '\0');
    // i * 7 alone repeats every 256 bytes; adding i >> 9 shifts the pattern by one every 512, so
    // byte 0 is 0 and byte 512 is 1, and neighbouring blocks differ.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + (i >> 9));
    const FilePath stored((folder.path() / "stored").string());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(folder.path() / "stored", std::ios::binary) << content;
    std::vector<Chunk> chunks;
    Chunk::appendChunksOfVersion(versionOf(size), size, chunks);
    ASSERT_EQ(chunks.size(), 2u);

    for (bool tamper : {false, true}) {
        SCOPED_TRACE(tamper);
        SessionPair fresh(alice, dave);
        if (tamper)
            fresh.client->onSend = [count = 0](std::string& packet) mutable {
                // The counter lives in the lambda, hence mutable. The 40th packet gets one bit
                // flipped at offset 100, so it must be longer than 100 bytes; its length stays the
                // same.
                if (++count == 40)
                    packet[100] = static_cast<char>(packet[100] ^ 1);
            };
        const FilePath received((folder.path() / (tamper ? "tampered" : "received")).string());
        auto receiver = std::async(std::launch::async, [&] {
            return failureOf(*fresh.server, [&] {
                fresh.server->receiveChunk(received, alice.publicKey, chunks[0], nullptr);
            });
        });
        auto encoded = chunks[0].openEncodedStream(stored, alice);
        const uint64_t length = encoded->getLength();
        EXPECT_EQ(fresh.client->sendChunkStream(*encoded, nullptr), length);
        const std::string error = receiver.get();
        if (tamper) {
            EXPECT_NE(error, "");
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(std::filesystem::file_size(folder.path() / "received"), length);
        }
    }
}

} // namespace
} // namespace Velmora
