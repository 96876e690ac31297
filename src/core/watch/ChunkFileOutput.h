#pragma once
// ChunkFileOutput: a chunk file being received. The received bytes are written through the
// verifier into the file; once the last byte is in, verify checks the whole file.

#include "platform/FilePath.h"
#include "streams/crypto/SignedFile.h"
#include "watch/Chunk.h"

#include <memory>
#include <utility>

namespace Velmora {

struct ChunkFileOutput {
    ChunkFileOutput(std::unique_ptr<Cryptography::EmbeddedSignatureVerifierOutputStream> verifier,
                    Chunk chunk, FilePath file)
        : verifier(std::move(verifier)), chunk(std::move(chunk)), file(std::move(file)) {}

    // Chunk::verifyDownloadedFile on the three members.
    void verify() { Chunk::verifyDownloadedFile(chunk, *verifier, file); }

    std::unique_ptr<Cryptography::EmbeddedSignatureVerifierOutputStream> verifier;
    Chunk chunk;
    FilePath file;
};

} // namespace Velmora
