/*
 * Keeps the keystream and the value digests of one direction of a session, under two keys drawn
 * from one session key. process() moves the keystream on byte by byte, while restart(), update()
 * and digest() take one value after another through the HMAC. The two halves share no changing
 * field, so one thread may run process() while another runs update(). Both ends must process the
 * same bytes in the same order and start the same number of values, or their digests no longer
 * agree.
 */
#include "network/SessionCipher.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cryptopp/hkdf.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>
#include <cstring>
#include <sodium.h>

namespace Velmora {

namespace {

constexpr size_t DERIVED_KEY_SIZE = 32;

bytes deriveKey(const bytes& sessionKey, const bytes& iv, const std::string& label) {
    CryptoPP::HKDF<CryptoPP::SHA256> hkdf;
    bytes out(DERIVED_KEY_SIZE, '\0');
    // The label is HKDF's info input: the same session key and IV give unrelated keys for
    // different labels. Both ends must build the text byte for byte alike.
    const std::string info = "corvane peer session " + label;
    hkdf.DeriveKey(reinterpret_cast<CryptoPP::byte*>(out.data()), out.size(),
                   reinterpret_cast<const CryptoPP::byte*>(sessionKey.data()), sessionKey.size(),
                   reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size(),
                   reinterpret_cast<const CryptoPP::byte*>(info.data()), info.size());
    return out;
}

} // namespace

// The keystream is Salsa20/20 with a 64-bit block counter from 0: libsodium's vectorised one,
// which runs at more than twice the speed of Crypto++'s on the same bytes. It works in whole
// 64-byte blocks, so a value that ends inside a block keeps that block's keystream for the next.
struct SessionDirection::State {
    static constexpr uint32_t BLOCK = 64;
    unsigned char key[crypto_stream_salsa20_KEYBYTES];
    unsigned char nonce[crypto_stream_salsa20_NONCEBYTES];
    uint64_t position = 0;      // keystream bytes used
    unsigned char block[BLOCK]; // the keystream of the block position is in, while inside one
    CryptoPP::HMAC<CryptoPP::SHA256> mac;
    uint64_t counter = 0;
    bool cipher = true;
    bool started = false;
    bool finished = false;
    std::string digestBytes;
};

SessionDirection::SessionDirection(const bytes& sessionKey, const bytes& iv, bool fromRequester, bool cipher)
    : state(std::make_unique<State>()) {
    state->cipher = cipher;
    if ((sessionKey.size() != 16 && sessionKey.size() != 32) || iv.size() != 8)
        THROW_EXCEPTION(Exception("Assertion failed."));
    if (sodium_init() < 0)
        THROW_EXCEPTION(Exception("The session cipher's library could not start"));
    // Named by who sends, not by which end runs this, so that the sender of one end and the
    // receiver of the other derive the same keys.
    const std::string direction = fromRequester ? "requester to responder" : "responder to requester";
    bytes cipherKey = deriveKey(sessionKey, iv, direction + " cipher");
    // The mode is part of the digest's key: a session set up as one never checks as the other.
    bytes macKey = deriveKey(sessionKey, iv, direction + (cipher ? " digest" : " digest in clear"));
    static_assert(sizeof(state->key) == DERIVED_KEY_SIZE && sizeof(state->nonce) == 8);
    std::memcpy(state->key, cipherKey.data(), sizeof(state->key));
    std::memcpy(state->nonce, iv.data(), sizeof(state->nonce));
    sodium_memzero(cipherKey.data(), cipherKey.size());
    state->mac.SetKey(reinterpret_cast<const CryptoPP::byte*>(macKey.data()), macKey.size());
}

SessionDirection::~SessionDirection() {
    // sodium_memzero is used since a plain memset just before the memory is freed may be optimised
    // away.
    sodium_memzero(state->key, sizeof(state->key));
    sodium_memzero(state->block, sizeof(state->block));
}

bool SessionDirection::hasCipher() const {
    return state->cipher;
}

void SessionDirection::process(const char* in, char* out, uint32_t length) {
    State& s = *state;
    if (!s.cipher) {
        if (in != out)
            std::memmove(out, in, length);
        return;
    }
    const auto* from = reinterpret_cast<const unsigned char*>(in);
    auto* to = reinterpret_cast<unsigned char*>(out);
    // Position 100 with 200 bytes to do: 28 bytes finish block 1 from its offset 36, 128 go
    // through as whole blocks 2 and 3, and 44 are taken from block 4, which leaves position at
    // 300.
    const uint32_t inBlock = static_cast<uint32_t>(s.position % State::BLOCK);
    if (inBlock != 0) {
        const uint32_t n = std::min(length, State::BLOCK - inBlock);
        for (uint32_t i = 0; i < n; ++i)
            to[i] = static_cast<unsigned char>(from[i] ^ s.block[inBlock + i]);
        from += n;
        to += n;
        length -= n;
        s.position += n;
    }
    const uint32_t whole = length - length % State::BLOCK;
    if (whole != 0) {
        // position is a multiple of 64 here: the step above either had nothing to do or used up
        // its block, and if it ran out of input, whole is 0.
        crypto_stream_salsa20_xor_ic(to, from, whole, s.nonce, s.position / State::BLOCK, s.key);
        from += whole;
        to += whole;
        length -= whole;
        s.position += whole;
    }
    if (length != 0) {
        // Encrypting zeros yields the bare keystream, kept in block so that the next call can go
        // on inside it.
        std::memset(s.block, 0, sizeof(s.block));
        crypto_stream_salsa20_xor_ic(s.block, s.block, sizeof(s.block), s.nonce, s.position / State::BLOCK,
                                     s.key);
        for (uint32_t i = 0; i < length; ++i)
            to[i] = static_cast<unsigned char>(from[i] ^ s.block[i]);
        s.position += length;
    }
}

void SessionDirection::restart() {
    // Final() already leaves the HMAC ready for a new message, so just a value broken off midway
    // needs Restart().
    if (state->started && !state->finished)
        state->mac.Restart();
    state->started = true;
    state->finished = false;
    state->digestBytes.clear();
    CryptoPP::byte counterBytes[8];
    // Highest byte first: a counter of 258 is digested as six zero bytes, then 1 and 2.
    for (int i = 0; i < 8; ++i)
        counterBytes[i] = static_cast<CryptoPP::byte>(state->counter >> (8 * (7 - i)));
    ++state->counter;
    state->mac.Update(counterBytes, sizeof(counterBytes));
}

void SessionDirection::update(const char* data, uint32_t length) {
    if (state->finished)
        THROW_EXCEPTION(Exception("Hash already calculated - cannot update"));
    if (!state->started)
        restart();
    state->mac.Update(reinterpret_cast<const CryptoPP::byte*>(data), length);
}

const std::string& SessionDirection::digest() {
    if (!state->finished) {
        if (!state->started)
            restart();
        CryptoPP::byte full[CryptoPP::SHA256::DIGESTSIZE];
        state->mac.Final(full);
        state->digestBytes.assign(reinterpret_cast<const char*>(full), DIGEST_SIZE);
        state->finished = true;
    }
    return state->digestBytes;
}

} // namespace Velmora
