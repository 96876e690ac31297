// The chunk files of a disk location on real folders.

#include "locations/BackupStorageUsingFileSystem.h"
#include "locations/LocationTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "streams/MemoryStreams.h"
#include "support/ExpectException.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <set>

namespace Velmora {
namespace {

using Testing::messageOfThrown;
namespace fs = std::filesystem;

// Reads its text and then fails.
class FailingStream : public InputStream {
public:
    // The announced length is ten times what the stream gives, so the failure comes while the
    // writer still expects bytes.
    uint64_t getLength() const override { return 100; }
    // The first call hands out at most ten bytes and the second throws, so a writer has already
    // taken data for this stream when it fails. One instance serves one pass, as done is not
    // reset.
    uint32_t read(char* buffer, uint32_t maximum) override {
        if (done)
            THROW_EXCEPTION(FileException("Stream broke"));
        done = true;
        const uint32_t n = std::min<uint32_t>(maximum, 10);
        std::fill(buffer, buffer + n, 'x');
        return n;
    }
    bool isControlType() const override { return false; }
    ControlType getControlType() const override { return ControlType(); }
    void close() override {}

private:
    bool done = false;
};

// Each test gets a fresh temporary folder with a storage rooted in it, and the helpers turn texts
// into chunk files and list what is on disk.
class ChunkFilesTest : public ::testing::Test {
protected:
    void SetUp() override { Settings::setDefaultSettings(); }

    // Text i is 1000 + i * 70000 copies of its own letter: 1000 bytes of 'a', 71000 of 'b', 141000
    // of 'c'. Length and letter both differ, so swapped files show up. The result depends on n
    // alone, which lets a test call it again to get the expected bytes.
    std::vector<std::string> contents(size_t n) {
        std::vector<std::string> texts;
        for (size_t i = 0; i < n; ++i)
            texts.push_back(std::string(1000 + i * 70000, static_cast<char>('a' + i)));
        return texts;
    }
    std::vector<FilePath> write(const std::vector<std::string>& texts,
                                ChunkTransferProgress* progress = nullptr) {
        // The storage gets plain pointers, so the owning vector has to live until writeBackupFiles
        // returns. Streams are added in the order of the texts, which is why path i can be
        // compared with text i.
        std::vector<std::unique_ptr<InputStream>> owned;
        std::vector<InputStream*> streams;
        for (const std::string& text : texts) {
            owned.push_back(std::make_unique<MemoryInputStream>(text));
            streams.push_back(owned.back().get());
        }
        return storage.writeBackupFiles(streams, progress);
    }
    // Every regular file below the root.
    std::set<fs::path> filesOnDisk() const {
        std::set<fs::path> files;
        // Folders are not counted, so an empty result after a failed write still allows hex
        // folders to be left behind.
        for (const auto& entry : fs::recursive_directory_iterator(folder.path()))
            if (entry.is_regular_file())
                files.insert(entry.path());
        return files;
    }

    Testing::UniqueStrings uniqueStrings;
    Testing::TempDir folder;
    // The order of these members matters: root is initialised from folder, and storage keeps
    // working through the address of root. Members are destroyed in reverse, so storage goes
    // first. A test can assign root.root to point the same storage at another place.
    Testing::MovableRoot root{Testing::toFilePath(folder.path())};
    BackupStorageUsingFileSystem storage{true, &root};
};

TEST_F(ChunkFilesTest, FiveStreamsBecomeFiveFilesInHexFoldersWithTheirBytes) {
    const auto texts = contents(5);
    Testing::RecordingTransferProgress progress;
    const std::vector<FilePath> paths = write(texts, &progress);

    ASSERT_EQ(paths.size(), 5u);
    // A set drops duplicates, so two streams given the same path would leave fewer than five
    // entries.
    std::set<FilePath> distinct(paths.begin(), paths.end());
    EXPECT_EQ(distinct.size(), 5u);
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_TRUE(BackupStorageUsingFileSystem::isValidChunkFilePath(paths[i])) << paths[i].toUTF8();
        EXPECT_EQ(Testing::TempDir::read(folder.path() / paths[i].toUTF8()), texts[i]) << i;
    }
    EXPECT_EQ(filesOnDisk().size(), 5u);
    EXPECT_EQ(progress.ended, 5);
    uint64_t total = 0;
    for (const auto& text : texts)
        total += text.size();
    // The progress counts the bytes of the texts: 1000 + 71000 + 141000 + 211000 + 281000 =
    // 705000.
    EXPECT_EQ(progress.transferred, total);

    // And they read back the same.
    std::vector<std::string> copies(5);
    // Each output writes into a string inside copies, so copies has its final size before the
    // addresses are taken; growing it later would leave them dangling.
    std::vector<std::unique_ptr<MemoryOutputStream>> outputs;
    std::vector<OutputStream*> raw;
    for (auto& copy : copies) {
        outputs.push_back(std::make_unique<MemoryOutputStream>(&copy));
        raw.push_back(outputs.back().get());
    }
    // The bound of 1048576 bytes per file is well above the largest text of 281000, so the size
    // limit plays no part here.
    storage.readBackupFiles(raw, paths, std::vector<uint64_t>(paths.size(), 1 << 20), nullptr);
    EXPECT_EQ(copies, texts);
}

TEST_F(ChunkFilesTest, NoStreamsWriteNothing) {
    EXPECT_TRUE(write({}).empty());
    // Not even a hex folder may appear, which is stricter than finding no files.
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(ChunkFilesTest, AnInterruptionDuringTheThirdStreamLeavesNoFilesAndPassesOn) {
    Testing::RecordingTransferProgress progress;
    // Throws from inside a byte report once two streams have been reported as ended. The
    // interruption must reach the caller with its own type, not wrapped in a NetworkException as a
    // stream's failure is.
    progress.onBytes = [&] {
        if (progress.ended == 2)
            throw ThreadInterruptedException();
    };
    EXPECT_THROW(write(contents(5), &progress), ThreadInterruptedException);
    EXPECT_TRUE(filesOnDisk().empty());
}

TEST_F(ChunkFilesTest, AFailingStreamRemovesTheCallsFilesAndReportsTheLocationUnreachable) {
    // A good stream comes first so that the failed call has more to undo than the broken stream's
    // own file.
    MemoryInputStream first(std::string(5000, 'a'));
    FailingStream broken;
    std::vector<InputStream*> streams{&first, &broken};
    // The stream throws a FileException; the caller sees a NetworkException whose text keeps the
    // original reason after a fixed prefix.
    const std::string message =
        messageOfThrown<NetworkException>([&] { storage.writeBackupFiles(streams, nullptr); });
    EXPECT_EQ(message, "Failed to write all the files: Stream broke");
    EXPECT_TRUE(filesOnDisk().empty());
}

// The streams of a write are read on several threads: the paths and bytes stay in the streams'
// order, and one stream failing among many fails the write with its own reason, leaving no file.
TEST_F(ChunkFilesTest, ManyStreamsAtOnceKeepTheirOrderAndOneFailureAmongThemUndoesTheWrite) {
    std::vector<std::string> texts;
    // Lengths jump about between 1 and 9000: text 0 has 1 letter, text 1 has 978, text 10 has 771.
    // The letters repeat after 50 texts, so the index at the end keeps every text distinct.
    for (size_t i = 0; i < 150; ++i)
        texts.push_back(std::string(1 + (i * 977) % 9000, static_cast<char>('A' + i % 50)) +
                        std::to_string(i));
    Testing::RecordingTransferProgress progress;
    const std::vector<FilePath> paths = write(texts, &progress);
    ASSERT_EQ(paths.size(), texts.size());
    EXPECT_EQ(std::set<FilePath>(paths.begin(), paths.end()).size(), texts.size());
    uint64_t total = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(Testing::TempDir::read(folder.path() / paths[i].toUTF8()), texts[i]) << i;
        total += texts[i].size();
    }
    EXPECT_EQ(progress.ended, 150);
    EXPECT_EQ(progress.transferred, total);

    // The failing stream is placed first, in the middle and last among the 40.
    for (size_t broken : {size_t(0), size_t(17), size_t(39)}) {
        SCOPED_TRACE(broken);
        // Each round starts from an empty root, so a file found afterwards can only come from this
        // round. The storage itself stays the same one throughout.
        fs::remove_all(folder.path());
        fs::create_directories(folder.path());
        std::vector<std::unique_ptr<InputStream>> owned;
        std::vector<InputStream*> streams;
        for (size_t i = 0; i < 40; ++i) {
            if (i == broken)
                owned.push_back(std::make_unique<FailingStream>());
            else
                owned.push_back(std::make_unique<MemoryInputStream>(std::string(20000 + i, 'z')));
            streams.push_back(owned.back().get());
        }
        Testing::RecordingTransferProgress counted;
        EXPECT_EQ(messageOfThrown<NetworkException>([&] { storage.writeBackupFiles(streams, &counted); }),
                  "Failed to write all the files: Stream broke");
        EXPECT_TRUE(filesOnDisk().empty());
        // Nothing after the failing stream is reported as done.
        EXPECT_EQ(counted.ended, static_cast<int>(broken));
    }
}

// The hex folders made are remembered between writes, so that a write does not make its folder
// again for each file; one removed since is made again, and one replaced by a link is never
// followed, remembered or not.
TEST_F(ChunkFilesTest, RememberedFoldersAreMadeAgainWhenRemovedAndNeverFollowedWhenLinked) {
    const std::vector<std::string> texts(60, std::string(100, 'r'));
    write(texts);
    std::set<fs::path> hexFolders;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        hexFolders.insert(entry.path());
    // Makes sure the files were spread over many folders; with only a few, the next write might
    // not meet a folder the storage remembers.
    ASSERT_GT(hexFolders.size(), 10u);

    // Every folder removed under the store: the next write makes them again.
    for (const fs::path& hex : hexFolders)
        fs::remove_all(hex);
    // The same storage object writes again, so what it remembers about the folders is now out of
    // date. Relying on that memory alone would leave it opening files in folders that are gone.
    const std::vector<FilePath> again = write(texts);
    for (const FilePath& path : again)
        EXPECT_EQ(Testing::TempDir::read(folder.path() / path.toUTF8()), texts[0]) << path.toUTF8();

    // Every folder name a link out of the location: the write fails and puts nothing there.
    Testing::TempDir outside;
    fs::remove_all(folder.path());
    fs::create_directories(folder.path());
    // All 256 names from 00 to FF become links, so whichever folder the write picks leads outside.
    // The buffer holds two digits and the closing null; 10 gives "0A".
    for (int byte = 0; byte < 256; ++byte) {
        char name[3];
        std::snprintf(name, sizeof name, "%02X", byte);
        fs::create_directory_symlink(outside.path(), folder.path() / name);
    }
    messageOfThrown<NetworkException>([&] { write({"chunk", "other"}); });
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // The links gone: the folders are made again.
    fs::remove_all(folder.path());
    // remove_all deletes the links themselves and not what they point to, so only the root has to
    // be made again.
    fs::create_directories(folder.path());
    const std::vector<FilePath> last = write({"after"});
    EXPECT_EQ(Testing::TempDir::read(folder.path() / last[0].toUTF8()), "after");
    // The first two characters of a chunk path are its hex folder; this checks that a real folder
    // was made in place of the link.
    EXPECT_FALSE(fs::is_symlink(folder.path() / last[0].toUTF8().substr(0, 2)));
}

TEST_F(ChunkFilesTest, ReadingChecksLengthsAndReportsAMissingFileAfterFillingTheOutputsBeforeIt) {
    const std::vector<FilePath> paths = write(contents(3));
    std::string a, b, c;
    MemoryOutputStream oa(&a), ob(&b), oc(&c);

    EXPECT_EQ(messageOfThrown<Exception>([&] {
                  // Three outputs against two paths: the mismatch is caught before any file is
                  // read, so the first output stays empty although its file exists.
                  storage.readBackupFiles({&oa, &ob, &oc}, {paths[0], paths[1]}, {1 << 20, 1 << 20}, nullptr);
              }),
              "Assertion failed.");
    EXPECT_TRUE(a.empty());

    fs::remove(folder.path() / paths[1].toUTF8());
    const std::string message = messageOfThrown<NetworkException>([&] {
        storage.readBackupFiles({&oa, &ob, &oc}, paths, {1 << 20, 1 << 20, 1 << 20}, nullptr);
    });
    // Finding the prefix at position 0 means that the message starts with it; the rest, which
    // depends on the missing file, is left open.
    EXPECT_EQ(message.rfind("Failed to read all the files: ", 0), 0u) << message;
    EXPECT_EQ(a, contents(3)[0]);
    EXPECT_TRUE(c.empty());
}

TEST_F(ChunkFilesTest, DeletingGoesOnPastMissingFilesAndReportsEachBeforeIt) {
    std::vector<FilePath> paths = write(contents(3));
    // The missing file is the first one, so a delete that stopped there would leave the other two
    // on disk.
    fs::remove(folder.path() / paths[0].toUTF8());
    Testing::RecordingProgress progress;
    storage.deleteBackupFiles(paths, &progress);
    EXPECT_TRUE(filesOnDisk().empty());
    ASSERT_EQ(progress.reports.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Each report comes before its file is handled, so the counts run 0, 1, 2 of 3 and there
        // is no closing report of 3. The amounts are files, not bytes.
        EXPECT_EQ(progress.reports[i].done, i);
        EXPECT_EQ(progress.reports[i].total, 3u);
        EXPECT_EQ(progress.reports[i].bytesPerSecond, -1);
        EXPECT_FALSE(progress.reports[i].amountsAreBytes);
    }
}

TEST_F(ChunkFilesTest, PathsThatLeaveTheLocationAreNeverOpenedOrDeleted) {
    Testing::TempDir outside;
    const fs::path victim = outside.write("victim", "keep me");
    const fs::path sibling = folder.write("AB/x/y", "inner");
    // Each entry breaks the path form in its own way: climbing out by "..", the victim's own path,
    // one level too many, ".." as the name, lower-case hex digits, and a backslash as separator.
    // The first reaches the victim if both temporary folders share a parent.
    const std::vector<FilePath> hostile{
        FilePath(("../" + outside.path().filename().string() + "/victim")),
        Testing::toFilePath(victim),
        FilePath("AB/x/y"),
        FilePath("AB/.."),
        FilePath("ab/name"),
        FilePath("AB\\name"),
    };
    // Refused paths do not make the delete throw; that the files are still there is the evidence
    // that they were skipped.
    storage.deleteBackupFiles(hostile, nullptr);
    EXPECT_EQ(Testing::TempDir::read(victim), "keep me");
    EXPECT_EQ(Testing::TempDir::read(sibling), "inner");

    EXPECT_EQ(storage.testIndexFiles(hostile, nullptr), hostile); // all count as missing
    for (const FilePath& path : hostile) {
        std::string out;
        MemoryOutputStream output(&out);
        // Each path is read in a call of its own, since in one batch the first refusal would hide
        // how the others are treated.
        messageOfThrown<NetworkException>(
            [&] { storage.readBackupFiles({&output}, {path}, {1 << 20}, nullptr); });
        EXPECT_TRUE(out.empty()) << path.toUTF8();
    }
}

// The folders travel with the disk: a hex folder or a chunk file replaced by a link must not lead a
// delete, a read or a write outside the location, whatever the index names.
TEST_F(ChunkFilesTest, LinkedHexFoldersAndChunkFilesAreNeverFollowed) {
    Testing::TempDir outside;
    const fs::path victim = outside.write("victim", "keep me");
    // Both paths have a valid form, so checking the text is not enough. In AB the folder is the
    // link; in CD the folder is real and the file is the link.
    fs::create_directory_symlink(outside.path(), folder.path() / "AB");
    fs::create_directories(folder.path() / "CD");
    fs::create_symlink(victim, folder.path() / "CD" / "victim");
    const std::vector<FilePath> linked{FilePath("AB/victim"), FilePath("CD/victim")};

    storage.deleteBackupFiles(linked, nullptr);
    EXPECT_EQ(Testing::TempDir::read(victim), "keep me");
    // The link itself also stays: the delete leaves it alone instead of unlinking it. is_symlink
    // looks at the entry and not at its target.
    EXPECT_TRUE(fs::is_symlink(folder.path() / "CD" / "victim"));
    EXPECT_EQ(storage.testIndexFiles(linked, nullptr), linked);
    // Each refusal names what was refused, as the read that opens folder and file apart tells it.
    const std::vector<std::string> refusals{"Refused chunk folder that is not a plain folder: AB/victim",
                                            "Failed to open file CD/victim for reading"};
    for (size_t i = 0; i < linked.size(); ++i) {
        const FilePath& path = linked[i];
        std::string out;
        MemoryOutputStream output(&out);
        const std::string message = messageOfThrown<NetworkException>(
            [&] { storage.readBackupFiles({&output}, {path}, {1 << 20}, nullptr); });
        EXPECT_NE(message.find(refusals[i]), std::string::npos) << message;
        EXPECT_TRUE(out.empty()) << path.toUTF8();
    }

    // Every hex folder a link out of the location: a write fails and puts nothing there.
    fs::remove_all(folder.path() / "CD");
    // AB is a link, so this removes the link and leaves the outside folder as it was. Both names
    // must be free before the loop, because creating a link over an existing entry throws.
    fs::remove(folder.path() / "AB");
    for (int byte = 0; byte < 256; ++byte) {
        char name[3];
        std::snprintf(name, sizeof name, "%02X", byte);
        fs::create_directory_symlink(outside.path(), folder.path() / name);
    }
    messageOfThrown<NetworkException>([&] { write({"chunk"}); });
    // The outside folder holds the victim from the start, so one entry means that nothing was
    // added.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(Testing::TempDir::read(victim), "keep me");
}

// A chunk file is never read beyond the size of the chunk it holds: one made larger is refused
// before a byte of it is copied, and the files before it in the batch stay read.
TEST_F(ChunkFilesTest, AFileLargerThanItsBoundIsRefusedUnread) {
    const std::vector<std::string> texts{"first chunk", std::string(5000, 'x'), "third"};
    const std::vector<FilePath> paths = write(texts);
    std::string a, b, c;
    MemoryOutputStream oa(&a), ob(&b), oc(&c);
    const std::string message = messageOfThrown<NetworkException>([&] {
        // The first bound equals its file's 11 bytes, the second is one byte short of 5000, and
        // the third is generous. Only the second can cause the refusal, and the third output must
        // still stay empty.
        storage.readBackupFiles({&oa, &ob, &oc}, paths, {texts[0].size(), 4999, 1 << 20}, nullptr);
    });
    EXPECT_NE(message.find("Refused chunk file larger than its chunk (5000 bytes, at most 4999)"),
              std::string::npos)
        << message;
    EXPECT_EQ(a, texts[0]);
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(c.empty());

    // Exactly its bound is read whole; the bounds must pair with the paths.
    storage.readBackupFiles({&ob}, {paths[1]}, {5000}, nullptr);
    EXPECT_EQ(b, texts[1]);
    // One path with no bounds is a mismatch and fails the assertion, rather than being read
    // without a limit.
    EXPECT_EQ(messageOfThrown<Exception>([&] { storage.readBackupFiles({&oc}, {paths[2]}, {}, nullptr); }),
              "Assertion failed.");
}

// A restore reads batches of hundreds of small files, on several threads at once: each file still
// reaches its own output whole, the progress counts every byte and file, and a batch with missing
// files fails with the first of them in the batch's order.
TEST_F(ChunkFilesTest, ALargeBatchReadsBackOnSeveralThreadsAndFailsWithItsFirstMissingFile) {
    std::vector<std::string> texts;
    uint64_t total = 0;
    for (size_t i = 0; i < 200; ++i) {
        // Text 0 has 7 bytes and text 199 has 9 + 199 * 37 = 7372. The number in front keeps texts
        // distinct where the letters repeat after 26.
        texts.push_back("chunk " + std::to_string(i) + std::string(i * 37, static_cast<char>('a' + i % 26)));
        total += texts.back().size();
    }
    const std::vector<FilePath> paths = write(texts);
    auto readAll = [&](std::vector<std::string>& copies, ChunkTransferProgress* progress) {
        // Emptying the strings here lets the lambda be called twice, and fixes their number before
        // the outputs take their addresses.
        copies.assign(paths.size(), std::string());
        std::vector<std::unique_ptr<MemoryOutputStream>> outputs;
        std::vector<OutputStream*> raw;
        for (std::string& copy : copies) {
            outputs.push_back(std::make_unique<MemoryOutputStream>(&copy));
            raw.push_back(outputs.back().get());
        }
        storage.readBackupFiles(raw, paths, std::vector<uint64_t>(paths.size(), 1 << 20), progress);
    };
    std::vector<std::string> copies;
    Testing::CountingTransferProgress progress;
    readAll(copies, &progress);
    EXPECT_EQ(copies, texts);
    EXPECT_EQ(progress.ended.load(), 200);
    EXPECT_EQ(progress.transferred.load(), total);

    // The later file is removed first, so the order of removal differs from the batch's order. The
    // message must name 150 and not 170, whichever a thread reaches first.
    fs::remove(folder.path() / paths[170].toUTF8());
    fs::remove(folder.path() / paths[150].toUTF8());
    const std::string message = messageOfThrown<NetworkException>([&] { readAll(copies, nullptr); });
    EXPECT_NE(message.find(Platform::pathForMessage(paths[150])), std::string::npos) << message;
    EXPECT_EQ(message.find(Platform::pathForMessage(paths[170])), std::string::npos) << message;
}

TEST_F(ChunkFilesTest, ValidChunkPaths) {
    // A valid path is two upper-case hex digits, one slash and a single name. "0a/x" fails for its
    // lower case, "0G/x" for a digit that is not hex, "000/a" for a third digit, and "00/a b" for
    // the space.
    struct Case {
        const char* path;
        bool valid;
    } cases[] = {
        {"00/1_1262700189_42", true},
        {"FF/a-b.c", true},
        {"0A/x", true},
        {"0a/x", false},
        {"0G/x", false},
        {"00/", false},
        {"00/..", false},
        {"00/.", false},
        {"00/a/b", false},
        {"00\\a", false},
        {"/00/a", false},
        {"000/a", false},
        {"", false},
        {"../00/a", false},
        {"00/a b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BackupStorageUsingFileSystem::isValidChunkFilePath(FilePath(c.path)), c.valid) << c.path;
}

TEST_F(ChunkFilesTest, TheFileTestFindsMissingFilesAndRefusesAVanishedRoot) {
    std::vector<FilePath> paths = write(std::vector<std::string>(10, "chunk"));
    fs::remove(folder.path() / paths[3].toUTF8());
    fs::remove(folder.path() / paths[7].toUTF8());
    Testing::RecordingProgress progress;
    // Missing paths come back in the order they were passed in.
    EXPECT_EQ(storage.testIndexFiles(paths, &progress), (std::vector<FilePath>{paths[3], paths[7]}));
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports[0].done, 0u);
    EXPECT_EQ(progress.reports[0].total, 10u);

    // With the root gone every file would look missing, and a caller could take a disk that is not
    // plugged in for one that lost its chunks. The test therefore has to throw instead of
    // returning the whole list.
    root.root = Testing::toFilePath(folder.path() / "unplugged");
    // With no paths to check, the vanished root is not an error.
    EXPECT_TRUE(storage.testIndexFiles({}, nullptr).empty());
    EXPECT_EQ(messageOfThrown<FileException>([&] { storage.testIndexFiles(paths, nullptr); }),
              "Root dir doesn't seem to exist - can't reliably test index files: " + root.root.toUTF8());
}

} // namespace
} // namespace Velmora
