// The session cipher against an independent computation of the same bytes: Crypto++'s Salsa20
// and HMAC-SHA-256 keyed by HKDF as the session derives its keys. Whatever implementation runs the
// keystream, and however a sender cuts its values into packets, the bytes on the wire stay these.

#include "network/SessionCipher.h"

#include <cryptopp/hkdf.h>
#include <cryptopp/hmac.h>
#include <cryptopp/salsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Velmora;

bytes derived(const bytes& key, const bytes& iv, const std::string& label) {
    CryptoPP::HKDF<CryptoPP::SHA256> hkdf;
    bytes out(32, '\0');
    const std::string info = "corvane peer session " + label;
    hkdf.DeriveKey(reinterpret_cast<CryptoPP::byte*>(out.data()), out.size(),
                   reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                   reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size(),
                   reinterpret_cast<const CryptoPP::byte*>(info.data()), info.size());
    return out;
}

bytes randomBytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    bytes out(count, '\0');
    for (char& c : out)
        c = static_cast<char>(generator());
    return out;
}

// One direction computed by the reference: the keystream over the whole stream of bytes, and
// per value HMAC(counter as 8 big-endian bytes || plain bytes) cut to 4 bytes.
struct Reference {
    Reference(const bytes& key, const bytes& iv, bool fromRequester) {
        const std::string direction = fromRequester ? "requester to responder" : "responder to requester";
        const bytes cipherKey = derived(key, iv, direction + " cipher");
        const bytes macKey = derived(key, iv, direction + " digest");
        cipher.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(cipherKey.data()), cipherKey.size(),
                            reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
        mac.SetKey(reinterpret_cast<const CryptoPP::byte*>(macKey.data()), macKey.size());
    }
    std::string encrypt(std::string plain) {
        auto* p = reinterpret_cast<CryptoPP::byte*>(plain.data());
        cipher.ProcessData(p, p, plain.size());
        return plain;
    }
    std::string digest(const std::string& plain) {
        CryptoPP::byte counterBytes[8];
        for (int i = 0; i < 8; ++i)
            counterBytes[i] = static_cast<CryptoPP::byte>(counter >> (8 * (7 - i)));
        ++counter;
        mac.Update(counterBytes, 8);
        mac.Update(reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
        CryptoPP::byte full[32];
        mac.Final(full);
        return std::string(reinterpret_cast<const char*>(full), 4);
    }
    CryptoPP::Salsa20::Encryption cipher;
    CryptoPP::HMAC<CryptoPP::SHA256> mac;
    uint64_t counter = 0;
};

// Values of these sizes, each processed in pieces of the given sizes (cycled), the digest taken
// after each value and itself encrypted, as a sender does.
TEST(SessionCipherTest, KeystreamAndDigestsAreTheReferenceBytesHoweverTheValuesAreCut) {
    struct Case {
        const char* name;
        size_t keySize;
        bool fromRequester;
        std::vector<size_t> values;
        std::vector<uint32_t> pieces;
    };
    const std::vector<Case> cases = {
        {"controls and small values", 32, true, {1, 1, 2, 4, 8, 13, 1}, {1}},
        {"block edges", 32, false, {63, 64, 65, 127, 128, 129, 1}, {64}},
        {"pieces across blocks", 16, true, {5000, 3, 70000}, {1, 63, 2, 130, 4097}},
        {"packets of a large value", 32, true, {1, 2u << 20, 1, 40000}, {16384}},
        {"odd packets", 16, false, {300001, 7}, {16385, 31, 65536}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes key = randomBytes(c.keySize, 1);
        const bytes iv = randomBytes(8, 2);
        SessionDirection direction(key, iv, c.fromRequester);
        Reference reference(key, iv, c.fromRequester);
        uint32_t seed = 10;
        size_t piece = 0;
        for (size_t size : c.values) {
            const bytes plain = randomBytes(size, seed++);
            std::string wire = plain;
            direction.restart();
            for (size_t at = 0; at < wire.size();) {
                const uint32_t n = static_cast<uint32_t>(
                    std::min<size_t>(c.pieces[piece++ % c.pieces.size()], wire.size() - at));
                direction.update(wire.data() + at, n);
                direction.process(wire.data() + at, n);
                at += n;
            }
            std::string digest = direction.digest();
            direction.process(digest.data(), SessionDirection::DIGEST_SIZE);
            ASSERT_EQ(wire, reference.encrypt(plain)) << "value of " << size << " bytes";
            ASSERT_EQ(digest, reference.encrypt(reference.digest(plain))) << "value of " << size << " bytes";
        }
    }
}

// The two directions of one session never share a keystream, and a receiver that decrypts what
// the sender encrypted gets the plain bytes back.
TEST(SessionCipherTest, DirectionsDifferAndAReceiverUndoesTheSender) {
    const bytes key = randomBytes(32, 3);
    const bytes iv = randomBytes(8, 4);
    SessionDirection toResponder(key, iv, true);
    SessionDirection toRequester(key, iv, false);
    SessionDirection atResponder(key, iv, true);
    const bytes plain = randomBytes(100000, 5);
    std::string one = plain, other = plain;
    toResponder.process(one.data(), static_cast<uint32_t>(one.size()));
    toRequester.process(other.data(), static_cast<uint32_t>(other.size()));
    EXPECT_NE(one, other);
    EXPECT_NE(one, plain);
    atResponder.process(one.data(), 77);
    atResponder.process(one.data() + 77, static_cast<uint32_t>(one.size() - 77));
    EXPECT_EQ(one, plain);
}

} // namespace
