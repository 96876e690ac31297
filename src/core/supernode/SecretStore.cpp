/*
 * Seals short secrets into a Base64 text and opens them again, with one key that is read or
 * created on first use and then kept in memory. Sealing and opening both fetch the key through
 * key(), which holds the object's lock while it loads the key file. The readable prefix of a text
 * decides whether it is treated as sealed; from then on only the authentication tag decides
 * whether it opens. The process-wide store is made on demand under a lock of its own.
 */
#include "supernode/SecretStore.h"

#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "streams/crypto/Base64.h"
#include "streams/crypto/RNGPool.h"

#include <cerrno>
#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora {

namespace {

constexpr const char* MARK = "CVSEC1";
// Counts the characters without the terminating zero.
constexpr size_t MARK_SIZE = 6;
// Base64 of the mark: six bytes give exactly eight characters, so the mark is a text prefix.
constexpr const char* MARK_BASE64 = "Q1ZTRUMx";
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;
constexpr size_t KEY_SIZE = 32;

std::string readKeyFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        THROW_EXCEPTION(FileException("Can't open the secret key file " + path, errno));
    // One byte more than a key is asked for, so a file that is too long reads as 33 bytes and is
    // refused just like a short one.
    std::string bytes(KEY_SIZE + 1, '\0');
    ssize_t got = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (got != static_cast<ssize_t>(KEY_SIZE))
        THROW_EXCEPTION(FileException("The secret key file " + path + " does not hold a key"));
    bytes.resize(KEY_SIZE);
    return bytes;
}

Mutex& storeLock() {
    static Mutex mutex;
    return mutex;
}
std::unique_ptr<SecretStore> store;

} // namespace

SecretStore::SecretStore(FilePath keyFile) : keyFile(std::move(keyFile)) {}

const std::string& SecretStore::key() {
    // keyBytes is filled once under this lock and not changed afterwards, so the returned
    // reference stays good after the lock is released, as long as the store lives.
    FunctionMutexLock guard(lock);
    if (!keyBytes.empty())
        return keyBytes;
    const std::string path = keyFile.toUTF8();
    // Missing ancestors (no $XDG_CONFIG_HOME yet) are made too, but the key's own folder is
    // always made private.
    Platform::createPrivateDirectory(keyFile.getParentFolder());
    // O_EXCL lets exactly one creator win when several processes start together; the others get
    // EEXIST and read the file that is there.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const bytes fresh = Cryptography::getRNGPool().generateRandomBytes(KEY_SIZE);
        // The fsync comes before the key is used, so that no value is sealed under a key the disk
        // may not hold after a crash.
        const bool written =
            ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
        ::close(fd);
        // A partly written file must go: a later start would find it with O_EXCL, read the wrong
        // size and refuse it.
        if (!written) {
            ::unlink(path.c_str());
            THROW_EXCEPTION(FileException("Can't write the secret key file " + path, errno));
        }
        // Set only after the write succeeded, so after a failure keyBytes is still empty and the
        // next call tries again.
        keyBytes = fresh;
    } else if (errno == EEXIST) {
        keyBytes = readKeyFile(path);
    } else {
        THROW_EXCEPTION(FileException("Can't create the secret key file " + path, errno));
    }
    return keyBytes;
}

bool SecretStore::isMarked(const std::string& text) {
    // A text shorter than the mark compares unequal instead of throwing, so it counts as unmarked.
    return text.compare(0, std::char_traits<char>::length(MARK_BASE64), MARK_BASE64) == 0;
}

std::string SecretStore::protect(const std::string& plain, const std::string& name) {
    const std::string& k = key();
    // Each call needs a fresh nonce, because GCM loses its protection when one repeats under the
    // same key. The same value sealed twice therefore gives two different texts.
    const bytes nonce = Cryptography::getRNGPool().generateRandomBytes(NONCE_SIZE);
    std::string out(MARK);
    out += nonce;
    std::string cipher(plain.size(), '\0');
    std::string tag(TAG_SIZE, '\0');
    CryptoPP::GCM<CryptoPP::AES>::Encryption encryption;
    encryption.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(k.data()), k.size(),
                            reinterpret_cast<const CryptoPP::byte*>(nonce.data()), nonce.size());
    // The name is authenticated but not stored, so unprotect must be given the same one. The
    // ciphertext is as long as the plain text: 16 bytes of secret make 6 + 12 + 16 + 16 = 50 bytes
    // before Base64.
    encryption.EncryptAndAuthenticate(
        reinterpret_cast<CryptoPP::byte*>(cipher.data()), reinterpret_cast<CryptoPP::byte*>(tag.data()),
        TAG_SIZE, reinterpret_cast<const CryptoPP::byte*>(nonce.data()), static_cast<int>(nonce.size()),
        reinterpret_cast<const CryptoPP::byte*>(name.data()), name.size(),
        reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
    out += cipher;
    out += tag;
    return Cryptography::base64Encode(out);
}

bool SecretStore::unprotect(const std::string& text, const std::string& name, std::string& plain) {
    if (!isMarked(text))
        return false;
    const bytes raw = Cryptography::base64Decode(text);
    // At least 6 + 12 + 16 = 34 bytes must be there, or the subtraction for cipherSize would wrap
    // below zero. Exactly 34 bytes is a sealed empty value.
    const bool framed =
        raw.size() >= MARK_SIZE + NONCE_SIZE + TAG_SIZE && raw.compare(0, MARK_SIZE, MARK) == 0;
    bool opened = false;
    std::string result;
    if (framed) {
        const std::string& k = key();
        const char* nonce = raw.data() + MARK_SIZE;
        const size_t cipherSize = raw.size() - MARK_SIZE - NONCE_SIZE - TAG_SIZE;
        const char* cipher = nonce + NONCE_SIZE;
        const char* tag = cipher + cipherSize;
        result.assign(cipherSize, '\0');
        CryptoPP::GCM<CryptoPP::AES>::Decryption decryption;
        decryption.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(k.data()), k.size(),
                                reinterpret_cast<const CryptoPP::byte*>(nonce), NONCE_SIZE);
        // The decryption writes into result whether or not the tag fits, so plain is assigned only
        // after opened is known to be true.
        opened = decryption.DecryptAndVerify(
            reinterpret_cast<CryptoPP::byte*>(result.data()), reinterpret_cast<const CryptoPP::byte*>(tag),
            TAG_SIZE, reinterpret_cast<const CryptoPP::byte*>(nonce), static_cast<int>(NONCE_SIZE),
            reinterpret_cast<const CryptoPP::byte*>(name.data()), name.size(),
            reinterpret_cast<const CryptoPP::byte*>(cipher), cipherSize);
    }
    if (!opened)
        THROW_EXCEPTION(Exception("Secret " + name + " cannot be opened with this user's key"));
    plain = result;
    return true;
}

FilePath defaultSecretKeyFile() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // Only an absolute path counts; an unset, empty or relative variable falls back to the home
    // folder.
    if (configHome && *configHome == '/') {
        base = configHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return FilePath(base + "/Corvane/secret.key");
}

SecretStore& getSecretStore() {
    FunctionMutexLock guard(storeLock());
    if (!store)
        store = std::make_unique<SecretStore>(defaultSecretKeyFile());
    return *store;
}

void setSecretKeyFile(const FilePath& keyFile) {
    FunctionMutexLock guard(storeLock());
    // The former store is destroyed here, so references obtained from getSecretStore before this
    // call must not be used any more.
    store = std::make_unique<SecretStore>(keyFile);
}

} // namespace Velmora
