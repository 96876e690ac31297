// Feeds arbitrary bytes, as a peer or a damaged disk could deliver them, to the readers of the
// signed envelope and the encrypted file format. Every refusal must be an exception of the
// program's own family; the envelope verifier must never throw, must pass every byte on, and must
// reach the same verdict however the bytes are cut into writes.

#include "platform/Exceptions.h"
#include "streams/MemoryStreams.h"
#include "streams/crypto/DecryptFile.h"
#include "streams/crypto/EncryptedFile.h"
#include "streams/crypto/SignedFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Velmora;
using namespace Velmora::Cryptography;

namespace {

// The public half of the test fixture "owner" (tests/data/crypto/owner_public.txt).
const std::string OWNER_PUBLIC_KEY =
    "MIIBIDANBgkqhkiG9w0BAQEFAAOCAQ0AMIIBCAKCAQEAwetj+uMM4MZnvRpwim8Y7OODbTh+"
    "mJkGYgwkebswphqM1HUAoZwvSDtaDQ0A2DYyGzunyR+ca9Vc7hMW/jX1Ctd51uCIurDeWJH1IyLIKlbLIe/Cpb/"
    "kP1GlvtIW3K3A3q6Ifw1rSX4UVhXaFzVV67HJ0p6+4qWV79fbqgFzn9nBC0MH8njP4073TNN5asT5KfBVHsQVJ8L4Ued+"
    "wixfVxgFhXPh8uEMx/BJuLEz9U2L9FaX490kXPLLD8ffhQ8tzETPhoY5xiSfVDEQpNDqDwN4UaQM/"
    "osvo79Qsa+uX9TNEIWvgVQxzhuf1zi8mMuCXoRAQdyI/hTPqv3ZIc577QIBEQ==";
const std::string FILE_KEY(32, '\x5a');

bool verifyInPieces(const std::string& envelope, size_t piece) {
    std::string received;
    EmbeddedSignatureVerifierOutputStream out(new MemoryOutputStream(&received), OWNER_PUBLIC_KEY);
    for (size_t at = 0; at < envelope.size(); at += piece)
        out.write(envelope.data() + at, static_cast<uint32_t>(std::min(piece, envelope.size() - at)));
    bool verdict = out.verify();
    if (received != envelope)
        std::abort();
    return verdict;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (verifyInPieces(input, piece) != verifyInPieces(input, input.size() + 1))
        std::abort();

    size_t at = 0;
    try {
        EncryptedFileHeader header = readEncryptedFileHeader([&](char* buffer, size_t n) {
            size_t got = std::min(n, input.size() - at);
            std::copy_n(input.data() + at, got, buffer);
            at += got;
            return got;
        });
        if (header.raw != input.substr(0, header.raw.size()) ||
            header.userHeader.size() > MAX_USER_HEADER_SIZE)
            std::abort();
    } catch (InvalidFileFormatException&) {
    }

    for (const std::string* publicKey : {&OWNER_PUBLIC_KEY, static_cast<const std::string*>(nullptr)}) {
        MemoryInputStream source(input);
        std::string plain;
        MemoryOutputStream out(&plain);
        try {
            decryptStream(source, FILE_KEY, publicKey, out, nullptr);
        } catch (Exception&) {
        }
    }
    return 0;
}
