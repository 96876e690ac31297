#pragma once
// Socket: one connection between two installations, whatever transport carries it. The base
// holds what every transport shares: the handshake (protocol version and user ids), the
// authentication of either end by an RSA challenge, the session encryption, the orderly
// disconnect, and the framing of values. Transports supply the raw byte operations.
//
// Values on the wire: a header byte (the ControlType code), for data values a length (none for 1,
// 2, 4 and 8 bytes; 4 bytes after code 8; 8 bytes after code 9), the payload, and while the
// session is keyed (encrypted, or integrity-protected in clear) a 4-byte digest (network/SessionCipher.h).
// Multi-byte integers are little-endian. Code 3 is an out-of-band ping that a reader skips wherever it meets
// it.
//
// Authentication signs, rather than the bare challenges, a statement of who proves to whom in
// which role over which challenges: a signature made for one connection proves nothing on
// another, so a peer cannot pass off a third installation's answer as its own.
//
// A socket is used by one thread at a time and has no lock; only wake() may be called from
// another thread.

#include "network/PeerAddresses.h"
#include "network/SessionCipher.h"
#include "streams/Bytes.h"
#include "streams/ControlType.h"
#include "streams/MemoryStreams.h"
#include "streams/ValueCodecs.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Velmora {

class Chunk;
class FilePath;
class ProgressCallback;
class UserKeys;

class Socket {
public:
    // An accepted connection: connected from the start, never asks for encryption.
    explicit Socket(const UserKeys* user);
    // A connection to the peer of that id: not connected; asks for encryption when
    // ENCRYPT_PEER_TO_PEER says so.
    Socket(const UserKeys* user, std::string expectedPeerId);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Client handshake; nothing when already connected. NetworkException on failure, after the
    // socket has been disconnected without telling the peer.
    virtual void connect(ProgressCallback* progress = nullptr);
    // Server handshake.
    virtual void acceptConnection(IPAddressAndPort peerAddress);
    virtual bool isConnected();
    virtual void disconnect(bool tellPeer);
    virtual bool isAuthenticated();
    virtual bool isLocalNetwork() = 0;
    virtual bool isViaProxy() { return false; }
    virtual void closeTransport() = 0;
    virtual void connectTransport(ProgressCallback* progress) = 0;
    virtual uint32_t getMaxPacketSize() = 0;
    // At most length bytes, at least 1, or an exception. useTimeout: the transport's own receive
    // time-out; otherwise no limit.
    virtual uint32_t receive(char* buffer, uint32_t length, bool useTimeout) = 0;
    virtual uint32_t send(const char* buffer, uint32_t length) = 0;
    // From any thread: makes a wait on this connection end at once (the owning thread then fails
    // and closes). Never closes anything itself.
    virtual void wake() {}

    std::string getRemoteID() const;
    IPAddressAndPort getAddress() const { return address; }
    bool isEncrypted() const { return encrypted; }
    // Every value carries a digest under the session's keys (encrypted or not): nothing sent
    // since the session was keyed can have been changed on the way.
    bool isIntegrityProtected() const { return digested; }
    bool isOutgoing() const { return outgoing; }
    // Exception "Assertion failed." unless outgoing and not yet connected.
    void requireEncryption();
    // For a connection that carries another session end to end (to a proxy host, a reverse
    // connection's connect-back): it never asks for encryption of its own, so the bytes of the
    // session inside pass it unchanged. Same conditions as requireEncryption.
    void carryOtherSession();

    // For an accepted connection, until it is admitted: every receive ends by the deadline, ms
    // from now, however the peer paces its bytes (a ping restarts nothing), and then fails with
    // NetworkTimeoutException. Set before the connection's thread starts.
    void setHandshakeDeadline(uint64_t ms);
    // What to run, on the connection's thread, once the handler admits the peer (the server moves
    // the connection to the places of admitted ones, and may refuse it by raising).
    void setOnAdmitted(std::function<void()> listener) { onAdmitted = std::move(listener); }
    // The handler has admitted the peer (proven, or handed over to a session of its own): the
    // deadline no longer applies. Runs the listener once.
    void admitted();
    // The connection leaves its server for good (a hand-over): no deadline, no listener.
    void leaveHandshake() {
        onAdmitted = nullptr;
        handshakeDeadline.reset();
    }

    void authenticateInitiate(const std::string& peerPublicKey, const std::string& myPrivateKey,
                              bool proveMyself, bool verifyPeer);
    void authenticateRespond(const std::string& peerPublicKey, const std::string& myPrivateKey);
    void sendPing();

    // Values.
    void sendData(SocketDataIn& value, ProgressCallback* progress);
    void receiveData(SocketDataOut& sink, uint64_t maximum, ProgressCallback* progress, bool useTimeout);
    void sendControlType(ControlType code, ProgressCallback* progress = nullptr);
    ControlType receiveControlType();
    template <class T> void sendValue(const T& value) {
        MemoryInputStream in(ValueCodec<T>::toBytes(value));
        sendData(in, nullptr);
    }
    template <class T> void receiveValue(T& value) {
        std::string data;
        MemoryOutputStream out(&data);
        constexpr uint64_t fixed = ValueCodec<T>::FIXED_SIZE;
        receiveData(out, fixed ? fixed : MAX_VARIABLE_VALUE_SIZE, nullptr, true);
        value = ValueCodec<T>::fromBytes(data);
    }
    // Raw bytes without framing (the relay forwards with it); encrypted and digested only while
    // this session is keyed.
    void sendBytes(char* buffer, uint32_t length, bool hashed);
    // One of the own user's chunks, read from the local archive through its encoded stream, as
    // one data value; returns its length.
    uint64_t sendChunk(const Chunk& chunk, ProgressCallback* progress);
    // An already opened encoded chunk stream, streamed as one data value.
    uint64_t sendChunkStream(InputStream& encoded, ProgressCallback* progress);
    // A chunk file into path, its signature checked with the signer's key while it arrives and
    // the whole file checked against the chunk record afterwards (VerificationFailedException).
    // At most the chunk's encoded size + 65536 and never more than 20 MiB are accepted; the file
    // is streamed, never held whole in memory.
    void receiveChunk(const FilePath& path, const std::string& signerPublicKey, const Chunk& chunk,
                      ProgressCallback* progress);
    // The bytes of one chunk file, with the same limit as receiveChunk, into sink as they arrive:
    // for a receiver that checks and writes the file on another thread while the rest arrives.
    // The sink's owner checks them as receiveChunk does before it keeps them.
    void receiveChunkInto(SocketDataOut& sink, const Chunk& chunk, ProgressCallback* progress);
    // The same with the own user's public key (recovering the own chunks).
    void receiveOwnChunk(const FilePath& path, const Chunk& chunk, ProgressCallback* progress);

protected:
    // Turns the session cipher on from the session key and IV (requester: this end sent them).
    // Exception "Assertion failed." when it is on already.
    void startSession(const bytes& sessionKey, const bytes& iv, bool requester, bool cipher = true);
    void setAddress(const IPAddressAndPort& peer) { address = peer; }
    // For transports: the wait one receive may take, waitMs (0: no limit) cut to what is left of
    // the handshake deadline; NetworkTimeoutException once that has passed.
    uint32_t receiveWait(uint32_t waitMs) const;
    void setConnected(bool value) { connected = value; }
    // Values of at least this many bytes, while encrypted, are digested on a helper thread (the
    // bytes on the wire are the same either way); tests compare the two ways.
    void setDigestAheadFrom(uint64_t bytes) { digestAheadFrom = bytes; }
    static constexpr uint64_t DIGEST_AHEAD_FROM = 1u << 20;
    const UserKeys* getUser() const { return user; }
    std::string getOwnID() const;

private:
    enum class Role { Initiator, Responder };
    struct Header {
        bool control = true;
        ControlType code = ControlType::OK;
        uint64_t length = 0;
    };

    void encryptRequest(const std::string& peerPublicKey);
    void encryptResponse(const std::string& myPrivateKey);
    void challengePeer(const std::string& peerPublicKey, Role proverRole);
    void respondToChallenge(const std::string& myPrivateKey, Role myRole);
    std::string authenticationStatement(Role proverRole, const std::string& prover,
                                        const std::string& verifier, const std::string& verifierChallenge,
                                        const std::string& proverChallenge) const;

    // The most a chunk file value may hold: the chunk's encoded size + 65536, at most 20 MiB.
    uint64_t chunkValueMaximum(const Chunk& chunk) const;
    Header readHeader(bool useTimeout);
    void sendDigestedAhead(SocketDataIn& value, ProgressCallback* progress, const char* header,
                           uint32_t headerSize, uint64_t length);
    void receiveDigestedAhead(SocketDataOut& sink, uint64_t length, ProgressCallback* progress,
                              bool useTimeout);
    void checkDigest();
    void moveWhole(char* buffer, uint32_t length, bool sending, bool useTimeout);
    void receiveBytes(char* buffer, uint32_t length, bool useTimeout, bool hashed);
    void reportProgress(ProgressCallback* progress, uint64_t done, uint64_t total);

    const UserKeys* user;
    IPAddressAndPort address;
    bool authenticated = false;
    bool encrypted = false;
    bool digested = false;
    bool carriesOtherSession = false;
    std::unique_ptr<SessionDirection> sendCipher;
    std::unique_ptr<SessionDirection> receiveCipher;
    bool encryptionWanted = false;
    uint64_t digestAheadFrom = DIGEST_AHEAD_FROM;
    std::string receivedPeerId;
    std::string expectedPeerId;
    bool outgoing = false;
    bool connected = false;
    std::optional<std::chrono::steady_clock::time_point> handshakeDeadline;
    std::function<void()> onAdmitted;
};

} // namespace Velmora
