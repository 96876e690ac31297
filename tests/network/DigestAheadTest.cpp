// Large values of an encrypted session are digested on a helper thread while the connection's
// thread runs the keystream and the transport. The bytes on the wire must be those of the one-thread
// way, each way must read the other's, and a fault anywhere must end the value as a failure of
// the call, with the socket disconnected.

#include "SessionTestSupport.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "support/FixtureUserKeys.h"
#include "support/RandomBytes.h"

#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace Velmora {
namespace {

using Testing::failureOf;
using Testing::FixtureUserKeys;
using Testing::PairSocket;
using Testing::SessionPair;

constexpr uint64_t NEVER = std::numeric_limits<uint64_t>::max();

using Testing::randomBytes;

// A source that hands over at most a given number of bytes per read, in a repeating pattern, as a
// file or pipe may: each read is one packet on the wire, shorter than the transport's.
struct DribblingInputStream : MemoryInputStream {
    DribblingInputStream(const std::string& data, std::vector<uint32_t> limits)
        : MemoryInputStream(data), limits(std::move(limits)) {}
    uint32_t read(char* buffer, uint32_t maximum) override {
        const uint32_t limit = limits.empty() ? maximum : limits[reads++ % limits.size()];
        return MemoryInputStream::read(buffer, std::min(maximum, limit));
    }
    std::vector<uint32_t> limits;
    size_t reads = 0;
};

class DigestAheadTest : public ::testing::Test {
protected:
    void SetUp() override { Settings::setDefaultSettings(); }

    // An encrypted pair from fixed keys; each end digests ahead from the given size.
    std::unique_ptr<SessionPair> encryptedPair(uint64_t clientFrom, uint64_t serverFrom, uint32_t packet) {
        auto pair = std::make_unique<SessionPair>(alice, dave);
        const bytes key = randomBytes(32, 1);
        const bytes iv = randomBytes(8, 2);
        pair->client->startSession(key, iv, true);
        pair->server->startSession(key, iv, false);
        pair->client->setDigestAheadFrom(clientFrom);
        pair->server->setDigestAheadFrom(serverFrom);
        pair->client->packetSize = packet;
        pair->server->packetSize = packet;
        return pair;
    }

    // The client sends each value, the server receives it; what the server got, and its failure.
    static std::pair<std::vector<std::string>, std::string>
    exchange(SessionPair& pair, const std::vector<std::string>& values, const std::vector<uint32_t>& reads) {
        std::vector<std::string> received(values.size());
        auto server = std::async(std::launch::async, [&] {
            return failureOf(*pair.server, [&] {
                for (std::string& value : received) {
                    MemoryOutputStream sink(&value);
                    pair.server->receiveData(sink, 64u << 20, nullptr, true);
                }
            });
        });
        const std::string clientError = failureOf(*pair.client, [&] {
            for (const std::string& value : values) {
                DribblingInputStream in(value, reads);
                pair.client->sendData(in, nullptr);
            }
        });
        EXPECT_EQ(clientError, "");
        return {received, server.get()};
    }

    FixtureUserKeys alice{"alice", "owner"};
    FixtureUserKeys dave{"dave", "other"};
};

// Every combination of the two ways at both ends, for values around the threshold and across
// packet sizes: the same packets leave the sender, and the receiver gets every value.
TEST_F(DigestAheadTest, BothWaysSendTheSameBytesAndReadEachOther) {
    struct Case {
        const char* name;
        uint32_t packet;
        std::vector<size_t> sizes;
        std::vector<uint32_t> reads; // what the source hands over per read (empty: all it may)
    };
    const std::vector<Case> cases = {
        {"values around the threshold",
         16384,
         {1, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, 4, 2u << 20},
         {}},
        {"odd packets", 1000, {1u << 20, 300000, 3 * (1u << 20) + 17}, {}},
        {"a packet holds the header only", 5, {20000, 8}, {}},
        {"large packets", 65536, {(5u << 20) + 3, 2}, {}},
        {"short reads", 16384, {(2u << 20) + 9, 1}, {16384, 7, 16000, 1, 9000, 16384, 16384}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> values;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            values.push_back(randomBytes(c.sizes[i], static_cast<uint32_t>(10 + i)));
        std::vector<std::string> reference;
        for (uint64_t clientFrom : {NEVER, uint64_t{1u << 20}, uint64_t{1}}) {
            for (uint64_t serverFrom : {NEVER, uint64_t{1u << 20}, uint64_t{1}}) {
                SCOPED_TRACE("client from " + std::to_string(clientFrom) + ", server from " +
                             std::to_string(serverFrom));
                auto pair = encryptedPair(clientFrom, serverFrom, c.packet);
                auto [received, serverError] = exchange(*pair, values, c.reads);
                EXPECT_EQ(serverError, "");
                EXPECT_TRUE(received == values);
                if (reference.empty())
                    reference = pair->client->packets;
                else
                    EXPECT_TRUE(pair->client->packets == reference) << "the packets differ";
            }
        }
        // The one-thread way at both ends is the reference: it put every byte of every value on
        // the wire, the digest after each.
        size_t total = 0;
        for (const std::string& packet : reference)
            total += packet.size();
        size_t expected = 0;
        for (size_t size : c.sizes)
            expected += 1 + (size == 1 || size == 2 || size == 4 || size == 8 ? 0 : 4) + size + 4;
        EXPECT_EQ(total, expected);
    }
}

// One byte changed on the path in any packet of a large value, first, middle, last or the
// digest itself: the receiver raises the integrity failure instead of returning the value, and is
// disconnected.
TEST_F(DigestAheadTest, AChangedByteAnywhereFailsTheValue) {
    const std::string value = randomBytes((2u << 20) + 100, 7);
    const size_t packets = 1 + ((1 + 4 + value.size()) + 16383) / 16384; // the digest goes alone
    for (size_t target : {size_t{0}, size_t{1}, packets / 2, packets - 2, packets - 1}) {
        SCOPED_TRACE("packet " + std::to_string(target));
        auto pair = encryptedPair(1u << 20, 1u << 20, 16384);
        size_t seen = 0;
        pair->client->onSend = [&](std::string& packet) {
            if (seen++ == target)
                packet[packet.size() / 2] ^= 0x01;
        };
        std::string got;
        MemoryOutputStream sink(&got);
        auto server = std::async(std::launch::async, [&] {
            return failureOf(*pair->server,
                             [&] { pair->server->receiveData(sink, 64u << 20, nullptr, true); });
        });
        MemoryInputStream in(value);
        const std::string clientError =
            failureOf(*pair->client, [&] { pair->client->sendData(in, nullptr); });
        const std::string serverError = server.get();
        EXPECT_NE(serverError, "");
        EXPECT_FALSE(pair->server->isConnected());
        // The receiver reads the whole value before it checks the digest: the sender sent it all.
        EXPECT_EQ(clientError, "");
        EXPECT_EQ(serverError, "Integrity check failed in recData");
    }
}

// The transport failing part-way through a large value, on either side: the end raises the
// transport's failure (its helper thread joined, else the test hangs or the sanitizers report
// it) and both sockets are disconnected.
TEST_F(DigestAheadTest, ATransportFailurePartWayEndsTheValueOnBothSides) {
    const std::string value = randomBytes(3u << 20, 8);
    for (bool senderFails : {true, false}) {
        SCOPED_TRACE(senderFails ? "the sender's transport fails" : "the receiver goes away");
        auto pair = encryptedPair(1u << 20, 1u << 20, 16384);
        std::string got;
        MemoryOutputStream sink(&got);
        size_t sent = 0;
        if (senderFails) {
            pair->client->onSend = [&](std::string&) {
                if (++sent == 40)
                    THROW_EXCEPTION(NetworkException("Error occurred sending TCP data"));
            };
        }
        auto server = std::async(std::launch::async, [&] {
            return failureOf(*pair->server, [&] {
                if (senderFails) {
                    pair->server->receiveData(sink, 64u << 20, nullptr, true);
                } else {
                    char some[100000];
                    uint32_t taken = 0;
                    while (taken < sizeof(some))
                        taken += pair->server->receive(some + taken, sizeof(some) - taken, true);
                    pair->server->disconnect(false);
                    THROW_EXCEPTION(NetworkException("went away"));
                }
            });
        });
        MemoryInputStream in(value);
        const std::string clientError =
            failureOf(*pair->client, [&] { pair->client->sendData(in, nullptr); });
        const std::string serverError = server.get();
        EXPECT_NE(clientError, "");
        EXPECT_NE(serverError, "");
        EXPECT_FALSE(pair->client->isConnected());
        EXPECT_FALSE(pair->server->isConnected());
    }
}

} // namespace
} // namespace Velmora
