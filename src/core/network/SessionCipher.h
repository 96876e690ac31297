#pragma once
// The cipher and integrity digest of one direction of an encrypted buddy session.
//
// Both ends derive, with HKDF-SHA-256 from the session key that the connecting end sent (the IV as
// salt), a Salsa20 key and an HMAC-SHA-256 key for each direction. Each direction therefore runs
// a keystream of its own (one keystream for both would let an observer XOR the two directions
// together, and the echoed check would come back as the very same ciphertext). The Salsa20 IV
// stays the 8-byte nonce that was sent; it never repeats under one key because every key is new.
//
// Each value sent while encrypted ends with a 4-byte digest: HMAC-SHA-256 over a per-direction
// value counter and the value's plain bytes, truncated. A CRC there would be flipped along with
// the bytes it covers; a keyed digest cannot be, and the counter stops a recorded value from
// being replayed or moved. Any mismatch ends the connection, so the short digest is enough.
//
// A session that declines encryption still carries the digests, under keys derived the same way
// from a session key sent under RSA: its bytes travel in clear, but a relay that changes, drops,
// moves or replays one fails the next digest, so a request cannot be rewritten into another one.

#include "streams/Bytes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Velmora {

class SessionDirection {
public:
    // The direction from the connecting end (requester true) or from the accepting end.
    // Exception "Assertion failed." unless the key is 16 or 32 bytes and the IV 8. Without cipher
    // the bytes pass unchanged and only the digests are kept.
    SessionDirection(const bytes& sessionKey, const bytes& iv, bool fromRequester, bool cipher = true);
    ~SessionDirection();
    SessionDirection(const SessionDirection&) = delete;
    SessionDirection& operator=(const SessionDirection&) = delete;

    bool hasCipher() const;
    // Encrypts or decrypts in place; the keystream advances over every byte.
    void process(char* data, uint32_t length) { process(data, data, length); }
    // The same from in to out (the same place or apart, never overlapping otherwise).
    void process(const char* in, char* out, uint32_t length);

    // Starts the digest of the next value (the counter advances).
    void restart();
    // Exception "Hash already calculated - cannot update" once digest() has been taken.
    void update(const char* data, uint32_t length);
    // The 4 digest bytes of the current value; the same bytes on later calls.
    const std::string& digest();

    static constexpr uint32_t DIGEST_SIZE = 4;

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace Velmora
