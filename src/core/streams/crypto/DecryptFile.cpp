#include "streams/crypto/DecryptFile.h"

#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/SharedOpen.h"
#include "streams/MemoryStreams.h"
#include "streams/ScopedFile.h"
#include "streams/TempFiles.h"
#include "streams/crypto/EncryptedFile.h"
#include "streams/crypto/SignedFile.h"

#include <algorithm>
#include <cerrno>
#include <cryptopp/aes.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

uint64_t sourceLength(FILE* file, const FilePath& path) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0)
        THROW_EXCEPTION(FileException("Couldn't get file size of " + path.toUTF8(), errno));
    return static_cast<uint64_t>(info.st_size);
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

void writeAllAt(int descriptor, const char* data, size_t length, off_t at, const FilePath& target) {
    for (size_t done = 0; done < length;) {
        ssize_t wrote = pwrite(descriptor, data + done, length - done, at + static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            THROW_EXCEPTION(
                FileException("badbit set on ifstream for " + target.toUTF8(), wrote < 0 ? errno : EIO));
        done += static_cast<size_t>(wrote);
    }
}

// The plaintext while it is not yet verified, never beside the user's file, so that no
// unverified plaintext reaches the target. A chunk's plaintext (at most one chunk) is held in
// memory: making and dropping a file for each chunk of a restore costs the file system more than
// decrypting it. A larger one goes to a file without a name in the program's temporary folder
// (or, where the file system offers no such files, one removed as soon as it is made), so that no
// plaintext is ever left behind, even by a process that dies. Only its owner may read it.
class TemporaryPlaintext : public OutputStream {
public:
    static constexpr uint64_t IN_MEMORY_LIMIT = 4 * 1024 * 1024;

    // bound: the most bytes the plaintext can have (the length of the file it is decrypted from).
    explicit TemporaryPlaintext(uint64_t bound) {
        if (bound <= IN_MEMORY_LIMIT) {
            memory.New(static_cast<size_t>(bound));
            return;
        }
        FilePath folder =
            TEMP_DIR.empty() ? FilePath(std::filesystem::temp_directory_path().string()) : TEMP_DIR;
        descriptor = ::open(folder.toUTF8().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (descriptor < 0 && errno == ENOENT) {
            Platform::createDirectoryRecursive(folder);
            descriptor = ::open(folder.toUTF8().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        }
        for (int attempt = 0; descriptor < 0 && attempt < 100; ++attempt) {
            FilePath path = getTempFilePath();
            descriptor = ::open(path.toUTF8().c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
            if (descriptor >= 0)
                ::unlink(path.toUTF8().c_str());
            else if (errno != EEXIST)
                break;
        }
        if (descriptor < 0)
            THROW_EXCEPTION(FileException("Couldn't create a temporary file in " + folder.toUTF8(), errno));
    }
    ~TemporaryPlaintext() override {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    TemporaryPlaintext(const TemporaryPlaintext&) = delete;
    TemporaryPlaintext& operator=(const TemporaryPlaintext&) = delete;

    using OutputStream::write;
    void write(const char* data, uint32_t length) override {
        if (length == 0)
            return;
        if (descriptor < 0) {
            // The bound is the source's length, which no plaintext exceeds; a source that grew
            // while it was read is refused rather than overrun.
            if (length > memory.size() - size)
                THROW_EXCEPTION(FileException("The encrypted file changed while it was read", EIO));
            std::memcpy(memory.data() + size, data, length);
        } else {
            writeAllAt(descriptor, data, length, static_cast<off_t>(size), TEMP_DIR);
        }
        size += length;
    }
    void close() override {}

    uint64_t length() const { return size; }

    // Copies the whole plaintext into the target from offset at.
    void copyInto(int target, off_t at, const FilePath& targetPath) const {
        if (descriptor < 0) {
            writeAllAt(target, reinterpret_cast<const char*>(memory.data()), static_cast<size_t>(size), at,
                       targetPath);
            return;
        }
        std::vector<char> block(DECRYPT_BLOCK_SIZE);
        for (uint64_t done = 0; done < size;) {
            ssize_t got = pread(descriptor, block.data(), block.size(), static_cast<off_t>(done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                THROW_EXCEPTION(FileException("Error reported in file", got < 0 ? errno : EIO));
            writeAllAt(target, block.data(), static_cast<size_t>(got), at + static_cast<off_t>(done),
                       targetPath);
            done += static_cast<uint64_t>(got);
        }
    }

private:
    int descriptor = -1;   // the file, when the plaintext is not held in memory
    CryptoPP::SecByteBlock memory; // wiped when freed
    uint64_t size = 0;
};

// The target, held against every other Corvane stream for the whole decryption, as the share mode
// that denies readers and writers holds it. It is opened as it is (a symbolic link is followed),
// never replaced, so its mode, owner, inode and hard links stay; it is created when missing.
class HeldTarget {
public:
    HeldTarget(const FilePath& path) : path(path) {
        const std::string native = path.toUTF8();
        for (int attempt = 0;; ++attempt) {
            descriptor = Platform::sharedOpenDescriptor(path, O_WRONLY, Platform::ShareMode::DenyAll);
            created = false;
            if (descriptor < 0 && errno == ENOENT) {
                descriptor = Platform::sharedOpenDescriptor(path, O_WRONLY | O_CREAT | O_EXCL,
                                                            Platform::ShareMode::DenyAll);
                created = descriptor >= 0;
                if (descriptor < 0 && errno == EEXIST && attempt < 10)
                    continue;
            }
            if (descriptor < 0)
                THROW_EXCEPTION(FileException("Can't open file " + native, errno));
            // A holder that gave up on a file it had made may have removed it between our open and
            // our lock: only a file the path still names is the target.
            struct stat held, named;
            if (fstat(descriptor, &held) == 0 && stat(native.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                return;
            Platform::sharedCloseDescriptor(descriptor);
            descriptor = -1;
            if (attempt >= 10)
                THROW_EXCEPTION(FileException("Can't open file " + native, EBUSY));
        }
    }
    ~HeldTarget() {
        // A target this call made and never filled is taken away again, so that a failure leaves
        // the target as it was: missing.
        if (created && !filled) {
            struct stat held, named;
            const std::string native = path.toUTF8();
            if (fstat(descriptor, &held) == 0 && lstat(native.c_str(), &named) == 0 &&
                S_ISREG(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                ::unlink(native.c_str());
        }
        Platform::sharedCloseDescriptor(descriptor);
    }
    HeldTarget(const HeldTarget&) = delete;
    HeldTarget& operator=(const HeldTarget&) = delete;

    // Puts the verified plaintext in: after the existing bytes when appending, else in place of
    // them. A replacement reserves its room first, so that a disk without it fails before a byte
    // changes; a failing append is cut back to the length the target had, which needs no
    // reservation. None is made for an append: blocks reserved ahead are real blocks at once, and
    // freeing them when a file that lived a moment (a version joined for its restore) is deleted
    // costs several times what writing it did.
    void fill(const TemporaryPlaintext& plaintext, bool append, bool flush) {
        filled = true;
        struct stat info;
        if (fstat(descriptor, &info) != 0)
            THROW_EXCEPTION(FileException("badbit set on ifstream for " + path.toUTF8(), errno));
        const off_t start = append ? info.st_size : 0;
        if (!append)
            reserve(start, plaintext.length(), info.st_size);
        try {
            plaintext.copyInto(descriptor, start, path);
            // Written over the old bytes: a longer old content loses its tail only now.
            if (!append && ftruncate(descriptor, static_cast<off_t>(plaintext.length())) != 0)
                THROW_EXCEPTION(FileException("badbit set on ifstream for " + path.toUTF8(), errno));
        } catch (...) {
            if (append && ftruncate(descriptor, start) != 0)
                LOG_WARNING("Couldn't restore the length of " + path.toUTF8() + ": " + std::to_string(errno));
            throw;
        }
        if (flush) {
            if (fsync(descriptor) != 0)
                LOG_WARNING("Couldn't hard flush file: " + std::to_string(errno));
            if (created)
                syncFolderOf(path);
        }
    }

private:
    // Allocates the blocks of the bytes to be written. A refusal (a full disk) leaves the target's
    // bytes and length as they were; a file system that cannot reserve is written as it is.
    void reserve(off_t start, uint64_t length, off_t originalLength) {
        if (length == 0 || fallocate(descriptor, 0, start, static_cast<off_t>(length)) == 0)
            return;
        const int error = errno;
        if (error == EOPNOTSUPP || error == ENOSYS)
            return;
        struct stat info;
        if (fstat(descriptor, &info) == 0 && info.st_size != originalLength &&
            ftruncate(descriptor, originalLength) != 0)
            LOG_WARNING("Couldn't restore the length of " + path.toUTF8() + ": " + std::to_string(errno));
        THROW_EXCEPTION(FileException("badbit set on ifstream for " + path.toUTF8(), error));
    }

    FilePath path;
    int descriptor = -1;
    bool created = false;
    bool filled = false;
};

} // namespace

void decryptStream(InputStream& source, const std::string& key, const std::string* publicKey,
                   OutputStream& out, bytes* userHeader) {
    ReadUpTo readSource = [&](char* buffer, size_t n) { return readFully(source, buffer, n); };
    Envelope envelope = openEnvelope(readSource, publicKey);
    translatingFailures([&] { decode(readSource, envelope, key, out, userHeader); });
}

namespace {

// A source of length bound (or its reader) decrypted into the target, which never holds
// unverified plaintext.
void decryptInto(const ReadUpTo& readSource, const std::function<uint64_t()>& bound, const std::string& key,
                 const std::string* publicKey, const FilePath& target, bool append, bytes* userHeader,
                 bool hardFlush) {
    Envelope envelope = openEnvelope(readSource, publicKey);
    const bool flush = hardFlush && ALLOW_HARD_FLUSHES;
    translatingFailures([&] {
        HeldTarget held(target);
        // Decrypted aside and verified first: the target never holds unverified plaintext.
        TemporaryPlaintext plaintext(bound());
        decode(readSource, envelope, key, plaintext, userHeader);
        held.fill(plaintext, append, flush);
    });
}

} // namespace

void decryptFileHelper(const FilePath& source, const std::string& key, const std::string& publicKey,
                       const FilePath& target, bool append, bytes* userHeader, bool isSigned,
                       bool hardFlush) {
    LOG_DEBUG(6, "CRYPTOGRAPHY: Decrypting file: " + source.toUTF8() + " saving to: " + target.toUTF8());
    ScopedFile in(Platform::sharedOpen(source, "rb", Platform::ShareMode::DenyAll), false);
    if (!in.get())
        THROW_EXCEPTION(FileException("Couldn't open the encrypted file", errno));
    ReadUpTo readSource = [&](char* buffer, size_t n) { return readFully(in.get(), buffer, n); };
    decryptInto(
        readSource, [&] { return sourceLength(in.get(), source); }, key, isSigned ? &publicKey : nullptr,
        target, append, userHeader, hardFlush);
}

void decryptBytes(const std::string& source, const std::string& key, const std::string& publicKey,
                  const FilePath& target, bool append, bytes* userHeader, bool hardFlush) {
    size_t offset = 0;
    ReadUpTo readSource = [&](char* buffer, size_t n) {
        const size_t piece = std::min(n, source.size() - offset);
        std::memcpy(buffer, source.data() + offset, piece);
        offset += piece;
        return piece;
    };
    decryptInto(
        readSource, [&] { return static_cast<uint64_t>(source.size()); }, key, &publicKey, target, append,
        userHeader, hardFlush);
}

void decryptFile(const FilePath& source, const std::string& key, const std::string& publicKey,
                 const FilePath& target, bool append, bytes* userHeader, bool hardFlush) {
    decryptFileHelper(source, key, publicKey, target, append, userHeader, true, hardFlush);
}

} // namespace Cryptography
} // namespace Velmora
