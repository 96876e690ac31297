/*
 * Checks the decryption of signed, encrypted chunks into files, from memory and between streams. A
 * chunk is built by passing plaintext through an encrypting stream and then a signing stream;
 * decryption must undo both and put the result at the target, replacing or appending. Much of the
 * code concerns failure: damaged chunks, wrong keys, full disks and targets held by others must
 * leave the target's old bytes alone and no stray files behind. Some tests change the global
 * TEMP_DIR and put it back, and others use child processes or threads to bring about races.
 */
#include "streams/crypto/DecryptFile.h"

#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "streams/CryptoTestSupport.h"
#include "streams/FileStreams.h"
#include "streams/MemoryStreams.h"
#include "streams/crypto/AES.h"
#include "streams/crypto/EncryptedFile.h"
#include "streams/crypto/SignedFile.h"
#include "support/ChildProcess.h"
#include "support/ExpectException.h"
#include "support/TempDir.h"

#include <atomic>
#include <cryptopp/cryptlib.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Velmora {
namespace {

using namespace Cryptography;
using Testing::messageOfThrown;
using Testing::TempDir;

// Both keys have a valid AES-256 length, so decrypting with the wrong one fails on the content and
// not on the key size.
const std::string FILE_KEY = Testing::patternBytes(32, 21);
const std::string OTHER_FILE_KEY = Testing::patternBytes(32, 22);

// Reads until a call returns 0, which happens at the end of the data or once the buffer is full
// and 0 bytes are asked for. Requests are capped at 1 MiB, and the final resize drops whatever
// getLength announced beyond the bytes delivered.
std::string readAll(InputStream& in) {
    std::string out(in.getLength(), '\0');
    size_t at = 0;
    while (uint32_t n =
               in.read(out.data() + at, static_cast<uint32_t>(std::min<size_t>(out.size() - at, 1 << 20))))
        at += n;
    out.resize(at);
    return out;
}

std::string chunkOf(const std::string& plain, const std::string& userHeader,
                    const std::string& privateKey = Testing::ownerPrivate()) {
    // The inner stream puts the encrypted file header and IV before the ciphertext; the outer one
    // adds the signature envelope around all of that. The signature therefore covers the user
    // header as well as the encrypted data.
    EmbdeddedSignedInputStream in(
        new EncryptedInputStream(new MemoryInputStream(plain), FILE_KEY, userHeader), privateKey);
    return readAll(in);
}

FilePath pathOf(const std::filesystem::path& p) {
    return FilePath(p.string());
}

// Under a wrong key, the last block ends in valid padding about once in 256 IVs, and then the
// garbage decrypts "successfully" (the signature covers the ciphertext, not the key). Tests that
// expect the padding error take a chunk whose IV does not give that.
std::string chunkThatTheWrongKeyCannotOpen(const std::string& plain) {
    // Each pass encrypts with a fresh IV, so a chunk that happens to open under the wrong key is
    // dropped and the next attempt almost surely ends the loop.
    for (;;) {
        std::string chunk = chunkOf(plain, "record");
        const uint64_t d = parseSignatureHeader(chunk);
        // The signature header takes 11 bytes and states the length d of the signed data; what
        // follows those d bytes is the signature.
        const std::string encrypted = chunk.substr(11, d);
        try {
            // Skips the 7 fixed bytes of the encrypted file header and the 6 of the user header
            // "record", leaving the IV and ciphertext that decryptAES expects. Another user header
            // length would need another offset here.
            decryptAES(encrypted.substr(7 + 6), OTHER_FILE_KEY);
        } catch (CryptoPP::Exception&) {
            return chunk;
        }
    }
}

// Nothing but the expected files: no temporary plaintext is left behind.
std::vector<std::string> namesIn(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DecryptFileTest, RestoresThePlaintextOfChunksOfTheExampleSizes) {
    TempDir dir;
    // 0, 15 and 16 bytes lie around the edge of a cipher block, where padding changes the block
    // count. 131072 and 2097152 are exact multiples of a block, so their padding is a whole block
    // of its own.
    for (size_t size : {size_t(0), size_t(15), size_t(16), size_t(131072), size_t(2097152)}) {
        const std::string plain = Testing::patternBytes(size, static_cast<uint32_t>(size));
        const std::string chunk = chunkOf(plain, "record");
        auto source = Testing::writeFile(dir.path() / "chunk", chunk);
        bytes userHeader;
        // With append false, one target serves all sizes: a shorter result must not keep the tail
        // of an earlier one. The last flag is set for a single size and must not change the
        // outcome.
        decryptFile(pathOf(source), FILE_KEY, Testing::ownerPublic(), pathOf(dir.path() / "out"), false,
                    &userHeader, size == 16);
        EXPECT_EQ(Testing::readFile(dir.path() / "out"), plain) << size;
        EXPECT_EQ(userHeader, "record");
        bytes headerFromMemory;
        decryptBytes(chunk, FILE_KEY, Testing::ownerPublic(), pathOf(dir.path() / "from memory"), false,
                     &headerFromMemory, size == 16);
        EXPECT_EQ(Testing::readFile(dir.path() / "from memory"), plain) << size;
        EXPECT_EQ(headerFromMemory, "record");
    }
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"chunk", "from memory", "out"}));
}

TEST(DecryptFileTest, AppendAddsAfterTheExistingBytesAndReplaceOverwrites) {
    TempDir dir;
    auto target = Testing::writeFile(dir.path() / "version", "existing|");
    auto first = Testing::writeFile(dir.path() / "c0", chunkOf("first chunk|", "0"));
    auto second = Testing::writeFile(dir.path() / "c1", chunkOf("second chunk", "1"));
    decryptFile(pathOf(first), FILE_KEY, Testing::ownerPublic(), pathOf(target), true, nullptr, false);
    decryptFile(pathOf(second), FILE_KEY, Testing::ownerPublic(), pathOf(target), true, nullptr, true);
    EXPECT_EQ(Testing::readFile(target), "existing|first chunk|second chunk");
    // The replacement is shorter than the old content, so the check also shows that the rest of
    // the old bytes was cut off.
    decryptFile(pathOf(second), FILE_KEY, Testing::ownerPublic(), pathOf(target), false, nullptr, false);
    EXPECT_EQ(Testing::readFile(target), "second chunk");
    auto fresh = dir.path() / "fresh";
    decryptFile(pathOf(first), FILE_KEY, Testing::ownerPublic(), pathOf(fresh), true, nullptr, false);
    EXPECT_EQ(Testing::readFile(fresh), "first chunk|") << "append on a missing target creates it";
}

// No failure may leave unverified plaintext at the target: a new target is never created, and an
// existing one (replaced or appended to) keeps its bytes.
TEST(DecryptFileTest, FailuresLeaveTheTargetAsItWas) {
    TempDir dir;
    const std::string plain = Testing::patternBytes(140000);
    // The wrong-key case below expects the padding error, so the shared chunk must be one that
    // surely gives it.
    const std::string good = chunkThatTheWrongKeyCannotOpen(plain);
    // Flips the lowest bit of one byte in a copy, leaving the length and everything else intact.
    auto corrupt = [&](size_t at) {
        std::string c = good;
        c[at] ^= 0x01;
        return c;
    };
    struct Case {
        const char* what;
        std::string chunk;
        std::string key, publicKey;
        const char* message; // the start of the failure's message
    };
    // Offsets follow from the layout: 11 bytes of envelope and 7 of file header put "record" at 18
    // to 23, so byte 20 is its c. The signature of a 2048-bit key is the last 256 bytes, so size -
    // 257 is the last byte of ciphertext. An empty message accepts any text, as with damaged
    // ciphertext either the padding or the signature may be what fails.
    const Case cases[] = {
        {"another owner's key", good, FILE_KEY, Testing::otherPublic(),
         "Signature failed in decryptFileHelper"},
        {"a wrong file key", good, OTHER_FILE_KEY, Testing::ownerPublic(),
         "Cryptographic exception while decrypting file: StreamTransformationFilter: invalid PKCS #7 block "
         "padding "
         "found"},
        {"a flipped byte in the middle", corrupt(70000), FILE_KEY, Testing::ownerPublic(), ""},
        {"a flipped byte in the last block", corrupt(good.size() - 256 - 1), FILE_KEY, Testing::ownerPublic(),
         ""},
        {"a flipped signature byte", corrupt(good.size() - 1), FILE_KEY, Testing::ownerPublic(),
         "Signature failed in decryptFileHelper"},
        {"a flipped user header byte", corrupt(20), FILE_KEY, Testing::ownerPublic(),
         "Signature failed in decryptFileHelper"},
        {"cut inside the signature", good.substr(0, good.size() - 10), FILE_KEY, Testing::ownerPublic(),
         "Signature failed in decryptFileHelper"},
        {"cut inside the data", good.substr(0, 50000), FILE_KEY, Testing::ownerPublic(), ""},
        {"trailing bytes", good + "junk", FILE_KEY, Testing::ownerPublic(),
         "Signature failed in decryptFileHelper"},
    };
    for (const Case& c : cases) {
        // Each case runs eight times: replacing and appending, on an existing and a missing
        // target, from a file and from memory.
        for (bool append : {false, true}) {
            auto source = Testing::writeFile(dir.path() / "chunk", c.chunk);
            auto existing = Testing::writeFile(dir.path() / "existing", "earlier bytes");
            auto missing = dir.path() / "missing";
            for (const auto& target : {existing, missing}) {
                std::string message = messageOfThrown<IntegrityException>([&] {
                    decryptFile(pathOf(source), c.key, c.publicKey, pathOf(target), append, nullptr, false);
                });
                // rfind from position 0 can match only at the start, so this compares a prefix.
                EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.what << ": " << message;
                // The same bytes that arrived in memory and were never written to a file.
                message = messageOfThrown<IntegrityException>([&] {
                    decryptBytes(c.chunk, c.key, c.publicKey, pathOf(target), append, nullptr, false);
                });
                EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.what << " from memory: " << message;
            }
            EXPECT_EQ(Testing::readFile(existing), "earlier bytes") << c.what << (append ? " appending" : "");
            EXPECT_FALSE(std::filesystem::exists(missing)) << c.what;
            // The listing also catches a temporary file left beside the target, which the two
            // checks before it would miss.
            EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"chunk", "existing"})) << c.what;
        }
    }
}

TEST(DecryptFileTest, MalformedEnvelopesAndFiles) {
    TempDir dir;
    auto out = pathOf(dir.path() / "out");
    FilePath missing = pathOf(dir.path() / "none");
    // Error 2 is ENOENT. A source that cannot be opened is a FileException, unlike a source whose
    // content is bad.
    EXPECT_EQ(messageOfThrown<FileException>([&] {
                  decryptFile(missing, FILE_KEY, Testing::ownerPublic(), out, false, nullptr, false);
              }),
              "Couldn't open the encrypted file [OS Error: 2]");

    const std::string good = chunkOf("text", "hdr");
    struct Case {
        std::string content, message;
    };
    // Cutting 11 bytes off a good chunk leaves the encrypted file header in front, which is not a
    // signature header. A claim of 5 signed bytes is below the 7 of the fixed encrypted header. In
    // the last case ff ff ff 7f is a little-endian length, 2147483647, which must be refused for
    // its size although no such data follows.
    const Case cases[] = {
        {"CV\x00", "Data not long enough for sig header"},
        {"XX" + good.substr(2), "Signature file header not valid"},
        {good.substr(11), "Signature file header not valid"}, // an encrypted file without envelope
        // The envelope claims less data than the encrypted header alone.
        {makeSignatureHeader(5) + good.substr(11), "Signed data is shorter than the encrypted file header"},
        {makeSignatureHeader(100) + std::string("CV\x01\xff\xff\xff\x7f", 7),
         "User header of 2147483647 bytes is larger than the limit of 65536 bytes"},
    };
    for (const Case& c : cases) {
        auto source = Testing::writeFile(dir.path() / "bad", c.content);
        EXPECT_EQ(messageOfThrown<InvalidFileFormatException>([&] {
                      decryptFile(pathOf(source), FILE_KEY, Testing::ownerPublic(), out, false, nullptr,
                                  false);
                  }),
                  c.message);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
    }
    auto source = Testing::writeFile(dir.path() / "good", good);
    // The missing folder is not created; the open fails with ENOENT and the message names the
    // target instead of the source.
    FilePath inMissingFolder = pathOf(dir.path() / "no" / "out");
    EXPECT_EQ(messageOfThrown<FileException>([&] {
                  decryptFile(pathOf(source), FILE_KEY, Testing::ownerPublic(), inMissingFolder, false,
                              nullptr, false);
              }),
              "Can't open file " + inMissingFolder.toUTF8() + " [OS Error: 2]");
}

TEST(DecryptFileTest, UnsignedEncryptedFilesRunToTheirEnd) {
    TempDir dir;
    const std::string plain = Testing::patternBytes(400000);
    EncryptedInputStream encrypted(new MemoryInputStream(plain), FILE_KEY, "u");
    auto source = Testing::writeFile(dir.path() / "enc", readAll(encrypted));
    bytes userHeader;
    // The helper is called directly with an empty public key on data that has no envelope. No
    // signed length says where the ciphertext stops, so it runs to the end of the file.
    decryptFileHelper(pathOf(source), FILE_KEY, "", pathOf(dir.path() / "out"), false, &userHeader, false,
                      false);
    EXPECT_EQ(Testing::readFile(dir.path() / "out"), plain);
    EXPECT_EQ(userHeader, "u");
}

TEST(DecryptFileTest, CiphertextThatIsNotWholeBlocks) {
    TempDir dir;
    EncryptedInputStream encrypted(new MemoryInputStream("some plaintext"), FILE_KEY, "u");
    const std::string file = readAll(encrypted);
    // The 14-byte text makes one block, so the file has 7 + 1 + 16 + 16 = 40 bytes. The damaged
    // forms carry 17, 15 and 0 bytes of ciphertext; the last ends right after the IV, and an empty
    // ciphertext gets the same message as a broken block.
    for (const std::string& damaged :
         {file + "x", file.substr(0, file.size() - 1), file.substr(0, 7 + 1 + 16)}) {
        auto source = Testing::writeFile(dir.path() / "enc", damaged);
        EXPECT_EQ(
            messageOfThrown<IntegrityException>([&] {
                decryptFileHelper(pathOf(source), FILE_KEY, "", pathOf(dir.path() / "out"), false, nullptr,
                                  false, false);
            }),
            "Cryptographic exception while decrypting file: StreamTransformationFilter: ciphertext length is "
            "not a multiple of block size");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
    }
}

TEST(DecryptFileTest, TheSourceAndAnAppendedTargetAreHeldExclusively) {
    TempDir dir;
    auto source = Testing::writeFile(dir.path() / "chunk", chunkOf("x", "h"));
    auto target = Testing::writeFile(dir.path() / "target", "t");
    {
        // An open reader is enough to make decryptFile fail, since it wants the source for itself.
        // The inner scope closes the reader before the next case needs the same source.
        FileInputStream reader(pathOf(source));
        EXPECT_THROW(decryptFile(pathOf(source), FILE_KEY, Testing::ownerPublic(), pathOf(dir.path() / "o"),
                                 false, nullptr, false),
                     FileException);
    }
    {
        // An appended target is claimed in the same way, so even a reader of it blocks the
        // decryption.
        FileInputStream reader(pathOf(target));
        EXPECT_THROW(decryptFile(pathOf(source), FILE_KEY, Testing::ownerPublic(), pathOf(target), true,
                                 nullptr, false),
                     FileException);
    }
    EXPECT_EQ(Testing::readFile(target), "t");
}

// A target another Corvane stream holds is not touched: the decryption fails as an open that is
// refused, and what the holder writes afterwards stays.
TEST(DecryptFileTest, AHeldTargetIsRefusedAndKeepsItsHoldersWrites) {
    TempDir dir;
    auto source = Testing::writeFile(dir.path() / "chunk", chunkOf("plaintext", "h"));
    auto target = dir.path() / "target";
    for (bool append : {false, true}) {
        {
            // The holder starts with an empty file in each round, which is why the second round
            // does not find the first round's text.
            FileOutputStream holder(pathOf(target), false, false);
            holder.write("before|", 7);
            EXPECT_EQ(messageOfThrown<FileException>([&] {
                          decryptFile(pathOf(source), FILE_KEY, Testing::ownerPublic(), pathOf(target),
                                      append, nullptr, false);
                      }),
                      "Can't open file " + pathOf(target).toUTF8() + " [OS Error: " + std::to_string(EBUSY) +
                          "]");
            // Writing after the refused attempt shows that the holder's file was neither cut nor
            // moved: a truncation would have lost the first part.
            holder.write("after", 5);
        }
        // The check stands after the scope so that the holder has been closed and its writes are
        // in the file.
        EXPECT_EQ(Testing::readFile(target), "before|after") << (append ? "appending" : "replacing");
    }
}

// The target is written in place, never replaced: its mode, inode and hard links stay, and a
// symbolic link is followed to the file it names.
TEST(DecryptFileTest, TheTargetKeepsItsIdentity) {
    TempDir dir;
    auto source = Testing::writeFile(dir.path() / "chunk", chunkOf("restored", "h"));
    auto target = Testing::writeFile(dir.path() / "target", "old content");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    auto link = dir.path() / "hard link";
    // A second name for the inode exposes a replacement by renaming: the link would go on showing
    // the old content and the target's link count would drop to 1.
    std::filesystem::create_hard_link(target, link);
    struct stat before;
    ASSERT_EQ(stat(target.c_str(), &before), 0);

    decryptFile(pathOf(source), FILE_KEY, Testing::ownerPublic(), pathOf(target), false, nullptr, false);
    struct stat after;
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(Testing::readFile(link), "restored");

    auto symlink = dir.path() / "symbolic";
    std::filesystem::create_symlink(target, symlink);
    // Appending through the link must reach the file behind it, so that file then holds the text
    // twice while the link remains a link.
    decryptFile(pathOf(source), FILE_KEY, Testing::ownerPublic(), pathOf(symlink), true, nullptr, true);
    EXPECT_TRUE(std::filesystem::is_symlink(symlink));
    EXPECT_EQ(Testing::readFile(target), "restoredrestored");
}

// A mount namespace of this process's own, where it may mount: as root directly, else as the root
// of a user namespace of its own. False where the system offers neither.
bool enterOwnMountNamespace() {
    // The ids are read before unshare, because inside a new user namespace they stay unmapped
    // until the map files are written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // Root tries a mount namespace alone first. Other users, and a root that is refused, need a
    // user namespace too, as that gives them the right to mount within it.
    if (uid != 0 || unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        // Linux lets an unprivileged process write gid_map only after setgroups has been denied,
        // so this write must come before that one.
        Testing::writeFile("/proc/self/setgroups", "deny");
        // One id is mapped: for user 1000 the line reads "0 1000 1", making that user root inside
        // the namespace.
        Testing::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        Testing::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Nothing mounted here reaches the system's namespace.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Replacing a target on a disk without room for the new content fails before a byte of the old
// content changes, and an append that does not fit is cut back to the old content. The disk is a
// small tmpfs in a child's own mount namespace; the plaintext is decrypted aside in the temporary
// folder, which is elsewhere.
TEST(DecryptFileTest, AReplacementOrAppendThatDoesNotFitLeavesTheOldContent) {
    TempDir dir;
    // The 1 MiB disk could take the 64 KiB of old content and the 512 KiB of new content together,
    // so it is the filler file that creates the shortage.
    const std::string old = Testing::patternBytes(64 * 1024, 5);
    const std::string plain = Testing::patternBytes(512 * 1024, 6);
    const auto source = Testing::writeFile(dir.path() / "chunk", chunkOf(plain, "record"));
    const auto disk = dir.path() / "disk";
    std::filesystem::create_directories(disk);
    const FilePath savedTemp = TEMP_DIR;
    // Set before the child starts so that the child works with it too. The folder lies outside the
    // small disk, so only the target runs out of space.
    TEMP_DIR = pathOf(dir.path() / "temp");
    // The child answers through its exit code: 77 and 78 mean that the system offers no namespace
    // or no tmpfs, 1 that a decryption succeeded, 2 that the old content changed and 0 that both
    // modes behaved.
    const int code = Testing::runInChild([&] {
        if (!enterOwnMountNamespace())
            return 77;
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
            return 78;
        const auto target = disk / "version";
        Testing::writeFile(target, old);
        // The rest of the disk is taken.
        {
            std::ofstream filler(disk / "filler", std::ios::binary);
            const std::string block(4096, 'f');
            // Flushing after every 4096 bytes brings the full disk to light at once and ends the
            // loop; without it the failure could stay hidden in the stream's buffer.
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
            }
        }
        for (const bool append : {false, true}) {
            try {
                decryptFile(pathOf(source), FILE_KEY, Testing::ownerPublic(), pathOf(target), append, nullptr,
                            false);
                return 1;
            } catch (FileException&) {
            }
            // Checked inside the loop, because the append round starts from the file that the
            // replacement round left.
            if (Testing::readFile(target) != old)
                return 2;
        }
        return 0;
    });
    // Restored before the skip below, which returns from the test; later tests would otherwise use
    // a folder that is gone.
    TEMP_DIR = savedTemp;
    if (code == 77 || code == 78)
        GTEST_SKIP() << "no mount namespace with a tmpfs of its own on this machine (" << code << ")";
    EXPECT_EQ(code, 0) << "1: the new content was written; 2: the old content was lost";
}

// Appends racing for one missing target are serialised by its lock: each either lands whole or
// fails as a refused open; no verified chunk silently goes missing.
TEST(DecryptFileTest, ConcurrentAppendsToOneTargetLoseNothing) {
    TempDir dir;
    const std::string first = Testing::patternBytes(300000, 1), second = Testing::patternBytes(300000, 2);
    auto a = Testing::writeFile(dir.path() / "a", chunkOf(first, "a"));
    auto b = Testing::writeFile(dir.path() / "b", chunkOf(second, "b"));
    // Each round has a new target, so both threads race to create it and not just to extend it.
    for (int round = 0; round < 20; ++round) {
        auto target = dir.path() / ("version" + std::to_string(round));
        // Returns the outcome as text in place of letting the exception pass, so the results of
        // both threads can be judged together.
        auto append = [&](const std::filesystem::path& chunk) {
            try {
                decryptFile(pathOf(chunk), FILE_KEY, Testing::ownerPublic(), pathOf(target), true, nullptr,
                            false);
                return std::string("landed");
            } catch (FileException& e) {
                return e.getMessage();
            }
        };
        // The async policy forces separate threads; under the default one a call could wait until
        // get and the two would run in turn.
        auto left = std::async(std::launch::async, append, a);
        auto right = std::async(std::launch::async, append, b);
        const std::string leftResult = left.get(), rightResult = right.get();
        const std::string refused = "Can't open file " + pathOf(target).toUTF8();
        for (const std::string& result : {leftResult, rightResult})
            EXPECT_TRUE(result == "landed" || result.rfind(refused, 0) == 0) << result;
        std::string expected;
        // When both land, either order is right, but neither chunk may be split or overwritten by
        // the other.
        if (leftResult == "landed" && rightResult == "landed") {
            const std::string content = Testing::readFile(target);
            EXPECT_TRUE(content == first + second || content == second + first) << "round " << round;
            continue;
        }
        if (leftResult == "landed")
            expected = first;
        if (rightResult == "landed")
            expected = second;
        // If both were refused, no empty target may remain either.
        if (expected.empty())
            EXPECT_FALSE(std::filesystem::exists(target));
        else
            EXPECT_EQ(Testing::readFile(target), expected) << "round " << round;
    }
}

// A version is rebuilt by appending its chunks one after another to one target, while other
// threads start tool processes; a child being started holds a copy of every descriptor until it
// runs its program. The target's lock must go with each decryption, or the next chunk's open of
// the target is refused while such a child lives.
TEST(DecryptFileTest, ChunksAppendedOneAfterAnotherWhileChildrenStartAreNotRefused) {
    TempDir dir;
    const std::string plain = Testing::patternBytes(20000, 3);
    auto chunk = Testing::writeFile(dir.path() / "chunk", chunkOf(plain, "h"));
    const FilePath target = pathOf(dir.path() / "version");
    std::atomic<bool> appending{true};
    // Children start one after another, each living a few milliseconds, a few alive at a time.
    std::thread starter([&] {
        std::vector<pid_t> alive;
        while (appending.load()) {
            // The child receives copies of whatever descriptors are open at this moment, perhaps
            // that of the target while a chunk is being appended.
            const pid_t child = ::fork();
            if (child == 0) {
                // 5,000,000 nanoseconds are 5 ms. The child of a threaded process must keep to
                // calls that need no locks, so it just sleeps and leaves by _exit, which runs no
                // exit handlers and flushes no copied buffers.
                const timespec life{0, 5 * 1000 * 1000};
                ::nanosleep(&life, nullptr);
                ::_exit(0);
            }
            if (child > 0)
                alive.push_back(child);
            // Waiting for the oldest child keeps at most four alive and also reaps it.
            if (alive.size() >= 4) {
                ::waitpid(alive.front(), nullptr, 0);
                alive.erase(alive.begin());
            }
        }
        for (pid_t child : alive)
            ::waitpid(child, nullptr, 0);
    });
    std::string expected, failure;
    // Stops at the first refusal. The failure is recorded and not thrown on, because leaving the
    // test with the starter thread unjoined would end the whole program.
    for (int index = 0; index < 40 && failure.empty(); ++index) {
        try {
            decryptFile(pathOf(chunk), FILE_KEY, Testing::ownerPublic(), target, true, nullptr, false);
            expected += plain;
        } catch (FileException& e) {
            failure = "chunk " + std::to_string(index) + ": " + e.getMessage();
        }
    }
    // The flag must be cleared before join, or the starter would go on forking and join would not
    // return.
    appending = false;
    starter.join();
    EXPECT_EQ(failure, "");
    // Comparing inside EXPECT_TRUE keeps up to 800000 bytes of binary content out of a failure
    // message.
    EXPECT_TRUE(Testing::readFile(target.toUTF8()) == expected);
}

// The unverified plaintext is kept in memory up to a chunk's size and beyond that in the
// program's temporary folder, in a file that has no name there, so nothing is left beside the
// user's file or in the folder, whatever happens.
TEST(DecryptFileTest, NoPlaintextIsLeftBesideTheTargetOrInTheTemporaryFolder) {
    TempDir dir, temporary;
    const FilePath saved = TEMP_DIR;
    // The folder does not exist yet, so its absence after the first decryption proves that 500000
    // bytes needed no temporary file.
    TEMP_DIR = pathOf(temporary.path() / "Temp");
    const std::string small = Testing::patternBytes(500000), large = Testing::patternBytes(5 * 1024 * 1024, 9);
    auto source = Testing::writeFile(dir.path() / "chunk", chunkOf(small, "h"));
    decryptFile(pathOf(source), FILE_KEY, Testing::ownerPublic(), pathOf(dir.path() / "out"), false, nullptr,
                false);
    EXPECT_FALSE(std::filesystem::exists(temporary.path() / "Temp")) << "a chunk's plaintext went to a file";
    auto big = Testing::writeFile(dir.path() / "big", chunkOf(large, "h"));
    decryptFile(pathOf(big), FILE_KEY, Testing::ownerPublic(), pathOf(dir.path() / "out"), true, nullptr,
                false);
    EXPECT_TRUE(Testing::readFile(dir.path() / "out") == small + large);
    // The one-byte text fails while held in memory and the 5 MiB text after going through the
    // temporary folder, so both routes are tried with a signature from another owner's key.
    for (const std::string& plain : {std::string("x"), large}) {
        auto wrong = Testing::writeFile(dir.path() / "wrong", chunkOf(plain, "h", Testing::otherPrivate()));
        EXPECT_THROW(decryptFile(pathOf(wrong), FILE_KEY, Testing::ownerPublic(), pathOf(dir.path() / "failed"),
                                 false, nullptr, false),
                     VerificationFailedException);
    }
    TEMP_DIR = saved;
    // The name "failed" is missing from the list because a refused signature creates no target.
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"big", "chunk", "out", "wrong"}));
    // The folder must exist now, since the large chunk went through it; without this check,
    // finding it empty would prove little.
    ASSERT_TRUE(std::filesystem::exists(temporary.path() / "Temp"));
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path() / "Temp"));
}

TEST(DecryptStreamTest, DecodesBetweenStreams) {
    const std::string plain = Testing::patternBytes(700000);
    MemoryInputStream source(chunkOf(plain, "record"));
    std::string out;
    MemoryOutputStream sink(&out);
    bytes userHeader;
    const std::string publicKey = Testing::ownerPublic();
    // Here the public key is passed as a pointer and the plaintext goes to a stream instead of a
    // file.
    decryptStream(source, FILE_KEY, &publicKey, sink, &userHeader);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(userHeader, "record");

    MemoryInputStream forged(chunkOf(plain, "record", Testing::otherPrivate()));
    std::string ignored;
    MemoryOutputStream ignoredSink(&ignored);
    // The test asks for the exception alone and leaves unchecked what reached the sink, so a
    // caller must not rely on the sink's content after a failure.
    EXPECT_THROW(decryptStream(forged, FILE_KEY, &publicKey, ignoredSink, nullptr),
                 VerificationFailedException);
}

} // namespace
} // namespace Velmora
