#pragma once
// ChunkFileOutput: a chunk file being received. The received bytes are written through the
// verifier into the file; once the last byte is in, verify checks the whole file.

#include "platform/FilePath.h"
#include "streams/Streams.h"
#include "streams/crypto/AES.h"
#include "streams/crypto/EncryptedFile.h"
#include "streams/crypto/SignedFile.h"
#include "watch/Chunk.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace Velmora {

// Passes a received chunk file's bytes on, unchanged, to the stream it was given (not owned: the
// verifier of a ChunkFileOutput) and keeps the leading ones, as many as the headers that the
// check reads: the signed envelope's, then the encrypted file's with its record and IV. The check
// then needs not open the file again to read them.
class ChunkFileHead : public OutputStream {
public:
    explicit ChunkFileHead(OutputStream& next) : next(next) {}

    using OutputStream::write;
    void write(const char* data, uint32_t length) override {
        next.write(data, length);
        while (length > 0 && kept.size() < wanted) {
            const size_t take = std::min<size_t>(length, wanted - kept.size());
            kept.append(data, take);
            data += take;
            length -= static_cast<uint32_t>(take);
            // Once the record's length is in, the whole headers' length is known. A length beyond
            // the limit keeps nothing more: the check refuses it from the bytes it has.
            if (!lengthKnown && kept.size() == LENGTH_KNOWN_AT) {
                lengthKnown = true;
                uint32_t record = 0;
                for (size_t i = 0; i < 4; ++i)
                    record |= static_cast<uint32_t>(static_cast<uint8_t>(kept[LENGTH_KNOWN_AT - 4 + i]))
                              << (8 * i);
                if (record <= Cryptography::MAX_USER_HEADER_SIZE)
                    wanted = LENGTH_KNOWN_AT + record + Cryptography::AES_IV_SIZE;
            }
        }
    }
    void close() override { next.close(); }

    const std::string& bytes() const { return kept; }

private:
    // The envelope's 11 bytes, then the encrypted file's magic, version and 32-bit record length.
    static constexpr size_t LENGTH_KNOWN_AT = Cryptography::signatureHeaderSize() + 3 + 4;

    OutputStream& next;
    std::string kept;
    size_t wanted = LENGTH_KNOWN_AT;
    bool lengthKnown = false;
};

struct ChunkFileOutput {
    ChunkFileOutput(std::unique_ptr<Cryptography::EmbeddedSignatureVerifierOutputStream> verifier,
                    Chunk chunk, FilePath file)
        : verifier(std::move(verifier)), chunk(std::move(chunk)), file(std::move(file)) {}

    // Chunk::verifyDownloadedFile on the three members.
    void verify() { Chunk::verifyDownloadedFile(chunk, *verifier, file); }
    // The same check with the headers from the bytes that head kept of this file (written through
    // head into the verifier).
    void verify(const ChunkFileHead& head) { Chunk::verifyDownloadedHead(chunk, *verifier, head.bytes()); }

    std::unique_ptr<Cryptography::EmbeddedSignatureVerifierOutputStream> verifier;
    Chunk chunk;
    FilePath file;
};

} // namespace Velmora
