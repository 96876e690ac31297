#pragma once
// The signed envelope around a chunk's encrypted file, and the streams that make and check it:
//
//   "CV" 0x00 | D (u64 LE) | data (D bytes) | RSA PKCS #1 v1.5 SHA-1 signature over the data
//
// The signature has no length field: it is everything after the data (256 bytes for the
// program's keys). Signing and verifying are single-pass: the digest follows the data as it
// streams through, and the data is never held whole. Signing streams share the decoded key of
// their key text (SigningKey), so building one decodes no key.

#include "platform/FilePath.h"
#include "streams/Bytes.h"
#include "streams/MemoryStreams.h"
#include "streams/Streams.h"
#include "streams/crypto/SigningKey.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace CryptoPP {
class PK_MessageAccumulator;
}

namespace Velmora {
namespace Cryptography {

inline constexpr uint8_t SIGNED_FILE_VERSION = 0x00;
// Whatever follows the data up to this size is taken as the signature.
inline constexpr uint32_t MAX_SIGNATURE_SIZE = 65536;

bytes makeSignatureHeader(uint64_t dataLength);
inline constexpr uint32_t signatureHeaderSize() {
    return 11;
}
// D from the first 11 bytes; InvalidFileFormatException "Header not large enough" or "Signature
// file header not valid".
uint64_t parseSignatureHeader(const std::string& header);
// Reads the 11 header bytes from a file at the start of an envelope and leaves it at the data.
uint64_t readSignatureHeader(FILE* file);

// The user header of the encrypted file inside a stored chunk file's envelope.
bytes readEncryptedFileUserHeader(const FilePath& path);

// The length of the envelope that EmbdeddedSignedInputStream makes of dataLength bytes with the
// key: header, data and signature, the signature as long as the key's modulus.
uint64_t signedEnvelopeLength(uint64_t dataLength, const std::string& privateKey);
uint64_t signedEnvelopeLength(uint64_t dataLength, const SigningKey& key);

// Passes the data of inner through and signs it on the way. The signature is made once, by
// getSignature, over every byte read until then.
class SignedInputStream : public InputStream {
public:
    // inner is owned; a private-key text that does not load raises the library's decoding error.
    SignedInputStream(InputStream* inner, const std::string& privateKey);
    ~SignedInputStream() override;
    SignedInputStream(const SignedInputStream&) = delete;
    SignedInputStream& operator=(const SignedInputStream&) = delete;

    uint64_t getLength() const override { return inner->getLength(); }
    uint32_t read(char* buffer, uint32_t maximum) override;
    void close() override { inner->close(); }

    uint32_t getSignatureLength() const;
    // Once only; a second call is an Exception "Assertion failed.".
    bytes getSignature();

private:
    // The signature is started at the first read, on the thread that reads: starting one costs
    // about as much as signing a small chunk's bytes.
    SigningKey::Signing& started();

    std::unique_ptr<InputStream> inner;
    std::shared_ptr<const SigningKey> key;
    std::unique_ptr<SigningKey::Signing> signing;
    uint32_t signatureLength = 0;
};

// The whole envelope as a stream: header, then the data, then the signature. Its length is exact
// before anything is read, and a single read never spans two parts.
class EmbdeddedSignedInputStream : public InputStream {
public:
    EmbdeddedSignedInputStream(InputStream* inner, const std::string& privateKey);
    ~EmbdeddedSignedInputStream() override;

    uint64_t getLength() const override { return totalLength; }
    uint32_t read(char* buffer, uint32_t maximum) override;
    void close() override { signedStream->close(); }

private:
    std::unique_ptr<SignedInputStream> signedStream;
    std::unique_ptr<MemoryInputStream> signatureStream;
    std::unique_ptr<MemoryInputStream> headerStream;
    uint64_t totalLength;
};

// Writes everything through to inner and checks, once at the end, a detached signature over it.
class VerifierOutputStream : public OutputStream {
public:
    // inner is owned. A key that does not load fails with Exception "Error occurred creating
    // verifier for stream: " + the library's message.
    VerifierOutputStream(OutputStream* inner, const std::string& publicKey);
    ~VerifierOutputStream() override;
    VerifierOutputStream(const VerifierOutputStream&) = delete;
    VerifierOutputStream& operator=(const VerifierOutputStream&) = delete;

    using OutputStream::write;
    void write(const char* data, uint32_t length) override;
    void close() override { inner->close(); }

    // Once only. A library error while checking counts as not valid (a warning is logged).
    bool verify(const std::string& signature);

private:
    struct Verifier;
    std::unique_ptr<OutputStream> inner;
    std::unique_ptr<Verifier> verifier;
    std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator;
};

// Receives a whole envelope: every byte goes to inner unchanged, while the header is parsed, the
// data is checked against the signature that follows it. Bad data never raises: a malformed or
// missing header and a bad signature all make verify answer false, each with its warning.
class EmbeddedSignatureVerifierOutputStream : public OutputStream {
public:
    EmbeddedSignatureVerifierOutputStream(OutputStream* inner, const std::string& publicKey);
    ~EmbeddedSignatureVerifierOutputStream() override;

    using OutputStream::write;
    void write(const char* data, uint32_t length) override;
    void close() override { inner->close(); }

    // Once only, after the last write.
    bool verify();

private:
    uint64_t dataLength = 0;
    bool headerParsed = false;
    uint64_t dataConsumed = 0;
    std::unique_ptr<OutputStream> inner;
    std::unique_ptr<VerifierOutputStream> verifierStream;
    // Header bytes while the header is incomplete, then the bytes after the data (the signature),
    // kept up to one byte more than a signature can be.
    std::string buffer;
    bool corrupted = false;
};

} // namespace Cryptography
} // namespace Velmora
