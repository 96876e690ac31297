#include "streams/crypto/DecryptFile.h"

#include "platform/SharedOpen.h"
#include "runtime/Exceptions.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "streams/FileStreams.h"
#include "streams/MemoryStreams.h"
#include "streams/ScopedFile.h"
#include "streams/crypto/EncryptedFile.h"
#include "streams/crypto/RNGPool.h"
#include "streams/crypto/SignedFile.h"

#include <algorithm>
#include <cerrno>
#include <cryptopp/aes.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/modes.h>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace Cryptography {

namespace {

using ReadUpTo = std::function<size_t(char*, size_t)>;

// AES-CBC decryption with PKCS #7 padding, in place in the reader's block: every whole block is
// decrypted where it was read, except the last one seen so far, which may be the padded end.
// Failures are the library's own, with the texts of its padding filter.
class CbcDecryption {
public:
    static constexpr size_t BLOCK = 16;
    // Room in front of each block read for the ciphertext held back from the one before.
    static constexpr size_t HEAD_ROOM = 2 * BLOCK;

    CbcDecryption(const std::string& key, const std::string& iv, OutputStream& out)
        : mode(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
               reinterpret_cast<const CryptoPP::byte*>(iv.data())),
          out(out) {}

    // buffer holds HEAD_ROOM free bytes, then length ciphertext bytes.
    void put(char* buffer, size_t length) {
        char* start = buffer + HEAD_ROOM - held;
        std::memcpy(start, tail, held);
        size_t total = held + length;
        size_t keep = std::min(total, BLOCK + total % BLOCK);
        size_t ready = total - keep;
        if (ready > 0) {
            auto* bytes = reinterpret_cast<CryptoPP::byte*>(start);
            mode.ProcessData(bytes, bytes, ready);
            writeOut(start, ready);
        }
        std::memcpy(tail, start + ready, keep);
        held = keep;
    }

    void finish() {
        if (held != BLOCK)
            throw CryptoPP::InvalidCiphertext(
                "StreamTransformationFilter: ciphertext length is not a multiple of block size");
        auto* bytes = reinterpret_cast<CryptoPP::byte*>(tail);
        mode.ProcessData(bytes, bytes, BLOCK);
        const unsigned pad = bytes[BLOCK - 1];
        if (pad < 1 || pad > BLOCK ||
            std::any_of(bytes + BLOCK - pad, bytes + BLOCK, [pad](CryptoPP::byte b) { return b != pad; }))
            throw CryptoPP::InvalidCiphertext(
                "StreamTransformationFilter: invalid PKCS #7 block padding found");
        writeOut(tail, BLOCK - pad);
        held = 0;
    }

private:
    void writeOut(const char* data, size_t length) {
        while (length > 0) {
            uint32_t piece = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
            out.write(data, piece);
            data += piece;
            length -= piece;
        }
    }

    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption mode;
    OutputStream& out;
    char tail[2 * BLOCK];
    size_t held = 0;
};

// The envelope's header and the verifier for its signature: checked before anything else is
// touched, and not translated.
struct Envelope {
    uint64_t dataLength = 0;
    std::unique_ptr<VerifierOutputStream> verifier; // null: no envelope
};

Envelope openEnvelope(const ReadUpTo& source, const std::string* publicKey) {
    Envelope envelope;
    if (publicKey) {
        char header[signatureHeaderSize()];
        if (source(header, sizeof header) < sizeof header)
            THROW_EXCEPTION(InvalidFileFormatException("Data not long enough for sig header"));
        envelope.dataLength = parseSignatureHeader(std::string(header, sizeof header));
        envelope.verifier = std::make_unique<VerifierOutputStream>(new NullOutputStream(), *publicKey);
    }
    return envelope;
}

// The decoding shared by files and streams. source fills up to n bytes, fewer only at its end.
void decode(const ReadUpTo& source, Envelope& envelope, const std::string& key, OutputStream& out,
            bytes* userHeader) {
    VerifierOutputStream* verifier = envelope.verifier.get();
    EncryptedFileHeader header = readEncryptedFileHeader(source);
    uint64_t remaining = 0;
    if (verifier) {
        if (envelope.dataLength < header.raw.size())
            THROW_EXCEPTION(
                InvalidFileFormatException("Signed data is shorter than the encrypted file header"));
        remaining = envelope.dataLength - header.raw.size();
        verifier->write(header.raw);
    }
    if (userHeader)
        *userHeader = header.userHeader;

    CbcDecryption plaintext(key, header.iv, out);
    std::vector<char> block(CbcDecryption::HEAD_ROOM + DECRYPT_BLOCK_SIZE);
    for (;;) {
        size_t want = verifier ? static_cast<size_t>(std::min<uint64_t>(DECRYPT_BLOCK_SIZE, remaining))
                               : DECRYPT_BLOCK_SIZE;
        if (want == 0)
            break;
        char* data = block.data() + CbcDecryption::HEAD_ROOM;
        size_t got = source(data, want);
        if (got == 0)
            break;
        if (verifier) {
            verifier->write(data, static_cast<uint32_t>(got));
            remaining -= got;
        }
        plaintext.put(block.data(), got);
        if (got < want)
            break;
    }
    plaintext.finish();

    if (verifier) {
        std::string signature(MAX_SIGNATURE_SIZE, '\0');
        signature.resize(source(signature.data(), signature.size()));
        if (!verifier->verify(signature))
            THROW_EXCEPTION(VerificationFailedException("Signature failed in decryptFileHelper"));
    }
}

// Runs a decoding step with the failures translated as callers of decryption expect them.
template <class Step> void translatingFailures(Step step) {
    try {
        step();
    } catch (CryptoPP::Exception& e) {
        THROW_EXCEPTION(
            IntegrityException(std::string("Cryptographic exception while decrypting file: ") + e.what()));
    } catch (Exception& e) {
        LOG_WARNING_EX("Couldn't decrypt file", e);
        throw;
    } catch (ThreadInterruptedException&) {
        throw;
    } catch (std::exception& e) {
        THROW_EXCEPTION(
            FileException(std::string("File exception while decrypting file: ") + e.what(), errno));
    }
}

size_t readFully(FILE* file, char* buffer, size_t n) {
    size_t got = std::fread(buffer, 1, n, file);
    if (got < n && std::ferror(file))
        THROW_EXCEPTION(FileException("Error reported in file", errno));
    return got;
}

size_t readFully(InputStream& in, char* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t piece = std::min<size_t>(n - got, UINT32_MAX);
        uint32_t r = in.read(buffer + got, static_cast<uint32_t>(piece));
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

void syncFolderOf(const FilePath& path) {
    FilePath folder = path.getParentFolder();
    int descriptor =
        ::open(folder.empty() ? "." : folder.toUTF8().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0 || fsync(descriptor) != 0)
        LOG_WARNING("Couldn't hard flush folder of " + path.toUTF8() + ": " + std::to_string(errno));
    if (descriptor >= 0)
        ::close(descriptor);
}

// The hidden temporary file beside the target that receives the plaintext; removed unless it
// was moved into place.
class TemporaryPlaintext {
public:
    TemporaryPlaintext(const FilePath& target, bool hardFlush) {
        FilePath folder = target.getParentFolder();
        for (int attempt = 0;; ++attempt) {
            FilePath candidate =
                folder / FilePath(".corvane-decrypt-" + getRNGPool().generateRandomString(10));
            try {
                stream = FileOutputStream::createNew(candidate, hardFlush);
                path = candidate;
                return;
            } catch (FileException& e) {
                if (e.getOSError() != EEXIST || attempt >= 10)
                    THROW_EXCEPTION(FileException("Can't open file " + target.toUTF8(), e.getOSError()));
            }
        }
    }
    ~TemporaryPlaintext() {
        stream.reset();
        if (!path.empty())
            ::unlink(path.toUTF8().c_str());
    }
    TemporaryPlaintext(const TemporaryPlaintext&) = delete;
    TemporaryPlaintext& operator=(const TemporaryPlaintext&) = delete;

    OutputStream& out() { return *stream; }
    void finishWriting() { stream->close(); }
    const FilePath& getPath() const { return path; }
    void moved() { path.clear(); }

private:
    std::unique_ptr<FileOutputStream> stream;
    FilePath path;
};

// Appends the verified plaintext to the held target; a failure cuts the target back to the
// length it had.
void appendTo(int target, const FilePath& targetPath, const FilePath& plaintext, bool flush) {
    struct stat info;
    if (fstat(target, &info) != 0)
        THROW_EXCEPTION(FileException("badbit set on ifstream for " + targetPath.toUTF8(), errno));
    const off_t originalSize = info.st_size;
    try {
        FileInputStream in(plaintext);
        std::vector<char> block(DECRYPT_BLOCK_SIZE);
        off_t at = originalSize;
        while (uint32_t n = in.read(block.data(), DECRYPT_BLOCK_SIZE)) {
            for (uint32_t done = 0; done < n;) {
                ssize_t wrote = pwrite(target, block.data() + done, n - done, at);
                if (wrote < 0 && errno == EINTR)
                    continue;
                if (wrote <= 0)
                    THROW_EXCEPTION(FileException("badbit set on ifstream for " + targetPath.toUTF8(),
                                                  wrote < 0 ? errno : EIO));
                done += static_cast<uint32_t>(wrote);
                at += wrote;
            }
        }
        if (flush && fsync(target) != 0)
            LOG_WARNING("Couldn't hard flush file: " + std::to_string(errno));
    } catch (...) {
        if (ftruncate(target, originalSize) != 0)
            LOG_WARNING("Couldn't restore the length of " + targetPath.toUTF8() + ": " +
                        std::to_string(errno));
        throw;
    }
}

} // namespace

void decryptStream(InputStream& source, const std::string& key, const std::string* publicKey,
                   OutputStream& out, bytes* userHeader) {
    ReadUpTo readSource = [&](char* buffer, size_t n) { return readFully(source, buffer, n); };
    Envelope envelope = openEnvelope(readSource, publicKey);
    translatingFailures([&] { decode(readSource, envelope, key, out, userHeader); });
}

void decryptFileHelper(const FilePath& source, const std::string& key, const std::string& publicKey,
                       const FilePath& target, bool append, bytes* userHeader, bool isSigned,
                       bool hardFlush) {
    LOG_DEBUG(6, "CRYPTOGRAPHY: Decrypting file: " + source.toUTF8() + " saving to: " + target.toUTF8());
    ScopedFile in(Platform::sharedOpen(source, "rb", Platform::ShareMode::DenyAll), false);
    if (!in.get())
        THROW_EXCEPTION(FileException("Couldn't open the encrypted file", errno));
    ReadUpTo readSource = [&](char* buffer, size_t n) { return readFully(in.get(), buffer, n); };
    Envelope envelope = openEnvelope(readSource, isSigned ? &publicKey : nullptr);

    const bool flush = hardFlush && ALLOW_HARD_FLUSHES;
    translatingFailures([&] {
        // When appending, the target is held from the start so that no other stream works on it.
        struct HeldTarget {
            int descriptor = -1;
            ~HeldTarget() {
                if (descriptor >= 0)
                    ::close(descriptor);
            }
        } held;
        if (append) {
            // A missing target is created only once there is verified plaintext for it.
            held.descriptor = Platform::sharedOpenDescriptor(target, O_WRONLY, Platform::ShareMode::DenyAll);
            if (held.descriptor < 0 && errno != ENOENT)
                THROW_EXCEPTION(FileException("Can't open file " + target.toUTF8(), errno));
        }

        // Only a file that is renamed into place needs to reach the disk before it is moved.
        TemporaryPlaintext plaintext(target, flush && held.descriptor < 0);
        decode(readSource, envelope, key, plaintext.out(), userHeader);
        plaintext.finishWriting();

        if (append && held.descriptor >= 0) {
            appendTo(held.descriptor, target, plaintext.getPath(), flush);
        } else {
            if (std::rename(plaintext.getPath().toUTF8().c_str(), target.toUTF8().c_str()) != 0)
                THROW_EXCEPTION(FileException("Can't open file " + target.toUTF8(), errno));
            plaintext.moved();
            if (flush)
                syncFolderOf(target);
        }
    });
}

void decryptFile(const FilePath& source, const std::string& key, const std::string& publicKey,
                 const FilePath& target, bool append, bytes* userHeader, bool hardFlush) {
    decryptFileHelper(source, key, publicKey, target, append, userHeader, true, hardFlush);
}

} // namespace Cryptography
} // namespace Velmora
