// Attacks on the authentication and on the encrypted stream, each made with real sockets and
// the session's own value operations by a party in the middle.

#include "SessionTestSupport.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "support/FixtureUserKeys.h"

#include <future>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::failureOf;
using Testing::FixtureUserKeys;
using Testing::makeSocketPair;
using Testing::PairSocket;
using Testing::SessionPair;

class SocketAttackTest : public ::testing::Test {
protected:
    void SetUp() override { Settings::setDefaultSettings(); }
    FixtureUserKeys carol{"carol", "owner"};
    FixtureUserKeys sam{"sam", "other"};
};

// Mallory connects to sam claiming to be carol, and to carol's own server; she hands sam's
// challenge to carol, whose server proves itself to any caller, and offers carol's answer to sam
// as her proof. Sam must refuse it whatever id Mallory gave carol: carol signed as responder to
// another verifier (mallory), or as responder where sam expects an initiator (sam).
TEST_F(SocketAttackTest, AChallengeRelayedThroughAThirdInstallationFails) {
    for (const std::string claimedAtCarol : {"mallory", "sam"}) {
        SCOPED_TRACE(claimedAtCarol);
        FixtureUserKeys mallory{"carol", "other"}; // claims carol's id; holds no key of carol's
        FixtureUserKeys malloryAtCarol{claimedAtCarol, "other"};
        auto [m1fd, samFd] = makeSocketPair();
        auto [m2fd, carolFd] = makeSocketPair();
        PairSocket toSam(&mallory, "sam", m1fd);
        PairSocket atSam(&sam, samFd);
        PairSocket toCarol(&malloryAtCarol, "carol", m2fd);
        PairSocket atCarol(&carol, carolFd);

        auto samSide = std::async(std::launch::async, [&] {
            return failureOf(atSam, [&] {
                atSam.acceptConnection(IPAddressAndPort());
                atSam.authenticateRespond(carol.publicKey, sam.privateKey);
            });
        });
        auto carolSide = std::async(std::launch::async, [&] {
            return failureOf(atCarol, [&] {
                atCarol.acceptConnection(IPAddressAndPort());
                atCarol.authenticateRespond("", carol.privateKey);
            });
        });
        std::string malloryError = failureOf(toSam, [&] {
            toSam.connect();
            toCarol.connect();
            toSam.sendControlType(ControlType::NOT_OK); // no encryption
            toSam.sendControlType(ControlType::OK);     // I offer proof
            ASSERT_EQ(toSam.receiveControlType(), ControlType::OK);
            bytes samChallenge;
            toSam.receiveValue(samChallenge);

            toCarol.sendControlType(ControlType::NOT_OK); // no encryption
            toCarol.sendControlType(ControlType::NOT_OK); // no proof from me
            toCarol.sendControlType(ControlType::OK);     // prove yourself
            toCarol.sendValue(samChallenge);
            bytes carolChallenge, carolSignature;
            toCarol.receiveValue(carolChallenge);
            toCarol.receiveValue(carolSignature);

            toSam.sendValue(carolChallenge);
            toSam.sendValue(carolSignature);
            ControlType verdict = toSam.receiveControlType();
            toCarol.sendControlType(verdict);
            EXPECT_EQ(verdict, ControlType::NOT_OK);
        });
        EXPECT_EQ(malloryError, "");
        EXPECT_EQ(samSide.get(), "Failed to authenticate other user carol");
        EXPECT_EQ(carolSide.get(), "Peer " + claimedAtCarol + " refused my authentication response");
    }
}

// The CRC-32 of the value bytes, as the digest of an unkeyed integrity check would be.
uint32_t crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

class EncryptedSessionTest : public SocketAttackTest {
protected:
    void SetUp() override {
        SocketAttackTest::SetUp();
        pair = std::make_unique<SessionPair>(carol, sam);
        auto server = std::async(std::launch::async, [&] {
            return failureOf(*pair->server, [&] {
                pair->server->acceptConnection(IPAddressAndPort());
                echoFrom = pair->server->packets.size();
                pair->server->authenticateRespond(carol.publicKey, sam.privateKey);
            });
        });
        std::string clientError = failureOf(*pair->client, [&] {
            pair->client->connect();
            checkFrom = pair->client->packets.size();
            pair->client->authenticateInitiate(sam.publicKey, carol.privateKey, true, true);
        });
        ASSERT_EQ(clientError, "");
        ASSERT_EQ(server.get(), "");
        ASSERT_TRUE(pair->client->isEncrypted());
    }
    std::unique_ptr<SessionPair> pair;
    size_t checkFrom = 0;
    size_t echoFrom = 0;
};

// The echoed encryption check is the same plaintext at the same position of each direction: with
// one keystream for both it would travel back as the very same ciphertext.
TEST_F(EncryptedSessionTest, EqualPlaintextDiffersInTheTwoDirections) {
    // Client: control 0, sealed key, sealed IV, then the check (37 bytes) and its digest.
    const std::string sentCheck = pair->client->packets.at(checkFrom + 3);
    const std::string echoedCheck = pair->server->packets.at(echoFrom);
    ASSERT_EQ(sentCheck.size(), 37u);
    ASSERT_EQ(echoedCheck.size(), 37u);
    EXPECT_NE(sentCheck, echoedCheck);
    // The headers are the same plain bytes (08 20 00 00 00) and still differ on the wire.
    EXPECT_NE(sentCheck.substr(0, 5), echoedCheck.substr(0, 5));
}

// A bit flipped in the ciphertext flips the same plaintext bit; with a CRC an attacker also
// flips the matching digest bits (a CRC is affine) and the value would pass. The keyed digest
// catches it.
TEST_F(EncryptedSessionTest, AFlippedCiphertextBitWithTheCrcFixedUpIsCaught) {
    const std::string payload(32, 'p');
    const size_t flippedByte = 5 + 10;
    std::string delta(5 + payload.size(), '\0');
    delta[flippedByte] = 0x04;
    const uint32_t crcDelta = crc32(delta) ^ crc32(std::string(delta.size(), '\0'));
    int packet = 0;
    pair->client->onSend = [&](std::string& bytes) {
        if (packet == 0)
            bytes[flippedByte] = static_cast<char>(bytes[flippedByte] ^ 0x04);
        else if (packet == 1)
            for (int i = 0; i < 4; ++i)
                bytes[i] = static_cast<char>(bytes[i] ^ static_cast<char>(crcDelta >> (8 * i)));
        ++packet;
    };
    auto server = std::async(std::launch::async, [&] {
        bytes received;
        return failureOf(*pair->server, [&] { pair->server->receiveValue(received); });
    });
    pair->client->sendValue(bytes(payload));
    EXPECT_EQ(server.get(), "Integrity check failed in recData");
    EXPECT_FALSE(pair->server->isConnected());
}

// A value recorded earlier and sent again carries the digest of its old place in the sequence.
TEST_F(EncryptedSessionTest, AReplayedValueIsCaught) {
    std::vector<std::string> recorded;
    pair->client->onSend = [&](std::string& bytes) { recorded.push_back(bytes); };
    auto server = std::async(std::launch::async, [&] {
        std::string first, second;
        return failureOf(*pair->server, [&] {
            pair->server->receiveValue(first);
            pair->server->receiveValue(second);
        });
    });
    pair->client->sendValue(std::string("pay 10"));
    ASSERT_EQ(recorded.size(), 2u);
    // Resend the same ciphertext: the keystream has moved on, and so has the counter.
    Platform::tcpSend(pair->client->fd, recorded[0].data(), static_cast<uint32_t>(recorded[0].size()));
    try {
        Platform::tcpSend(pair->client->fd, recorded[1].data(), static_cast<uint32_t>(recorded[1].size()));
    } catch (NetworkException&) {
        // The server may have refused the replayed value already and closed its end.
    }
    EXPECT_NE(server.get(), "");
}

} // namespace
} // namespace Velmora
