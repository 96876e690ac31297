/*
 * Carries typed values between two peers over a transport that moves raw bytes, and builds the
 * handshake, the authentication and the chunk transfers on them. A value travels as one code byte,
 * a length field where the code needs one, its data and, once startSession has run, a 4-byte
 * digest; sendData and receiveData are the two ends of that format. Whatever one end sends the
 * other must receive in the same order, so a handshake method has to be changed together with its
 * counterpart. A failure inside a value closes the connection, because the next value's start can
 * no longer be found.
 */
#include "network/Socket.h"

#include "network/ControlTypeSocketData.h"
#include "network/SessionConstants.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "streams/FileStreams.h"
#include "streams/ProgressCallback.h"
#include "streams/crypto/RNGPool.h"
#include "streams/crypto/RSA.h"
#include "streams/crypto/SignedFile.h"
#include "supernode/UserKeys.h"
#include "watch/Chunk.h"
#include "watch/ChunkFileOutput.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Velmora {

namespace {

constexpr uint32_t SESSION_KEY_SIZE = 32;
constexpr uint32_t SESSION_IV_SIZE = 8;
constexpr uint32_t ENCRYPTION_CHECK_SIZE = 32;
// Below this a challenge could be guessed or collected; both ends refuse shorter ones.
constexpr uint32_t MIN_CHALLENGE_SIZE = 16;
constexpr uint64_t MAX_CHUNK_VALUE_SIZE = 20971520;
constexpr uint64_t CHUNK_VALUE_SLACK = 65536;

// Half the setting, checked while still signed so that a negative setting is refused instead of
// becoming a huge count. A setting of 32 gives 16 and passes, 30 gives 15 and throws. Both ends
// need the same result, since challengePeer and respondToChallenge refuse a challenge of another
// length.
uint32_t challengeSize() {
    int32_t length = SIGNATURE_CHALLENGE_STRING_LENGTH / 2;
    if (length < static_cast<int32_t>(MIN_CHALLENGE_SIZE))
        THROW_EXCEPTION(SignatureFailedException("Challenge length " + itos(length) + " is too short"));
    return static_cast<uint32_t>(length);
}

bytes randomBytes(uint32_t count) {
    return Cryptography::getRNGPool().generateRandomBytes(count);
}

// The length in front keeps neighbouring fields apart: without it "ab" then "c" would read the
// same as "a" then "bc".
void appendField(std::string& out, const std::string& field) {
    out += ValueCodec<uint32_t>::toBytes(static_cast<uint32_t>(field.size()));
    out += field;
}

// Closes a source or sink on the failure path; a failure of the close itself must not hide the
// first one.
template <class T> void closeQuietly(T& stream) {
    try {
        stream.close();
    } catch (ExceptionWithLine&) {
    } catch (std::exception&) {
    }
}

// The integrity digest of one large value, taken on a thread of its own while the connection's
// thread runs the keystream and the transport: on one thread the digest alone took more time than
// the keystream and the copies together. The pieces are digested in the order they were added,
// exactly as update() would have taken them; a piece must stay unchanged until done() counts it.
// The owner takes the digest only after finish(), which waits for the last piece and joins the
// thread; the destructor stops and joins it on a failure path, so nothing outlives the value.
class DigestAhead {
public:
    explicit DigestAhead(SessionDirection& direction) : direction(direction) {
        worker = std::thread([this] { run(); });
    }
    ~DigestAhead() { stop(); }
    DigestAhead(const DigestAhead&) = delete;
    DigestAhead& operator=(const DigestAhead&) = delete;

    void add(const char* data, uint32_t length) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // After a failure the worker has ended, so a piece queued now would never be digested;
            // the failure is raised on the owner's thread instead.
            raiseFailure();
            pieces.push_back({data, length});
            ++added;
        }
        changed.notify_all();
    }
    // Waits until at least count pieces have been digested.
    void waitUntilDone(uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // A failure ends the wait too: the worker stops counting after one, and done might never
        // reach count.
        changed.wait(lock, [&] { return failure || done >= count; });
        raiseFailure();
    }
    void finish() {
        // added is read without the lock because just the owner's thread changes it. The wait has
        // to come before stop(), which makes run() drop whatever is still queued.
        waitUntilDone(added);
        stop();
    }

private:
    struct Piece {
        const char* data;
        uint32_t length;
    };

    void raiseFailure() {
        if (failure)
            std::rethrow_exception(failure);
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        if (worker.joinable())
            worker.join();
    }
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !pieces.empty(); });
            if (stopping)
                return;
            const Piece piece = pieces.front();
            pieces.pop_front();
            lock.unlock();
            std::exception_ptr failed;
            try {
                direction.update(piece.data, piece.length);
            } catch (...) {
                failed = std::current_exception();
            }
            lock.lock();
            if (failed) {
                failure = failed;
                changed.notify_all();
                return;
            }
            ++done;
            changed.notify_all();
        }
    }

    // The worker uses the digest half of this object while the owner's thread calls process() on
    // the same one. restart() therefore has to come before the worker starts, and digest() after
    // finish().
    SessionDirection& direction;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> pieces;
    uint64_t added = 0;
    uint64_t done = 0;
    bool stopping = false;
    std::exception_ptr failure;
    std::thread worker;
};

// A value digested ahead is handed to the helper in pieces of whole packets of about this size:
// one hand-over per packet cost a wake-up of the helper per packet, as much as the digest itself
// saved. The last piece's digest is what the connection waits for at the end of the value.
constexpr uint32_t DIGEST_AHEAD_PIECE = 128u << 10;
// Pieces in flight at once: the one being digested, the one being filled, and room for either
// side to run ahead of the other for a moment.
constexpr uint32_t DIGEST_AHEAD_PIECES = 4;

// Where the packets of a value digested ahead are kept until the helper has digested them.
class DigestAheadPieces {
public:
    // A piece holds whole packets: a packet of 50000 gives 2 of them, 100000 bytes, and one of
    // 200000 gives a piece of just that packet.
    explicit DigestAheadPieces(uint32_t packet)
        : pieceSize(packet * std::max<uint32_t>(1, DIGEST_AHEAD_PIECE / packet)),
          store(static_cast<size_t>(pieceSize) * DIGEST_AHEAD_PIECES) {}
    // Room for the next packet of up to packet bytes: in the current piece, or at the start of the
    // next one once the current one has been handed over (and that one's earlier use digested).
    char* room(DigestAhead& digest, uint32_t packet) {
        // Space is asked for a full packet even if less arrives, so a piece may be handed over
        // partly filled. room() does not move used; the caller does that with filled().
        if (used + packet > pieceSize) {
            handOver(digest);
            ++piece;
            // Piece 4 falls on the slot of piece 0, so it waits until 1 piece is digested; piece 5
            // waits for 2, and so on. Writing earlier would change bytes the worker has still to
            // read.
            if (piece >= DIGEST_AHEAD_PIECES)
                digest.waitUntilDone(piece - DIGEST_AHEAD_PIECES + 1);
        }
        return current() + used;
    }
    void filled(uint32_t n) { used += n; }
    // The current piece goes to the helper; the value's last one at its end.
    void handOver(DigestAhead& digest) {
        digest.add(current(), used);
        used = 0;
    }

private:
    char* current() { return store.data() + static_cast<size_t>(piece % DIGEST_AHEAD_PIECES) * pieceSize; }

    const uint32_t pieceSize;
    std::vector<char> store;
    uint64_t piece = 0;
    uint32_t used = 0;
};

} // namespace

Socket::Socket(const UserKeys* user) : user(user), outgoing(false), connected(true) {}

Socket::Socket(const UserKeys* user, std::string expectedPeerId)
    : user(user), encryptionWanted(ENCRYPT_PEER_TO_PEER), expectedPeerId(std::move(expectedPeerId)),
      outgoing(true), connected(false) {}

Socket::~Socket() = default;

// For an accepted connection this is the id the peer claimed in acceptConnection; it is proven
// once challengePeer has succeeded.
std::string Socket::getRemoteID() const {
    return outgoing ? expectedPeerId : receivedPeerId;
}

std::string Socket::getOwnID() const {
    return user ? user->getUniqueID().toString() : std::string();
}

bool Socket::isConnected() {
    return connected;
}

bool Socket::isAuthenticated() {
    return authenticated;
}

// A fixed point in time, not a time per wait: receiveWait shortens each wait to what is left, so a
// peer that sends a byte now and then gains no time.
void Socket::setHandshakeDeadline(uint64_t ms) {
    handshakeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

void Socket::admitted() {
    handshakeDeadline.reset();
    if (onAdmitted) {
        // Moved out before the call, so that it runs once at most even when it throws, as
        // ServerObject::admit does for a connection that had to make room.
        std::function<void()> listener = std::move(onAdmitted);
        onAdmitted = nullptr;
        listener();
    }
}

// Socket waits run on the kernel's clock, as the platform's waits do: they wait for real peers.
uint32_t Socket::receiveWait(uint32_t waitMs) const {
    if (!handshakeDeadline)
        return waitMs;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*handshakeDeadline -
                                                                            std::chrono::steady_clock::now())
                          .count();
    // left is cut to whole milliseconds, so less than one counts as expired. Returning 0 here
    // would mean a wait without limit.
    if (left <= 0) {
        LOG_DEBUG(4, "Handshake with " + addressText(address) + " took too long");
        THROW_EXCEPTION(NetworkTimeoutException(*this));
    }
    const auto leftMs = static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX));
    // With 3000 ms left, a wait of 0 (no limit) becomes 3000, 10000 becomes 3000 and 1000 stays
    // 1000.
    return waitMs == 0 ? leftMs : std::min(waitMs, leftMs);
}

void Socket::requireEncryption() {
    if (!outgoing || connected)
        THROW_EXCEPTION(Exception("Assertion failed."));
    encryptionWanted = true;
}

void Socket::carryOtherSession() {
    if (!outgoing || connected)
        THROW_EXCEPTION(Exception("Assertion failed."));
    encryptionWanted = false;
    // Makes encryptRequest decline any session keys, even if requireEncryption is called
    // afterwards.
    carriesOtherSession = true;
}

// --- Handshake --------------------------------------------------------------------------------

void Socket::connect(ProgressCallback* progress) {
    if (isConnected())
        return;
    if (!outgoing)
        THROW_EXCEPTION(NetworkException("Cannot connect on incoming socket!"));
    try {
        connectTransport(progress);
        LOG_DEBUG(4, "Protocol connect successful");
        LOG_DEBUG(4, "Doing SN connection handshake to " + getRemoteID() + " @ " + addressText(address));
        // Version and own id both go out before the reply is awaited; acceptConnection reads both
        // before it answers.
        sendValue(std::string(PROTOCOL_VERSION));
        LOG_DEBUG(5, "CLIENT: Sending my id: \"" + getOwnID() + "\"");
        sendValue(getOwnID());
        LOG_DEBUG(5, "CLIENT: Getting protocol match status");
        ControlType match = receiveControlType();
        if (match == ControlType::NOT_OK) {
            const std::string text =
                "Buddy " + getRemoteID() + " Reports different protocol version - cannot continue";
            LOG_WARNING(text);
            THROW_EXCEPTION(NetworkException(text));
        }
        if (match != ControlType::OK)
            THROW_EXCEPTION(UnexpectedNetworkResponseException(""));
        std::string peerId;
        receiveValue(peerId);
        // A match shows by the peer's own word that the address is the right one; the proof comes
        // with a challenge in authenticateInitiate.
        if (peerId != expectedPeerId) {
            LOG_DEBUG(4, "Got wrong buddy ID - this means we have the wrong address listed for this buddy");
            THROW_EXCEPTION(
                NetworkException("This does not appear to be the right target - IDs do not match"));
        }
        LOG_DEBUG(5, "CLIENT: Rec'd recipients ID: " + peerId);
        connected = true;
    } catch (RDHPNotMultiThreadedException&) {
        LOG_WARNING("Was not able to connect because we are already connected via RDHP on another thread");
        throw;
    } catch (NetworkException&) {
        disconnect(false);
        throw;
    }
}

void Socket::acceptConnection(IPAddressAndPort peerAddress) {
    std::string version;
    // The id is read even when the version will be refused, because connect() sends both before it
    // waits; receivedPeerId is set after the version has matched.
    receiveValue(version);
    LOG_DEBUG(5, "SERVER: Received objects protocol: " + version);
    UniqueID clientId;
    receiveValue(clientId);
    if (version != PROTOCOL_VERSION) {
        sendControlType(ControlType::NOT_OK);
        THROW_EXCEPTION(NetworkException("Invalid protocol! Recd: \"" + version + "\". Expected: \"" +
                                         PROTOCOL_VERSION + "\""));
    }
    sendControlType(ControlType::OK);
    receivedPeerId = clientId.toString();
    sendValue(getOwnID());
    address = peerAddress;
}

void Socket::disconnect(bool tellPeer) {
    LOG_DEBUG(5, "SOCKET: Disconnecting from " + getRemoteID());
    // The failure paths of sendData and receiveData pass tellPeer false, which keeps a failed send
    // from trying to send again. When the DISCONNECT below fails, sendData has already been
    // through here once, so closeTransport is called a second time.
    if (outgoing && tellPeer && isConnected()) {
        try {
            sendControlType(ControlType::DISCONNECT);
        } catch (NetworkException&) {
            LOG_DEBUG(4, "Tried to tell recipient we're disconnecting but couldn't");
        }
    }
    try {
        closeTransport();
    } catch (NetworkException&) {
        LOG_WARNING("Protocol disconnect threw NetworkException - probably couldn't close socket");
    }
    connected = false;
    authenticated = false;
}

void Socket::sendPing() {
    // The peer's readHeader drops the ping wherever it expects a value, so it may go out between
    // two values but not inside one. In a keyed session it carries a digest and uses up one
    // counter step like any value.
    sendControlType(ControlType::OUT_OF_BAND_PING, nullptr);
}

// --- Authentication and encryption ------------------------------------------------------------

void Socket::authenticateInitiate(const std::string& peerPublicKey, const std::string& myPrivateKey,
                                  bool proveMyself, bool verifyPeer) {
    // The session is keyed first, so that what follows carries digests, unless encryptRequest
    // declines. Then come two optional proofs, this end's and the peer's; each is announced with
    // OK or NOT_OK, because authenticateRespond cannot know which ones are wanted.
    encryptRequest(peerPublicKey);
    if (proveMyself) {
        sendControlType(ControlType::OK);
        // NOT_OK here means that the peer already holds this end as authenticated and wants no
        // second proof.
        if (receiveControlType() == ControlType::OK)
            respondToChallenge(myPrivateKey, Role::Initiator);
    } else {
        sendControlType(ControlType::NOT_OK);
    }
    if (verifyPeer && !authenticated) {
        sendControlType(ControlType::OK);
        // The role passed is the prover's, here the peer's; it must equal the one
        // authenticateRespond gives to respondToChallenge.
        challengePeer(peerPublicKey, Role::Responder);
        authenticated = true;
    } else {
        sendControlType(ControlType::NOT_OK);
    }
    if (verifyPeer && !isAuthenticated())
        THROW_EXCEPTION(Exception("Assertion failed."));
}

void Socket::authenticateRespond(const std::string& peerPublicKey, const std::string& myPrivateKey) {
    encryptResponse(myPrivateKey);
    if (receiveControlType() == ControlType::OK) {
        if (authenticated) {
            sendControlType(ControlType::NOT_OK);
        } else {
            if (peerPublicKey.empty())
                THROW_EXCEPTION(SignatureFailedException(
                    "Couldn't respond to authentication request as we don't have their public key"));
            sendControlType(ControlType::OK);
            challengePeer(peerPublicKey, Role::Initiator);
            authenticated = true;
        }
    }
    if (receiveControlType() == ControlType::OK)
        respondToChallenge(myPrivateKey, Role::Responder);
}

// Both ends build this text separately and it must come out byte for byte alike: challengePeer
// passes the remote id as prover and its own challenge first, respondToChallenge passes its own id
// as prover and the received challenge first. The role and the two ids keep a signature given in
// one role or to one peer from passing in another, and the two fresh challenges keep it from
// passing again later.
std::string Socket::authenticationStatement(Role proverRole, const std::string& prover,
                                            const std::string& verifier, const std::string& verifierChallenge,
                                            const std::string& proverChallenge) const {
    std::string statement("corvane peer authentication 1");
    statement += '\0';
    statement += proverRole == Role::Initiator ? "initiator proves" : "responder proves";
    statement += '\0';
    appendField(statement, prover);
    appendField(statement, verifier);
    appendField(statement, verifierChallenge);
    appendField(statement, proverChallenge);
    return statement;
}

void Socket::challengePeer(const std::string& peerPublicKey, Role proverRole) {
    const bytes mine = randomBytes(challengeSize());
    sendValue(mine);
    bytes theirs;
    // Challenge and signature are both read before anything is judged, since respondToChallenge
    // sends both before it waits for the verdict. Each refusal below sends NOT_OK before it
    // throws, so the peer is told instead of left waiting.
    receiveValue(theirs);
    bytes signature;
    receiveValue(signature);
    if (peerPublicKey.empty()) {
        sendControlType(ControlType::NOT_OK);
        THROW_EXCEPTION(SignatureFailedException("Public key not set - cannot authenticate user"));
    }
    if (theirs.size() != mine.size()) {
        sendControlType(ControlType::NOT_OK);
        THROW_EXCEPTION(SignatureFailedException("Challenge data from " + getRemoteID() + " not correct "));
    }
    const std::string statement =
        authenticationStatement(proverRole, getRemoteID(), getOwnID(), mine, theirs);
    bool valid = false;
    // A signature or key that cannot even be processed counts as not valid, so the peer still gets
    // its NOT_OK.
    try {
        valid = Cryptography::verify(peerPublicKey, signature, statement);
    } catch (Exception& e) {
        LOG_WARNING_EX("Couldn't check the signature of " + getRemoteID(), e);
    }
    if (!valid) {
        sendControlType(ControlType::NOT_OK);
        LOG_WARNING("Authentication of user " + getRemoteID() + " failed");
        THROW_EXCEPTION(SignatureFailedException("Failed to authenticate other user " + getRemoteID()));
    }
    sendControlType(ControlType::OK);
}

void Socket::respondToChallenge(const std::string& myPrivateKey, Role myRole) {
    bytes theirs;
    receiveValue(theirs);
    const uint32_t size = challengeSize();
    // Checked before anything is signed. The own random bytes added below go into the signed text
    // too, so the peer alone does not decide what is signed.
    if (theirs.size() != size)
        THROW_EXCEPTION(SignatureFailedException("Challenge data from " + getRemoteID() + " not correct "));
    const bytes mine = randomBytes(size);
    sendValue(mine);
    sendValue(Cryptography::sign(myPrivateKey,
                                 authenticationStatement(myRole, getOwnID(), getRemoteID(), theirs, mine)));
    if (receiveControlType() != ControlType::OK)
        THROW_EXCEPTION(
            SignatureFailedException("Peer " + getRemoteID() + " refused my authentication response"));
}

void Socket::startSession(const bytes& sessionKey, const bytes& iv, bool requester, bool cipher) {
    // A socket is keyed once at most; a second call is refused before it replaces ciphers whose
    // keystream and counters are in use.
    if (sendCipher || receiveCipher)
        THROW_EXCEPTION(Exception("Assertion failed."));
    // The flag names the direction by its sender: the requester sends with true and receives with
    // false, the responder the other way round, so each send side meets a receive side with the
    // same keys. Once digested is true every value carries a digest, so both ends must come here
    // between the same two values.
    sendCipher = std::make_unique<SessionDirection>(sessionKey, iv, requester, cipher);
    receiveCipher = std::make_unique<SessionDirection>(sessionKey, iv, !requester, cipher);
    digested = true;
    encrypted = cipher;
}

// A session without encryption is still keyed: the key and IV go under RSA as for encryption and
// every later value carries its digest, only the bytes stay in clear. Otherwise a relay could
// rewrite the requests of a proven buddy (a backup into a deletion of everything). Only a
// connection that carries another session end to end stays in clear; the server serves no request
// of its own over such a one.
void Socket::encryptRequest(const std::string& peerPublicKey) {
    // NOT_OK tells encryptResponse to go on without new keys: the session is already keyed, or
    // must stay in clear because it carries another.
    if (digested || carriesOtherSession) {
        sendControlType(ControlType::NOT_OK);
        return;
    }
    const bool cipher = encryptionWanted;
    LOG_DEBUG(4, cipher ? "Beginning session encryption REQUEST" : "Beginning session integrity REQUEST");
    // The mode goes out before any key exists, but it is part of the digest key: if the two ends
    // took it differently, the check value below would fail.
    sendControlType(cipher ? ControlType::OK : ControlType::INTEGRITY_ONLY);
    // Key and IV leave as two RSA values before startSession, as the peer cannot check a digest
    // until it has both.
    const bytes key = randomBytes(SESSION_KEY_SIZE);
    sendValue(Cryptography::encryptRSA(key, peerPublicKey));
    const bytes iv = randomBytes(SESSION_IV_SIZE);
    sendValue(Cryptography::encryptRSA(iv, peerPublicKey));
    startSession(key, iv, true, cipher);
    // The random bytes come back through both directions, which shows that the peer could open the
    // key and that the two ends agree on both pairs of keys.
    const bytes check = randomBytes(ENCRYPTION_CHECK_SIZE);
    sendValue(check);
    bytes echo;
    receiveValue(echo);
    if (echo != check) {
        LOG_WARNING("Encrypted stream check failed");
        THROW_EXCEPTION(NetworkException("Encrypted stream check failed"));
    }
    LOG_DEBUG(4, "Session encryption REQUEST completed OK");
}

void Socket::encryptResponse(const std::string& myPrivateKey) {
    ControlType request = receiveControlType();
    if (request == ControlType::NOT_OK)
        return;
    if (request != ControlType::OK && request != ControlType::INTEGRITY_ONLY)
        THROW_EXCEPTION(NetworkException("Bad response in encryptResponse"));
    if (digested)
        THROW_EXCEPTION(Exception("Assertion failed."));
    LOG_DEBUG(4, "Beginning session encryption RESPONSE");
    bytes sealed;
    receiveValue(sealed);
    const bytes key = Cryptography::decryptRSA(sealed, myPrivateKey);
    if (key.size() < 16) {
        const std::string text = "Encryption key size " + uitos(static_cast<uint32_t>(key.size())) +
                                 " provided by buddy is too small";
        LOG_WARNING(text);
        THROW_EXCEPTION(NetworkException(text));
    }
    if (key.size() != 16 && key.size() != 32) {
        const std::string text = "Encryption key size " + uitos(static_cast<uint32_t>(key.size())) +
                                 " provided by buddy is not 16 or 32 bytes";
        LOG_WARNING(text);
        THROW_EXCEPTION(NetworkException(text));
    }
    receiveValue(sealed);
    const bytes iv = Cryptography::decryptRSA(sealed, myPrivateKey);
    if (iv.size() != SESSION_IV_SIZE) {
        LOG_WARNING("IV size invalid: ");
        THROW_EXCEPTION(NetworkException("IV size invalid: "));
    }
    LOG_DEBUG(5, "session encryption: got key OK");
    startSession(key, iv, false, request == ControlType::OK);
    bytes check;
    receiveValue(check);
    sendValue(check);
    LOG_DEBUG(4, "Session encryption RESPONSE appeared to complete OK");
}

// --- Values -----------------------------------------------------------------------------------

void Socket::reportProgress(ProgressCallback* progress, uint64_t done, uint64_t total) {
    ActivityProgress report;
    report.done = std::min(done, total);
    report.total = total;
    report.amountsAreBytes = true;
    progress->progress(report);
}

void Socket::sendData(SocketDataIn& value, ProgressCallback* progress) {
    // Each value starts its digest here, before its header, so that the code and length bytes are
    // covered as well as the data.
    if (digested && sendCipher)
        sendCipher->restart();
    try {
        const uint32_t packet = getMaxPacketSize();
        std::vector<char> buffer(packet);
        char header[9];
        uint32_t headerSize = 1;
        uint64_t length = 0;
        if (value.isControlType()) {
            header[0] = ValueCodec<ControlType>::toBytes(value.getControlType())[0];
        } else {
            length = value.getLength();
            // Lengths 1, 2, 4 and 8 are told by the code alone. A length of 300 takes a 5-byte
            // header, so 305 bytes go out, plus 4 of digest in a keyed session; 0 and 3 also take
            // the 5-byte form, and 4294967296 or more the 9-byte one.
            switch (length) {
            case 1:
                header[0] = static_cast<char>(ControlType::DATA_1_BYTE);
                break;
            case 2:
                header[0] = static_cast<char>(ControlType::DATA_2_BYTES);
                break;
            case 4:
                header[0] = static_cast<char>(ControlType::DATA_4_BYTES);
                break;
            case 8:
                header[0] = static_cast<char>(ControlType::DATA_8_BYTES);
                break;
            default:
                if (length < 4294967296ULL) {
                    header[0] = static_cast<char>(ControlType::DATA_32_BIT_LENGTH);
                    std::string field = ValueCodec<uint32_t>::toBytes(static_cast<uint32_t>(length));
                    std::copy(field.begin(), field.end(), header + 1);
                    headerSize = 5;
                } else {
                    header[0] = static_cast<char>(ControlType::DATA_64_BIT_LENGTH);
                    std::string field = ValueCodec<uint64_t>::toBytes(length);
                    std::copy(field.begin(), field.end(), header + 1);
                    headerSize = 9;
                }
            }
        }
        if (packet < headerSize)
            THROW_EXCEPTION(Exception("Buffer not large enough"));
        // Long values go to the helper thread; the bytes on the wire are the same, so the
        // receiving end may choose its own way.
        if (digested && sendCipher && length >= digestAheadFrom) {
            sendDigestedAhead(value, progress, header, headerSize, length);
            value.close();
            return;
        }
        std::copy(header, header + headerSize, buffer.data());
        uint32_t n = headerSize + value.read(buffer.data() + headerSize, packet - headerSize);
        // With 1024-byte packets every is 4 and the countdown runs 4, 3, 2, 1, so each fourth
        // packet is reported; packets larger than 2048 bytes are each reported.
        const uint32_t every = std::max<uint32_t>(1, 4096 / packet);
        uint32_t countdown = every;
        uint64_t sent = 0;
        for (;;) {
            Thread::checkInterrupted();
            sendBytes(buffer.data(), n, true);
            sent += n;
            if (progress && countdown-- < 2) {
                reportProgress(progress, sent - headerSize, length);
                countdown = every;
            }
            n = value.read(buffer.data(), packet);
            if (n == 0)
                break;
        }
        if (digested) {
            // Copied, because sendBytes encrypts its buffer in place and digest() returns the
            // stored bytes. Sent with hashed false: a digest does not cover itself.
            std::string digest = sendCipher->digest();
            sendBytes(digest.data(), SessionDirection::DIGEST_SIZE, false);
        }
        if (progress)
            reportProgress(progress, sent - headerSize, length);
        // A source that gave more or less than getLength() announced has already misled the peer
        // about where the value ends; the throw leads to the disconnect below.
        if (sent != length + headerSize)
            THROW_EXCEPTION(Exception("Data was corrupted: expected to send " + ui64tos(length + headerSize) +
                                      " bytes but actually sent " + ui64tos(sent)));
        value.close();
    } catch (...) {
        closeQuietly(value);
        LOG_DEBUG(3, "Caught exception while sending data");
        disconnect(false);
        throw;
    }
}

void Socket::receiveData(SocketDataOut& sink, uint64_t maximum, ProgressCallback* progress, bool useTimeout) {
    if (digested && receiveCipher)
        receiveCipher->restart();
    try {
        Header header = readHeader(useTimeout);
        Thread::checkInterrupted();
        if (header.length > maximum)
            THROW_EXCEPTION(NetworkException("Was asked to recieve a datagram of size " +
                                             ui64tos(header.length) + " which is larger than maximum " +
                                             ui64tos(maximum)));
        if (header.control) {
            try {
                sink.putControlType(header.code);
            } catch (InvalidArgException&) {
                LOG_DEBUG(4, "Unexpected data for SocketDataOut type");
                THROW_EXCEPTION(NetworkException("Unexpected data for SocketDataOut type"));
            }
            if (digested)
                checkDigest();
            return;
        }
        if (digested && receiveCipher && header.length >= digestAheadFrom) {
            receiveDigestedAhead(sink, header.length, progress, useTimeout);
            sink.close();
            return;
        }
        const uint32_t packet = getMaxPacketSize();
        std::vector<char> buffer(packet);
        const uint32_t every = std::max<uint32_t>(1, 4096 / packet);
        uint32_t countdown = every;
        uint64_t received = 0;
        while (received < header.length) {
            Thread::checkInterrupted();
            // The last packet is cut to what is left, so no byte of the digest is taken as data:
            // 2500 bytes in 1024-byte packets arrive as 1024, 1024 and 452.
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(packet, header.length - received));
            receiveBytes(buffer.data(), n, useTimeout, true);
            try {
                // Data reaches the sink before the digest at the end is checked, so what it holds
                // counts only once receiveData has returned. Closing says nothing about success,
                // as the failure path closes the sink too.
                sink.write(buffer.data(), n);
            } catch (InvalidArgException&) {
                LOG_DEBUG(4, "Got wrong data for this type of SocketDataOut - treating as network failure");
                THROW_EXCEPTION(NetworkException(
                    "Got wrong data for this type of SocketDataOut - treating as network failure"));
            }
            received += n;
            if (progress && countdown-- < 2) {
                reportProgress(progress, received, header.length);
                countdown = every;
            }
        }
        if (digested)
            checkDigest();
        if (progress)
            reportProgress(progress, received, header.length);
        if (received != header.length)
            THROW_EXCEPTION(NetworkException("Didn't receieve the right amount"));
        sink.close();
    } catch (...) {
        closeQuietly(sink);
        LOG_DEBUG(3, "Caught exception while receiving data");
        disconnect(false);
        throw;
    }
}

// The packets and progress reports are those of the loop in sendData; only the digest of each
// packet's plain bytes is taken on the helper while the packet is encrypted into a buffer of its
// own and sent.
void Socket::sendDigestedAhead(SocketDataIn& value, ProgressCallback* progress, const char* header,
                               uint32_t headerSize, uint64_t length) {
    const uint32_t packet = getMaxPacketSize();
    DigestAheadPieces pieces(packet);
    // Ciphertext needs a buffer of its own: the plain bytes in pieces must stay as they are until
    // the helper has read them.
    std::vector<char> wire(packet);
    const uint32_t every = std::max<uint32_t>(1, 4096 / packet);
    uint32_t countdown = every;
    uint64_t sent = 0;
    // Declared after pieces, so that on an exception it is destroyed first and its thread is
    // joined before the memory it reads is freed.
    DigestAhead digest(*sendCipher);
    for (bool first = true;; first = false) {
        char* plain = pieces.room(digest, packet);
        uint32_t n = 0;
        if (first) {
            std::copy(header, header + headerSize, plain);
            n = headerSize + value.read(plain + headerSize, packet - headerSize);
        } else {
            n = value.read(plain, packet);
            if (n == 0)
                break;
        }
        Thread::checkInterrupted();
        pieces.filled(n);
        sendCipher->process(plain, wire.data(), n);
        // moveWhole and not sendBytes, which would encrypt and digest the packet again.
        moveWhole(wire.data(), n, true, false);
        sent += n;
        if (progress && countdown-- < 2) {
            reportProgress(progress, sent - headerSize, length);
            countdown = every;
        }
    }
    // This piece can be empty, when room() has just handed over a full one and the source had no
    // more; digesting 0 bytes changes nothing.
    pieces.handOver(digest);
    // digest() ends the HMAC, so it must wait until the last piece has gone into it and the helper
    // no longer uses the direction.
    digest.finish();
    std::string tail = sendCipher->digest();
    sendBytes(tail.data(), SessionDirection::DIGEST_SIZE, false);
    if (progress)
        reportProgress(progress, sent - headerSize, length);
    if (sent != length + headerSize)
        THROW_EXCEPTION(Exception("Data was corrupted: expected to send " + ui64tos(length + headerSize) +
                                  " bytes but actually sent " + ui64tos(sent)));
}

// The packets of receiveData's loop, decrypted on this thread and digested on the helper while
// the sink takes them and the next arrives; the digest is checked before the value is given.
void Socket::receiveDigestedAhead(SocketDataOut& sink, uint64_t length, ProgressCallback* progress,
                                  bool useTimeout) {
    const uint32_t packet = getMaxPacketSize();
    DigestAheadPieces pieces(packet);
    const uint32_t every = std::max<uint32_t>(1, 4096 / packet);
    uint32_t countdown = every;
    uint64_t received = 0;
    // readHeader has already digested the header bytes on this thread, so the helper starts with
    // the data. As in sendDigestedAhead, this object must be declared after pieces.
    DigestAhead digest(*receiveCipher);
    while (received < length) {
        Thread::checkInterrupted();
        char* plain = pieces.room(digest, packet);
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(packet, length - received));
        receiveBytes(plain, n, useTimeout, false);
        pieces.filled(n);
        try {
            sink.write(plain, n);
        } catch (InvalidArgException&) {
            LOG_DEBUG(4, "Got wrong data for this type of SocketDataOut - treating as network failure");
            THROW_EXCEPTION(NetworkException(
                "Got wrong data for this type of SocketDataOut - treating as network failure"));
        }
        received += n;
        if (progress && countdown-- < 2) {
            reportProgress(progress, received, length);
            countdown = every;
        }
    }
    pieces.handOver(digest);
    digest.finish();
    checkDigest();
    if (progress)
        reportProgress(progress, received, length);
}

Socket::Header Socket::readHeader(bool useTimeout) {
    // Loops because pings may stand in front of the value: a ping's continue starts over, the data
    // codes break out to the bottom and the other codes return as control types.
    for (;;) {
        Thread::checkInterrupted();
        char byte = 0;
        receiveBytes(&byte, 1, useTimeout, true);
        Header header;
        try {
            header.code = ValueCodec<ControlType>::fromBytes(std::string(1, byte));
        } catch (InvalidArgException& e) {
            const std::string text = "Couldn't parse CT from " + getRemoteID() + ":" + addressText(address);
            if (getOwnID() == SUPERNODE_UNIQUE_ID)
                LOG_DEBUG(3, text);
            else
                LOG_WARNING_EX(text, e);
            THROW_EXCEPTION(NetworkException(text));
        }
        switch (header.code) {
        case ControlType::OUT_OF_BAND_PING:
            LOG_DEBUG(5, "Spotted out of band ping - ignoring");
            // A ping is a whole value to the digest. The sender moved its counter on for it, so it
            // is checked here and the digest started anew for the next value, or the two counters
            // would part.
            if (digested) {
                checkDigest();
                receiveCipher->restart();
            }
            continue;
        case ControlType::DATA_1_BYTE:
            header.length = 1;
            break;
        case ControlType::DATA_2_BYTES:
            header.length = 2;
            break;
        case ControlType::DATA_4_BYTES:
            header.length = 4;
            break;
        case ControlType::DATA_8_BYTES:
            header.length = 8;
            break;
        case ControlType::DATA_32_BIT_LENGTH: {
            char field[4];
            receiveBytes(field, 4, useTimeout, true);
            header.length = ValueCodec<uint32_t>::fromBytes(std::string(field, 4));
            break;
        }
        case ControlType::DATA_64_BIT_LENGTH: {
            char field[8];
            receiveBytes(field, 8, useTimeout, true);
            header.length = ValueCodec<uint64_t>::fromBytes(std::string(field, 8));
            break;
        }
        default:
            return header;
        }
        header.control = false;
        return header;
    }
}

void Socket::checkDigest() {
    char received[SessionDirection::DIGEST_SIZE];
    // Decrypted like the rest, because the digest also uses up keystream, but not digested itself.
    // Callers come here when digested is true and the whole value has been read.
    receiveBytes(received, SessionDirection::DIGEST_SIZE, true, false);
    if (std::string(received, SessionDirection::DIGEST_SIZE) != receiveCipher->digest()) {
        LOG_WARNING("Integrity check failed in recData");
        THROW_EXCEPTION(NetworkException("Integrity check failed in recData"));
    }
}

void Socket::moveWhole(char* buffer, uint32_t length, bool sending, bool useTimeout) {
    uint32_t remaining = length;
    while (remaining > 0) {
        char* at = buffer + (length - remaining);
        uint32_t moved = sending ? send(at, remaining) : receive(at, remaining, useTimeout);
        // Also keeps remaining, which is unsigned, from wrapping round below 0. When 600 of 1000
        // bytes are moved, the loop goes on at offset 600 with 400 left.
        if (moved > remaining)
            THROW_EXCEPTION(Exception("Unexpected result from processing: processed more than expected to"));
        remaining -= moved;
        if (remaining > 0)
            LOG_DEBUG(5, "Didn't process whole packet - processing remaining now");
    }
}

void Socket::sendBytes(char* buffer, uint32_t length, bool hashed) {
    if (digested) {
        if (!sendCipher)
            THROW_EXCEPTION(Exception("Assertion failed."));
        // Digest first, then encrypt: the digest covers the plain bytes, and process() overwrites
        // the buffer, so the caller's plain text is gone afterwards. receiveBytes does the two in
        // the reverse order.
        if (hashed)
            sendCipher->update(buffer, length);
        sendCipher->process(buffer, length);
    }
    moveWhole(buffer, length, true, false);
}

void Socket::receiveBytes(char* buffer, uint32_t length, bool useTimeout, bool hashed) {
    moveWhole(buffer, length, false, useTimeout);
    if (digested) {
        if (!receiveCipher)
            THROW_EXCEPTION(Exception("Assertion failed."));
        receiveCipher->process(buffer, length);
        if (hashed)
            receiveCipher->update(buffer, length);
    }
}

void Socket::sendControlType(ControlType code, ProgressCallback* progress) {
    ControlTypeSocketDataIn value(code);
    sendData(value, progress);
}

ControlType Socket::receiveControlType() {
    ControlTypeSocketDataOut sink;
    receiveData(sink, 1, nullptr, true);
    return sink.getControlType();
}

// --- Chunk files ------------------------------------------------------------------------------

uint64_t Socket::sendChunk(const Chunk& chunk, ProgressCallback* progress) {
    if (!user)
        THROW_EXCEPTION(Exception("Assertion failed."));
    std::unique_ptr<InputStream> encoded = chunk.openEncodedStream(*user);
    return sendChunkStream(*encoded, progress);
}

uint64_t Socket::sendChunkStream(InputStream& encoded, ProgressCallback* progress) {
    // Read first, as sendData closes the stream. The figure leaves out header and digest.
    const uint64_t length = encoded.getLength();
    sendData(encoded, progress);
    return length;
}

void Socket::receiveChunk(const FilePath& path, const std::string& signerPublicKey, const Chunk& chunk,
                          ProgressCallback* progress) {
    if (!user)
        THROW_EXCEPTION(Exception("Assertion failed."));
    ChunkFileOutput output(std::make_unique<Cryptography::EmbeddedSignatureVerifierOutputStream>(
                               new FileOutputStream(path, false, true), signerPublicKey),
                           chunk, path);
    receiveData(*output.verifier, chunkValueMaximum(chunk), progress, true);
    // Reached when the whole value has arrived and its session digest, if any, has matched; a
    // failed transfer throws before it.
    output.verify();
}

uint64_t Socket::chunkValueMaximum(const Chunk& chunk) const {
    // An encoded size of 1000000 allows 1065536 bytes; one of 20950000 would allow 21015536 and is
    // held to 20971520. user is used unchecked, so callers test it first.
    return std::min<uint64_t>(chunk.getEncodedSize(*user) + CHUNK_VALUE_SLACK, MAX_CHUNK_VALUE_SIZE);
}

void Socket::receiveChunkInto(SocketDataOut& sink, const Chunk& chunk, ProgressCallback* progress) {
    if (!user)
        THROW_EXCEPTION(Exception("Assertion failed."));
    receiveData(sink, chunkValueMaximum(chunk), progress, true);
}

void Socket::receiveOwnChunk(const FilePath& path, const Chunk& chunk, ProgressCallback* progress) {
    // Tested here as well as in receiveChunk, because the argument below already uses user.
    if (!user)
        THROW_EXCEPTION(Exception("Assertion failed."));
    receiveChunk(path, user->getPublicKey(), chunk, progress);
}

} // namespace Velmora
