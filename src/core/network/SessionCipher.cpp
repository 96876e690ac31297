#include "network/SessionCipher.h"

#include "runtime/Exceptions.h"

#include <cryptopp/hkdf.h>
#include <cryptopp/hmac.h>
#include <cryptopp/salsa.h>
#include <cryptopp/sha.h>

namespace Velmora {

namespace {

constexpr size_t DERIVED_KEY_SIZE = 32;

bytes deriveKey(const bytes& sessionKey, const bytes& iv, const std::string& label) {
    CryptoPP::HKDF<CryptoPP::SHA256> hkdf;
    bytes out(DERIVED_KEY_SIZE, '\0');
    const std::string info = "corvane peer session " + label;
    hkdf.DeriveKey(reinterpret_cast<CryptoPP::byte*>(out.data()), out.size(),
                   reinterpret_cast<const CryptoPP::byte*>(sessionKey.data()), sessionKey.size(),
                   reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size(),
                   reinterpret_cast<const CryptoPP::byte*>(info.data()), info.size());
    return out;
}

} // namespace

struct SessionDirection::State {
    CryptoPP::Salsa20::Encryption cipher;
    CryptoPP::HMAC<CryptoPP::SHA256> mac;
    uint64_t counter = 0;
    bool started = false;
    bool finished = false;
    std::string digestBytes;
};

SessionDirection::SessionDirection(const bytes& sessionKey, const bytes& iv, bool fromRequester)
    : state(std::make_unique<State>()) {
    if ((sessionKey.size() != 16 && sessionKey.size() != 32) || iv.size() != 8)
        THROW_EXCEPTION(Exception("Assertion failed."));
    const std::string direction = fromRequester ? "requester to responder" : "responder to requester";
    bytes cipherKey = deriveKey(sessionKey, iv, direction + " cipher");
    bytes macKey = deriveKey(sessionKey, iv, direction + " digest");
    state->cipher.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(cipherKey.data()), cipherKey.size(),
                               reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
    state->mac.SetKey(reinterpret_cast<const CryptoPP::byte*>(macKey.data()), macKey.size());
}

SessionDirection::~SessionDirection() = default;

void SessionDirection::process(char* data, uint32_t length) {
    auto* p = reinterpret_cast<CryptoPP::byte*>(data);
    state->cipher.ProcessData(p, p, length);
}

void SessionDirection::restart() {
    if (state->started && !state->finished)
        state->mac.Restart();
    state->started = true;
    state->finished = false;
    state->digestBytes.clear();
    CryptoPP::byte counterBytes[8];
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
