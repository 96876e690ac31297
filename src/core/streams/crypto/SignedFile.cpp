/*
 * Makes and parses the 11-byte envelope header, and signs or checks the data behind it while it
 * streams past. Making an envelope is driven by reads: header first, then data that feeds the
 * digest, then a signature made once the data has run out. Checking is driven by writes, which are
 * split into header, data and signature, with the answer given by verify after the last one. Bytes
 * reach the inner stream before that answer exists, so whatever it received counts as unverified
 * until verify returns true.
 */
#include "streams/crypto/SignedFile.h"

#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/SharedOpen.h"
#include "streams/ScopedFile.h"
#include "streams/crypto/EncryptedFile.h"
#include "streams/crypto/RNGPool.h"
#include "streams/crypto/RSAKeys.h"

#include <algorithm>
#include <cerrno>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

namespace Velmora {
namespace Cryptography {

namespace {

const CryptoPP::byte* asBytes(const char* data) {
    return reinterpret_cast<const CryptoPP::byte*>(data);
}

} // namespace

// ---- header

bytes makeSignatureHeader(uint64_t dataLength) {
    bytes header("CV", 2);
    header.push_back(static_cast<char>(SIGNED_FILE_VERSION));
    // Lowest byte first: a length of 300 (0x12C) is stored as 2C 01 and six zero bytes.
    for (int i = 0; i < 8; ++i)
        header.push_back(static_cast<char>(dataLength >> (8 * i)));
    return header;
}

uint64_t parseSignatureHeader(const std::string& header) {
    if (header.size() < signatureHeaderSize())
        THROW_EXCEPTION(InvalidFileFormatException("Header not large enough"));
    if (header[0] != 'C' || header[1] != 'V' || static_cast<uint8_t>(header[2]) != SIGNED_FILE_VERSION)
        THROW_EXCEPTION(InvalidFileFormatException("Signature file header not valid"));
    uint64_t length = 0;
    // The cast to uint8_t comes first because char may be signed: a byte of 0xFF would otherwise
    // widen to all ones and overwrite the higher bytes of the length. Bytes after the eleventh are
    // ignored.
    for (int i = 0; i < 8; ++i)
        length |= static_cast<uint64_t>(static_cast<uint8_t>(header[3 + i])) << (8 * i);
    return length;
}

uint64_t readSignatureHeader(FILE* file) {
    char header[signatureHeaderSize()];
    size_t got = std::fread(header, 1, sizeof header, file);
    // A short read is either an I/O error or a file that is too small; ferror tells the two apart.
    if (got < sizeof header) {
        if (std::ferror(file))
            THROW_EXCEPTION(FileException("Error reported in file", errno));
        THROW_EXCEPTION(InvalidFileFormatException("Data not long enough for sig header"));
    }
    return parseSignatureHeader(std::string(header, sizeof header));
}

bytes readEncryptedFileUserHeader(const FilePath& path) {
    ScopedFile file(Platform::sharedOpen(path, "rb", Platform::ShareMode::DenyAll), false);
    if (!file.get())
        THROW_EXCEPTION(FileException("Couldn't open file " + path.toUTF8(), errno));
    // The length is not needed here: the call checks the header and moves the file on to the data,
    // where the encrypted file's own header begins.
    readSignatureHeader(file.get());
    return readEncryptedFileHeader(file.get()).userHeader;
}

// ---- SignedInputStream

uint64_t signedEnvelopeLength(uint64_t dataLength, const std::string& privateKey) {
    // The shared pointer lives until the end of this statement, so the key stays valid during the
    // call even if the cache drops it.
    return signedEnvelopeLength(dataLength, *SigningKey::forText(privateKey));
}

uint64_t signedEnvelopeLength(uint64_t dataLength, const SigningKey& key) {
    // For example, 1000 bytes under a 2048-bit key make 11 + 1000 + 256 = 1267.
    return signatureHeaderSize() + dataLength + key.signatureLength();
}

SignedInputStream::SignedInputStream(InputStream* innerStream, const std::string& privateKey)
    : inner(innerStream), key(SigningKey::forText(privateKey)) {
    signatureLength = static_cast<uint32_t>(key->signatureLength());
}

SignedInputStream::~SignedInputStream() = default;

SigningKey::Signing& SignedInputStream::started() {
    // getSignature comes through here too, so a stream that was never read still gives a
    // signature, over no data.
    if (!signing)
        signing = std::make_unique<SigningKey::Signing>(key);
    return *signing;
}

uint32_t SignedInputStream::read(char* buffer, uint32_t maximum) {
    SigningKey::Signing& signature = started();
    uint32_t n = inner->read(buffer, maximum);
    // Only the n bytes really delivered are signed, not the maximum asked for.
    signature.update(buffer, n);
    return n;
}

uint32_t SignedInputStream::getSignatureLength() const {
    return signatureLength;
}

bytes SignedInputStream::getSignature() {
    return started().finish();
}

// ---- EmbdeddedSignedInputStream

EmbdeddedSignedInputStream::EmbdeddedSignedInputStream(InputStream* inner, const std::string& privateKey) {
    std::unique_ptr<InputStream> owned(inner);
    signedStream = std::make_unique<SignedInputStream>(owned.release(), privateKey);
    // The header is fixed before any data is read, so the inner stream must deliver exactly the
    // length it reports; otherwise the signature would not start where the header says.
    headerStream = std::make_unique<MemoryInputStream>(makeSignatureHeader(signedStream->getLength()));
    totalLength = headerStream->getLength() + signedStream->getLength() + signedStream->getSignatureLength();
}

EmbdeddedSignedInputStream::~EmbdeddedSignedInputStream() = default;

// With a 2048-bit key and an inner stream that hands over its 1000 bytes at once, reads of 4096
// return 11, 1000, 256 and then 0.
uint32_t EmbdeddedSignedInputStream::read(char* buffer, uint32_t maximum) {
    if (headerStream) {
        if (uint32_t n = headerStream->read(buffer, maximum))
            return n;
        // A read of zero bytes also returns 0 without the part being finished. Without this check,
        // and its twin below, such a read would drop the header early or sign before all data had
        // passed.
        if (maximum == 0)
            return 0;
        headerStream.reset();
    }
    if (!signatureStream) {
        if (uint32_t n = signedStream->read(buffer, maximum))
            return n;
        if (maximum == 0)
            return 0;
        // Runs once, since getSignature throws on a second call; from here on the existing
        // signatureStream keeps reads away from the data.
        signatureStream = std::make_unique<MemoryInputStream>(signedStream->getSignature());
    }
    return signatureStream->read(buffer, maximum);
}

// ---- VerifierOutputStream

struct VerifierOutputStream::Verifier {
    explicit Verifier(const CryptoPP::RSA::PublicKey& key) : scheme(key) {}
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier scheme;
};

VerifierOutputStream::VerifierOutputStream(OutputStream* innerStream, const std::string& publicKey)
    : inner(innerStream) {
    try {
        verifier = std::make_unique<Verifier>(loadPublicKey(publicKey));
        accumulator.reset(verifier->scheme.NewVerificationAccumulator());
    } catch (CryptoPP::Exception& e) {
        THROW_EXCEPTION(Exception(std::string("Error occurred creating verifier for stream: ") + e.what()));
    }
}

// Defined here, where Verifier and the accumulator are complete types, as their unique_ptrs need
// in order to delete them.
VerifierOutputStream::~VerifierOutputStream() = default;

void VerifierOutputStream::write(const char* data, uint32_t length) {
    inner->write(data, length);
    // verify takes the accumulator away, so later writes still reach the inner stream but are no
    // longer hashed.
    if (accumulator)
        accumulator->Update(asBytes(data), length);
}

bool VerifierOutputStream::verify(const std::string& signature) {
    if (!accumulator)
        THROW_EXCEPTION(Exception("Assertion failed."));
    // Moving it out is what makes verify work once only, and frees it on the early return as well.
    std::unique_ptr<CryptoPP::PK_MessageAccumulator> consumed(std::move(accumulator));
    // A PKCS #1 signature is exactly as long as the modulus; any other length is not one, even
    // when its value as a number would match.
    if (signature.size() != verifier->scheme.SignatureLength())
        return false;
    try {
        // The signature has to be put into the accumulator before Verify, which takes ownership of
        // the pointer and deletes it, hence the release.
        verifier->scheme.InputSignature(*consumed, asBytes(signature.data()), signature.size());
        return verifier->scheme.Verify(consumed.release());
    } catch (CryptoPP::Exception& e) {
        LOG_WARNING(std::string("Caught unexpected crypto error when verifying: will count as not valid: ") +
                    e.what());
        return false;
    }
}

// ---- EmbeddedSignatureVerifierOutputStream

EmbeddedSignatureVerifierOutputStream::EmbeddedSignatureVerifierOutputStream(OutputStream* innerStream,
                                                                             const std::string& publicKey)
    : inner(innerStream) {
    // The verifier gets only the data part, to hash it; its output is discarded because write
    // already passes the whole envelope to inner.
    verifierStream = std::make_unique<VerifierOutputStream>(new NullOutputStream(), publicKey);
}

EmbeddedSignatureVerifierOutputStream::~EmbeddedSignatureVerifierOutputStream() = default;

void EmbeddedSignatureVerifierOutputStream::write(const char* data, uint32_t length) {
    inner->write(data, length);
    if (corrupted)
        return;
    if (!headerParsed) {
        // The header may arrive in pieces: after a first write of 4 bytes, 7 are still needed, so
        // a next write of 20 completes it and leaves 13 for the data.
        uint32_t needed = signatureHeaderSize() - static_cast<uint32_t>(buffer.size());
        uint32_t take = std::min(needed, length);
        buffer.append(data, take);
        data += take;
        length -= take;
        if (buffer.size() < signatureHeaderSize())
            return;
        try {
            dataLength = parseSignatureHeader(buffer);
        } catch (IntegrityException& e) {
            LOG_WARNING_EX("File format was bad", e);
            corrupted = true;
            return;
        }
        // The buffer is used again for the signature, so the header bytes must go first.
        buffer.clear();
        headerParsed = true;
    }
    uint64_t dataLeft = dataLength - dataConsumed;
    // Compared in 64 bits because the data left can exceed 32 bits; the result is at most length,
    // so the narrowing loses nothing. It also keeps dataConsumed from passing dataLength.
    uint32_t toVerifier = static_cast<uint32_t>(std::min<uint64_t>(dataLeft, length));
    if (toVerifier > 0) {
        verifierStream->write(data, toVerifier);
        dataConsumed += toVerifier;
        data += toVerifier;
        length -= toVerifier;
    }
    // What follows the data is the signature; keeping one byte beyond the largest signature is
    // enough to know that too much arrived.
    size_t room = MAX_SIGNATURE_SIZE + 1 - std::min<size_t>(buffer.size(), MAX_SIGNATURE_SIZE + 1);
    // With 65530 bytes held the room is 7, so a write of 100 adds 7 and the buffer stays at 65537
    // from then on.
    buffer.append(data, std::min<size_t>(room, length));
}

bool EmbeddedSignatureVerifierOutputStream::verify() {
    if (corrupted) {
        LOG_WARNING("Data corrupted: the file format was bad");
        return false;
    }
    if (!headerParsed) {
        LOG_WARNING("Data corrupted: never receieved the full signature header");
        return false;
    }
    // If less data came than the header announced, the buffer is still empty here, and the
    // verifier's length check answers false.
    return verifierStream->verify(buffer.substr(0, MAX_SIGNATURE_SIZE));
}

} // namespace Cryptography
} // namespace Velmora
