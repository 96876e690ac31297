// The peer session over real descriptors: the handshake byte for byte, authentication and the
// encrypted session, the refusals of each step, and attacks on the authentication and on the
// encrypted stream.

#include "SessionTestSupport.h"
#include "network/ControlTypeSocketData.h"
#include "network/SessionConstants.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "streams/crypto/RSA.h"
#include "support/FixtureUserKeys.h"
#include "support/HexText.h"

#include <future>
#include <gtest/gtest.h>

namespace Velmora {
namespace {

using Testing::failureOf;
using Testing::FixtureUserKeys;
using Testing::hex;
using Testing::PairSocket;
using Testing::SessionPair;

// Shared ground for the session tests: two users with different key pairs, and a helper that runs
// a client and a server end against each other. Each end blocks on the other's answers, so a test
// that ran them one after the other on a single thread would stall until the receive time-out.
// Most tests call both once for the handshake and again for authentication or values, then inspect
// the packets that PairSocket recorded.
class SessionTest : public ::testing::Test {
protected:
    // Some tests switch global settings such as ENCRYPT_PEER_TO_PEER and never switch them back.
    // The reset before each test keeps such a change from reaching the next one.
    void SetUp() override { Settings::setDefaultSettings(); }

    // Runs both ends at once; each result is the message of what that end threw, "" for none.
    static std::pair<std::string, std::string> both(PairSocket& client,
                                                    const std::function<void()>& clientSide,
                                                    PairSocket& server,
                                                    const std::function<void()>& serverSide) {
        // The server end gets its own thread while the client end runs on the caller's. If either
        // throws, failureOf disconnects that socket, so the other end fails promptly too instead
        // of waiting for its time-out.
        auto serverResult = std::async(std::launch::async, [&] { return failureOf(server, serverSide); });
        std::string clientMessage = failureOf(client, clientSide);
        // Taking the server's result also waits for its thread. PairSocket records packets without
        // a lock, so tests may read them only after this return.
        return {clientMessage, serverResult.get()};
    }

    // The key pairs must differ: the wrong-key case below seals to alice's public key and relies
    // on dave's private key not opening it.
    FixtureUserKeys alice{"alice", "owner"};
    FixtureUserKeys dave{"dave", "other"};
};

TEST_F(SessionTest, HandshakeInClearIsTheWorkedExampleByteForByte) {
    SessionPair pair(alice, dave);
    auto [clientError, serverError] = both(
        *pair.client, [&] { pair.client->connect(); }, *pair.server,
        [&] { pair.server->acceptConnection(IPAddressAndPort("127.0.0.9", 4711)); });
    ASSERT_EQ(clientError, "");
    ASSERT_EQ(serverError, "");
    // Two framed values: 08, the length 5 as four little-endian bytes, then "1.9.3"; and the same
    // header again before "alice". The protocol version goes first, the client's id second.
    EXPECT_EQ(hex(pair.client->sentBytes()), "08 05 00 00 00 31 2E 39 2E 33 08 05 00 00 00 61 6C 69 63 65");
    // Control 00 accepts the version, then comes the server's id. The four bytes of "dave" need
    // only the one-byte header 06, without a length field.
    EXPECT_EQ(hex(pair.server->sentBytes()), "00 06 64 61 76 65");
    EXPECT_TRUE(pair.client->isConnected());
    // The incoming end was built without a peer id, so this one can only have come from the
    // handshake.
    EXPECT_EQ(pair.server->getRemoteID(), "alice");
    EXPECT_EQ(pair.client->getRemoteID(), "dave");
    EXPECT_EQ(pair.server->getAddress(), IPAddressAndPort("127.0.0.9", 4711));

    // Connecting again sends nothing.
    const size_t before = pair.client->packets.size();
    // No server side is running here, so a second handshake would not just add packets, it would
    // also wait for an answer that nobody sends.
    pair.client->connect();
    EXPECT_EQ(pair.client->packets.size(), before);
}

// Sizes of the packets that an end handed to the transport, in order.
std::vector<size_t> packetSizes(const PairSocket& socket, size_t from) {
    std::vector<size_t> sizes;
    // The start is an index into the recorded packets, not a byte offset. Passing the packet count
    // taken before an exchange leaves out all that was sent earlier.
    for (size_t i = from; i < socket.packets.size(); ++i)
        sizes.push_back(socket.packets[i].size());
    return sizes;
}

TEST_F(SessionTest, FullSessionIsEncryptedWithBothChallengesAndLaterRequestsCostOnlyControls) {
    SessionPair pair(alice, dave);
    // Run twice with the same arguments: the first run sets up the keys and proves both ends, the
    // second finds that done and must get by with controls alone.
    auto authenticateBoth = [&] {
        return both(
            *pair.client,
            [&] { pair.client->authenticateInitiate(dave.publicKey, alice.privateKey, true, true); },
            *pair.server, [&] { pair.server->authenticateRespond(alice.publicKey, dave.privateKey); });
    };
    auto [clientError, serverError] = both(
        *pair.client, [&] { pair.client->connect(); }, *pair.server,
        [&] { pair.server->acceptConnection(IPAddressAndPort()); });
    // The joined string is empty only if neither end failed, and on a failure it shows the
    // messages of both.
    ASSERT_EQ(clientError + serverError, "");
    ASSERT_EQ(authenticateBoth(), std::make_pair(std::string(), std::string()));
    EXPECT_TRUE(pair.client->isEncrypted() && pair.server->isEncrypted());
    EXPECT_TRUE(pair.client->isAuthenticated());
    EXPECT_TRUE(pair.server->isAuthenticated());

    // Before the next request: encryption step control 1, proof offered (0) and declined (1),
    // verification not needed (1). Each value is one encrypted byte and a 4-byte digest.
    const size_t clientFrom = pair.client->packets.size();
    const size_t serverFrom = pair.server->packets.size();
    ASSERT_EQ(authenticateBoth(), std::make_pair(std::string(), std::string()));
    // Three controls, each a packet of 1 byte followed by its digest of 4. A new sealed key or a
    // challenge would show up here as further, larger packets.
    EXPECT_EQ(packetSizes(*pair.client, clientFrom), (std::vector<size_t>{1, 4, 1, 4, 1, 4}));
    // The server's single control is the one that declines the offered proof.
    EXPECT_EQ(packetSizes(*pair.server, serverFrom), (std::vector<size_t>{1, 4}));

    // Values flow both ways, pings skipped wherever they fall.
    std::string atServer, atClient;
    // Each string is written by one end's thread and read only after both has returned, so neither
    // needs a lock.
    auto result = both(
        *pair.client,
        [&] {
            pair.client->sendPing();
            pair.client->sendValue(std::string("request"));
            pair.client->receiveValue(atClient);
        },
        *pair.server,
        [&] {
            pair.server->receiveValue(atServer);
            pair.server->sendPing();
            pair.server->sendPing();
            // Larger than PairSocket's packet size of 16384, so the value cannot travel in one
            // packet and the receiver has to put it together again.
            pair.server->sendValue(std::string(40000, 'z'));
        });
    ASSERT_EQ(result, std::make_pair(std::string(), std::string()));
    EXPECT_EQ(atServer, "request");
    EXPECT_EQ(atClient, std::string(40000, 'z'));
}

// The end fails, with whichever transport error it meets first.
const std::string ANY_FAILURE = "<any failure>";

// The refusals of the handshake and of the authentication steps, each with what both ends
// report. A scripted end speaks the values by hand.
TEST_F(SessionTest, RefusalsOfEachStep) {
    // One refusal: what each end does and the message it must fail with, where "" means that this
    // end finishes without an exception. Both functions take both sockets so that all rows share
    // one signature, though each uses only its own end.
    struct Case {
        const char* name;
        std::function<void(PairSocket& client, PairSocket& server)> clientSide;
        std::function<void(PairSocket& client, PairSocket& server)> serverSide;
        std::string clientError;
        std::string serverError;
    };
    // A lambda cannot capture a fixture member by its plain name, so these local references let
    // the rows below capture just the user they need.
    FixtureUserKeys& a = alice;
    FixtureUserKeys& d = dave;
    auto accept = [](PairSocket&, PairSocket& server) { server.acceptConnection(IPAddressAndPort()); };
    auto connect = [](PairSocket& client, PairSocket&) { client.connect(); };
    const std::vector<Case> cases = {
        {"another protocol version",
         [](PairSocket& client, PairSocket&) {
             // Written by hand because connect would send the right version. The server must
             // answer with NOT_OK before it throws, or the receive below would fail and the
             // client's message would not be empty.
             client.sendValue(std::string("1.9.4"));
             client.sendValue(std::string("alice"));
             if (client.receiveControlType() != ControlType::NOT_OK)
                 THROW_EXCEPTION(Exception("expected control 1"));
         },
         accept, "", "Invalid protocol! Recd: \"1.9.4\". Expected: \"1.9.3\""},
        {"server reports another version", connect,
         [](PairSocket&, PairSocket& server) {
             std::string text;
             // Takes the two values that connect sends, the version and then the id, before
             // answering in the real server's place.
             server.receiveValue(text);
             server.receiveValue(text);
             server.sendControlType(ControlType::NOT_OK);
         },
         "Buddy dave Reports different protocol version - cannot continue", ""},
        {"server with another id", connect,
         [](PairSocket&, PairSocket& server) {
             std::string text;
             server.receiveValue(text);
             server.receiveValue(text);
             server.sendControlType(ControlType::OK);
             // The OK before it gets the client past the version check, so the id is what fails:
             // SessionPair built this client to expect "dave".
             server.sendValue(std::string("mallory"));
         },
         "This does not appear to be the right target - IDs do not match", ""},
        {"no key for the client",
         [&a, &d](PairSocket& client, PairSocket&) {
             client.connect();
             // The third argument offers the client's proof and the fourth asks for the server's.
             // The server below is given "" as the client's public key, so it cannot check the
             // offer, fails and closes; the client then sees a clean close.
             client.authenticateInitiate(d.publicKey, a.privateKey, true, true);
         },
         [&d](PairSocket&, PairSocket& server) {
             server.acceptConnection(IPAddressAndPort());
             server.authenticateRespond("", d.privateKey);
         },
         "Socket was cleanly closed - no data to receive",
         "Couldn't respond to authentication request as we don't have their public key"},
        {"wrong key for the server",
         [&a](PairSocket& client, PairSocket&) {
             client.connect();
             // Seals the session key with alice's public key instead of dave's, so the server
             // cannot open it. The client may still be sending or already be waiting when the
             // server closes, hence no fixed message for its end.
             client.authenticateInitiate(a.publicKey, a.privateKey, false, true);
         },
         [&a, &d](PairSocket&, PairSocket& server) {
             server.acceptConnection(IPAddressAndPort());
             server.authenticateRespond(a.publicKey, d.privateKey);
         },
         ANY_FAILURE, "Couldn't decrypt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each row, since a failed end has been disconnected and cannot be used
        // again.
        SessionPair pair(alice, dave);
        auto [clientError, serverError] = both(
            *pair.client, [&] { c.clientSide(*pair.client, *pair.server); }, *pair.server,
            [&] { c.serverSide(*pair.client, *pair.server); });
        if (c.clientError == ANY_FAILURE)
            EXPECT_NE(clientError, "");
        else
            EXPECT_EQ(clientError, c.clientError);
        EXPECT_EQ(serverError, c.serverError);
    }
}

TEST_F(SessionTest, WrongIdLeavesTheClientDisconnectedWithoutAGoodbye) {
    SessionPair pair(alice, dave);
    auto [clientError, serverError] = both(
        *pair.client, [&] { pair.client->connect(); }, *pair.server,
        [&] {
            std::string text;
            pair.server->receiveValue(text);
            pair.server->receiveValue(text);
            pair.server->sendControlType(ControlType::OK);
            pair.server->sendValue(std::string("mallory"));
        });
    EXPECT_EQ(clientError, "This does not appear to be the right target - IDs do not match");
    EXPECT_FALSE(pair.client->isConnected());
    // Exactly the two handshake values and nothing after them. The client has also been through
    // the disconnect in failureOf by now, so this shows that no goodbye control was sent there
    // either.
    EXPECT_EQ(hex(pair.client->sentBytes()), "08 05 00 00 00 31 2E 39 2E 33 08 05 00 00 00 61 6C 69 63 65");
}

// Header byte 7 frames an 8-byte data value, so the answer outside the protocol is a control
// that is neither 0 nor 1.
TEST_F(SessionTest, AnAnswerOutsideTheProtocolMakesTheClientRaiseUnexpectedResponse) {
    SessionPair pair(alice, dave);
    // The helper both does not fit here: it reports only messages, and this exception's message is
    // empty, which would look like success. The client therefore runs in a try block that checks
    // the exception's type.
    auto server = std::async(std::launch::async, [&] {
        std::string text;
        pair.server->receiveValue(text);
        pair.server->receiveValue(text);
        pair.server->sendControlType(ControlType::CONNECTION_REVERSE);
    });
    try {
        pair.client->connect();
        // Records the failure without leaving the test, so the server's thread is still collected
        // below.
        ADD_FAILURE() << "connected";
    } catch (UnexpectedNetworkResponseException& e) {
        EXPECT_EQ(e.getMessage(), "");
    }
    server.get();
}

TEST_F(SessionTest, NoEncryptionNoProofNoVerificationIsThreeControls) {
    ENCRYPT_PEER_TO_PEER = false;
    SessionPair pair(alice, dave);
    // Only a connection that carries another session end to end declines the session's keys.
    pair.client->carryOtherSession();
    auto [e1, e2] = both(
        *pair.client, [&] { pair.client->connect(); }, *pair.server,
        [&] { pair.server->acceptConnection(IPAddressAndPort()); });
    ASSERT_EQ(e1 + e2, "");
    const size_t from = pair.client->packets.size();
    auto [clientError, serverError] = both(
        *pair.client,
        [&] { pair.client->authenticateInitiate(dave.publicKey, alice.privateKey, false, false); },
        *pair.server, [&] { pair.server->authenticateRespond(alice.publicKey, dave.privateKey); });
    ASSERT_EQ(clientError + serverError, "");
    // Each control is a single bare byte: with no session keys there is no digest behind it. They
    // decline encryption, proof and verification in that order.
    EXPECT_EQ(hex(pair.client->sentBytes().substr(pair.client->sentBytes().size() - 3)), "01 01 01");
    EXPECT_EQ(pair.client->packets.size() - from, 3u);
    EXPECT_FALSE(pair.client->isEncrypted());
    EXPECT_FALSE(pair.client->isIntegrityProtected());
}

TEST_F(SessionTest, WithoutEncryptionTheSessionIsStillKeyedAndEveryValueDigested) {
    ENCRYPT_PEER_TO_PEER = false;
    SessionPair pair(alice, dave);
    auto [e1, e2] = both(
        *pair.client, [&] { pair.client->connect(); }, *pair.server,
        [&] { pair.server->acceptConnection(IPAddressAndPort()); });
    ASSERT_EQ(e1 + e2, "");
    // A byte offset into everything sent, unlike the packet index used in the test before.
    const size_t from = pair.client->sentBytes().size();
    auto [clientError, serverError] = both(
        *pair.client,
        [&] { pair.client->authenticateInitiate(dave.publicKey, alice.privateKey, false, false); },
        *pair.server, [&] { pair.server->authenticateRespond(alice.publicKey, dave.privateKey); });
    ASSERT_EQ(clientError + serverError, "");
    // Control 11 opens the step; the key and IV follow under RSA as for encryption.
    EXPECT_EQ(hex(pair.client->sentBytes().substr(from, 1)), "0B");
    // The same arguments as in the previous test, but without carryOtherSession the keys are still
    // agreed. They then serve the digests only.
    EXPECT_FALSE(pair.client->isEncrypted());
    EXPECT_TRUE(pair.client->isIntegrityProtected());
    EXPECT_TRUE(pair.server->isIntegrityProtected());
    // A value goes in clear, followed by its 4-byte digest.
    const size_t before = pair.client->sentBytes().size();
    auto [e3, e4] = both(
        *pair.client, [&] { pair.client->sendValue(std::string("plain")); }, *pair.server,
        [&] {
            std::string text;
            pair.server->receiveValue(text);
            EXPECT_EQ(text, "plain");
        });
    ASSERT_EQ(e3 + e4, "");
    const std::string sent = pair.client->sentBytes().substr(before);
    // Header byte, four length bytes, the five characters of "plain" and the digest: 14 bytes in
    // all. The text therefore starts at offset 5.
    EXPECT_EQ(sent.size(), 1u + 4u + 5u + 4u);
    EXPECT_EQ(sent.substr(5, 5), "plain");
}

TEST_F(SessionTest, ConnectOnAnIncomingSocketAndDisconnectOfOne) {
    SessionPair pair(alice, dave);
    // An accepted socket is connected from the start: connect has nothing to do.
    pair.server->connect();
    EXPECT_TRUE(pair.server->packets.empty());
    // Disconnecting it tells the peer nothing and still closes the transport.
    pair.server->disconnect(true);
    EXPECT_TRUE(pair.server->packets.empty());
    // PairSocket sets the descriptor to -1 when its transport is closed.
    EXPECT_EQ(pair.server->fd, -1);
    try {
        // The same call did nothing while the socket was connected. Once disconnected it must
        // throw, because an accepted end has no way to reach its peer again.
        pair.server->connect();
        ADD_FAILURE() << "connected";
    } catch (NetworkException& e) {
        EXPECT_EQ(e.getMessage(), "Cannot connect on incoming socket!");
    }
}

// A client that speaks the encryption step by hand, sealing a key and an IV of its choice.
std::string serverAnswerToKey(const FixtureUserKeys& alice, const FixtureUserKeys& dave,
                              const std::string& key, const std::string& iv) {
    // Returns the message the server failed with, or "" if it accepted the key and the IV.
    SessionPair pair(alice, dave);
    auto server = std::async(std::launch::async, [&] {
        return failureOf(*pair.server, [&] {
            pair.server->acceptConnection(IPAddressAndPort());
            pair.server->authenticateRespond(alice.publicKey, dave.privateKey);
        });
    });
    // The server may close while the client still sends: only its answer matters here.
    failureOf(*pair.client, [&] {
        pair.client->connect();
        pair.client->sendControlType(ControlType::OK);
        // Sealed properly with dave's public key, so decryption succeeds and only the size of the
        // content can be refused.
        pair.client->sendValue(Cryptography::encryptRSA(key, dave.publicKey));
        pair.client->sendValue(Cryptography::encryptRSA(iv, dave.publicKey));
    });
    return server.get();
}

TEST_F(SessionTest, TheResponderRefusesKeysAndIVsOfTheWrongSize) {
    struct Case {
        size_t keySize;
        size_t ivSize;
        std::string error;
    };
    // Each row has one wrong size and keeps the other valid, so the message shows which check
    // caught it. The 24-byte key is above the minimum and below the maximum, which proves that the
    // sizes are matched exactly and not as a range.
    for (const Case& c : std::vector<Case>{
             {15, 8, "Encryption key size 15 provided by buddy is too small"},
             {24, 8, "Encryption key size 24 provided by buddy is not 16 or 32 bytes"},
             {33, 8, "Encryption key size 33 provided by buddy is not 16 or 32 bytes"},
             {32, 16, "IV size invalid: "},
             {16, 7, "IV size invalid: "},
         }) {
        SCOPED_TRACE(c.keySize);
        EXPECT_EQ(serverAnswerToKey(alice, dave, std::string(c.keySize, 'k'), std::string(c.ivSize, 'i')),
                  c.error);
    }
}

// A responder that takes the key properly and echoes the check with one byte changed.
TEST_F(SessionTest, AnEchoedCheckThatDiffersFailsTheEncryptionStep) {
    // Derives from PairSocket to act as the responder by hand, with the real framing, encryption
    // and digests but without authenticateRespond.
    class ScriptedResponder : public PairSocket {
    public:
        using PairSocket::PairSocket;
        void answer(const std::string& privateKey) {
            // ASSERT_EQ returns from the enclosing function on failure, which is why answer has to
            // return void.
            ASSERT_EQ(receiveControlType(), ControlType::OK);
            bytes sealedKey, sealedIv, check;
            receiveValue(sealedKey);
            receiveValue(sealedIv);
            // Must stand between the two sealed values and the check: the client sends the check
            // already under the new keys, so it cannot be read before they are in place here.
            startSession(Cryptography::decryptRSA(sealedKey, privateKey),
                         Cryptography::decryptRSA(sealedIv, privateKey), false);
            receiveValue(check);
            // Flipping a bit changes the byte whatever its value. sendValue then computes a valid
            // digest over the altered check, so the integrity test passes and only the client's
            // own comparison can notice the difference.
            check[7] = static_cast<char>(check[7] ^ 0x20);
            sendValue(check);
        }
    };
    auto [a, b] = Testing::makeSocketPair();
    // Built by hand because SessionPair makes a plain PairSocket for both ends.
    PairSocket client(&alice, "dave", a);
    ScriptedResponder server(&dave, b);
    auto [e1, e2] = both(
        client, [&] { client.connect(); }, server, [&] { server.acceptConnection(IPAddressAndPort()); });
    ASSERT_EQ(e1 + e2, "");
    auto [clientError, serverError] = both(
        client, [&] { client.authenticateInitiate(dave.publicKey, alice.privateKey, false, false); }, server,
        [&] { server.answer(dave.privateKey); });
    EXPECT_EQ(clientError, "Encrypted stream check failed");
    EXPECT_EQ(serverError, "");
}

TEST_F(SessionTest, ChallengesShorterThanSixteenBytesAreRefusedBeforeAnythingIsSent) {
    ENCRYPT_PEER_TO_PEER = false;
    // The challenge comes out at half this setting: 30 gives 15, just one below the minimum of 16.
    SIGNATURE_CHALLENGE_STRING_LENGTH = 30;
    SessionPair pair(alice, dave);
    // Makes the client decline the session keys, so the packets counted below are bare controls
    // with no sealed key, IV or digests among them.
    pair.client->carryOtherSession();
    auto [e1, e2] = both(
        *pair.client, [&] { pair.client->connect(); }, *pair.server,
        [&] { pair.server->acceptConnection(IPAddressAndPort()); });
    ASSERT_EQ(e1 + e2, "");
    const size_t from = pair.client->packets.size();
    auto [clientError, serverError] = both(
        *pair.client,
        [&] { pair.client->authenticateInitiate(dave.publicKey, alice.privateKey, false, true); },
        *pair.server, [&] { pair.server->authenticateRespond(alice.publicKey, dave.privateKey); });
    EXPECT_EQ(clientError, "Challenge length 15 is too short");
    // Encryption declined, proof declined, verification asked for: then nothing.
    EXPECT_EQ(pair.client->packets.size() - from, 3u);
    EXPECT_FALSE(pair.client->isAuthenticated());
    // The server is left waiting for a challenge that never comes and fails when the client
    // disconnects. Which transport error it meets does not matter.
    EXPECT_NE(serverError, "");
}

} // namespace
} // namespace Velmora
