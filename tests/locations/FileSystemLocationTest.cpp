// The disk location as the collection and the user meet it: made, reloaded and rebuilt from its
// saved element; renamed and switched to full-sync mode; found again where the user points; and a
// whole round of three archived versions backed up to it, recovered into another folder and
// rebuilt byte for byte.

#include "locations/FileSystemLocation.h"

#include "LocationFixtures.h"
#include "LocationTestSupport.h"
#include "locations/AddFileSystemLocation.h"
#include "locations/FullSyncModeRequests.h"
#include "platform/Exceptions.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "streams/crypto/DecryptFile.h"
#include "support/ExpectException.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::messageOfThrown;
using Testing::toFilePath;

// Exercises the whole disk location through its public calls: making, saving, reloading, moving,
// breaking and repairing it, and sending real archived chunks through it. The fixture supplies
// chunks from the real archiver and replaces only the volumes and the drive list with fakes,
// handed over through sources(). A restart is imitated by taking the XML from xmlOf() and reading
// it into a new, empty location. RecordingModeChanges registers itself as the receiver of mode
// changes while it lives and keeps the locations it is told about.
class RecordingModeChanges : public FullSyncModeRequests {
public:
    RecordingModeChanges() { setFullSyncModeRequests(this); }
    // Unregisters the object, so that no mode change is sent to a destroyed receiver. It clears
    // the registration whoever holds it, so one recorder at a time is the rule.
    ~RecordingModeChanges() override { setFullSyncModeRequests(nullptr); }
    void fullSyncModeChanged(BackupLocation* location) override { notified.push_back(location); }
    std::vector<BackupLocation*> notified;
};

// Takes its list by value and leaves the caller's order alone; used where two lists must hold the
// same chunks in whatever order.
std::vector<Chunk> sortedCopy(std::vector<Chunk> chunks) {
    std::sort(chunks.begin(), chunks.end());
    return chunks;
}

std::string xmlOf(const BackupLocation& location) {
    std::ostringstream out;
    {
        // The stream lives in its own block and is destroyed before the text is taken, so anything
        // it still writes on closing is included.
        xmlw::XmlStream x(out);
        location.serialise(x);
    }
    return out.str();
}

class FileSystemLocationTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so no test goes on without
        // chunks.
        if (!chunks.haveTool())
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        volumes.mountPoints = {at("usb1"), at("usb2")};
        // 2 to the power of 36 is 68719476736 bytes, or 64 GiB, far more than the few megabytes
        // the tests store.
        volumes.freeSpace = 1ULL << 36;
    }
    FilePath at(const std::string& relative) { return toFilePath(chunks.folder(relative)); }
    // Hands out pointers to the fixture's fakes, so a location made with them must not outlive the
    // test.
    FileSystemLocation::Sources sources() { return {&volumes, &drives}; }
    std::unique_ptr<FileSystemLocation> created(const FilePath& root, bool removable = false) {
        return FileSystemLocation::createNewInstance(1, "me", root, "My disk", removable, false, sources());
    }
    // Loads the data file into a fresh object, to compare what was saved with what the location
    // says in memory.
    static FileSystemLocationData fileAt(const FilePath& root) {
        FileSystemLocationData data;
        data.loadFromFile(getDataFilePath(root));
        return data;
    }

    Testing::ArchivedChunks chunks;
    Testing::RecordingPings pings;
    Testing::RecordingChunkListReceiver archive;
    Testing::FakeVolumes volumes;
    Testing::FakeDrives drives;
};

TEST_F(FileSystemLocationTest, MadeReloadedAndRebuiltFromItsElement) {
    const std::vector<Chunk> batch = chunks.archiveVersions("a.txt", 2, 4000);
    const FilePath root = at("usb1/backups");
    std::unique_ptr<FileSystemLocation> location = created(root);
    EXPECT_EQ(location->getType(), 1u);
    EXPECT_EQ(location->getUniqueID().toString().rfind("!fs_me_", 0), 0u);
    EXPECT_EQ(location->getName(), "My disk");
    EXPECT_TRUE(location->isInSync());
    EXPECT_TRUE(location->requiresPathInformation());
    EXPECT_EQ(location->getNetworkLocality(), NETWORK_LOCALITY_LOCAL_DISK);
    // 1209600000 ms are 14 days of 86400000 ms each.
    EXPECT_EQ(location->getCacheRefreshTimeoutMs(), 1209600000u);
    uint32_t bytes = 0, count = 0;
    location->getMaxSendLimits(bytes, count);
    // 52428800 bytes are 50 MiB, 50 * 1024 * 1024.
    EXPECT_EQ(bytes, 52428800u);
    EXPECT_EQ(count, 150u);
    uint64_t online = 0, offline = 0;
    location->getPingTimeouts(online, offline);
    EXPECT_EQ(online, 120000u);
    EXPECT_EQ(offline, 120000u);
    // Starts at 5 so that the -1 afterwards proves the call wrote it; the null below shows that
    // the figure may be left out.
    int32_t percent = 5;
    EXPECT_FALSE(location->isConnecting(&percent));
    EXPECT_EQ(percent, -1);
    EXPECT_FALSE(location->isConnecting(nullptr));

    EXPECT_FALSE(location->isAvailable());
    location->connect();
    EXPECT_TRUE(location->isAvailable());
    EXPECT_EQ(location->getFreeSpace(), volumes.freeSpace);
    // Everything later in the test counts on these chunks being stored, so a failure here ends it.
    ASSERT_EQ(location->backupChunks(batch, nullptr), batch);
    EXPECT_TRUE(fs::exists((root / L"index.db").toUTF8()));

    // Saved in Data.xml and read back into an empty location, as the collection does at start.
    const std::string xml = xmlOf(*location);
    EXPECT_EQ(xml.rfind("<BackupLocation timeOfLastFullFilesList=\"0\" type=\"1\" synchroStatus=\"1\"", 0),
              0u)
        << xml;
    EXPECT_NE(xml.find("<FileSystemLocation name=\"My disk\""), std::string::npos) << xml;
    // Knows only its type and sources; identity, name and root must all come out of the element.
    FileSystemLocation rebuilt(1, sources());
    XmlReader reader(xml);
    ASSERT_TRUE(rebuilt.deSerialise(&reader));
    EXPECT_EQ(rebuilt.getUniqueID(), location->getUniqueID());
    EXPECT_EQ(rebuilt.getRootDir(), root);
    // Answered before any connect, so the records of stored chunks do not depend on the disk being
    // reachable.
    EXPECT_TRUE(rebuilt.hasChunk(batch[1]));
    EXPECT_FALSE(rebuilt.isConnected());
    // Not connected: the figure saved with it, not the volume's.
    const uint64_t seen = volumes.freeSpace;
    // Changes the volume's answer so that the two sources differ: the rebuilt location must still
    // give the 2^36 that was saved.
    volumes.freeSpace = 12345;
    EXPECT_EQ(rebuilt.getFreeSpace(), seen);
    // With neither a saved figure nor a connection, the free space is 0.
    EXPECT_EQ(FileSystemLocation(1, sources()).getFreeSpace(), 0u);
    // The outer element is there but the FileSystemLocation element inside it is not; this is
    // refused with false, not with an exception.
    XmlReader half("<BackupLocation timeOfLastFullFilesList=\"0\" type=\"1\"></BackupLocation>");
    FileSystemLocation empty(1, sources());
    EXPECT_FALSE(empty.deSerialise(&half));

    // Reloaded from its folder: the same location, whose records are untrusted until listed.
    std::unique_ptr<FileSystemLocation> reloaded =
        FileSystemLocation::reloadFromPath(1, "me", root, sources());
    EXPECT_EQ(reloaded->getUniqueID(), location->getUniqueID());
    EXPECT_FALSE(reloaded->isInSync());
    EXPECT_TRUE(reloaded->isCacheRefreshDue());
    reloaded->connect();
    // Lists what the folder really holds. It agrees with the records, so nothing is reported as
    // found or removed, every chunk of the batch is live and the location counts as in sync again.
    reloaded->refreshFullFilesList(nullptr);
    EXPECT_TRUE(reloaded->isInSync());
    EXPECT_TRUE(archive.lastFound.empty());
    EXPECT_TRUE(archive.lastRemoved.empty());
    EXPECT_EQ(archive.lastLive.size(), batch.size());

    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] {
                  FileSystemLocation::reloadFromPath(1, "someone", root, sources());
              }).rfind("Can't reload from path ", 0),
              0u);
}

TEST_F(FileSystemLocationTest, ANewModeIsSavedAndToldAndTheSameModeIsNot) {
    // Declared before the location and so destroyed after it, which keeps the receiver registered
    // for the location's whole life.
    RecordingModeChanges modes;
    const FilePath root = at("usb1/backups");
    std::unique_ptr<FileSystemLocation> location = created(root);
    // created() makes the location with full sync off, so this is no change and nobody is told.
    location->setFullSyncMode(false);
    EXPECT_TRUE(modes.notified.empty());
    location->setFullSyncMode(true);
    EXPECT_EQ(modes.notified, std::vector<BackupLocation*>{location.get()});
    EXPECT_TRUE(location->isFullSyncMode());
    EXPECT_TRUE(fileAt(root).fullSync);
    location->setName("Renamed");
    EXPECT_EQ(fileAt(root).name, "Renamed");
    // A new name is saved but is no change of mode, so the count stays at the one from before.
    EXPECT_EQ(modes.notified.size(), 1u);
}

TEST_F(FileSystemLocationTest, TheFolderIsFoundWhereTheUserPointsAndKeepsItsChunks) {
    const std::vector<Chunk> batch = chunks.archiveVersions("b.txt", 1, 3000);
    // The chosen root is usb1/Corvane/me, which is why moving the Corvane folder below takes the
    // whole location along.
    std::unique_ptr<FileSystemLocation> location =
        created(AddFileSystemLocationBase::chooseDrivePathRoot(at("usb1"), "me"));
    location->connect();
    ASSERT_EQ(location->backupChunks(batch, nullptr), batch);

    // The disk comes back as usb2; not a removable-drive location, so only the user can find it.
    fs::rename((at("usb1") / L"Corvane").toUTF8(), (at("usb2") / L"Corvane").toUTF8());
    EXPECT_EQ(messageOfThrown<NetworkException>([&] { location->connect(); }),
              "Failed to connect to FileSystemLocation");
    EXPECT_EQ(drives.calls, 0);
    // Empties the recorder, so that the checks below see only the pings caused by findLocation():
    // none when nothing is found, and one with the location's ID when it is.
    pings.take();
    EXPECT_FALSE(location->findLocation(at("usb1")));
    EXPECT_TRUE(pings.take().empty());
    EXPECT_TRUE(location->findLocation(at("usb2")));
    EXPECT_EQ(pings.take(), std::vector<std::string>{location->getUniqueID().toString()});
    EXPECT_EQ(location->getRootDir(), at("usb2") / L"Corvane" / L"me");
    // Finding the folder only moves the root; the location is connected again before chunks are
    // read from it.
    location->connect();

    const FilePath out = toFilePath(chunks.folder("out")) / L"chunk";
    EXPECT_EQ(location->recoverChunks(batch, {out}, nullptr), std::vector<int32_t>{CHUNK_RECOVERED});
}

TEST_F(FileSystemLocationTest, ARemovableDriveIsSearchedWhenConnecting) {
    // Made as a removable drive, so connect() may look for data/loc on each listed drive without
    // the user's help, unlike in the test above.
    std::unique_ptr<FileSystemLocation> location = created(at("usb1/data/loc"), true);
    fs::rename((at("usb1") / L"data").toUTF8(), (at("usb2") / L"data").toUTF8());
    drives.drives = {at("usb2"), at("usb1")};
    location->connect();
    EXPECT_EQ(location->getRootDir(), at("usb2/data/loc"));
    EXPECT_EQ(fileAt(at("usb2/data/loc")).rootDir, at("usb2/data/loc"));
}

// The whole round: the chunks of three archived versions of one file go to a disk location; after
// a restart the location, rebuilt from its saved element, gives them back into another folder,
// where they are decrypted, joined and decoded into the three versions' bytes.
// An index that is there but cannot hold a row: the location does not count as connected, and
// the failure is a warning, not a debug line.
TEST_F(FileSystemLocationTest, AnIndexWithoutItsTableFailsTheConnection) {
    const FilePath root = at("disk");
    std::unique_ptr<FileSystemLocation> location = created(root);
    location->connect();
    ASSERT_TRUE(location->isConnected());
    const fs::path index = (root / L"index.db").toUTF8();
    // SQLite takes an empty file for a database without tables, but rejects 4096 bytes of x as no
    // database at all, so the two cases fail in different ways and must look the same from
    // outside.
    const std::pair<const char*, std::string> cases[] = {
        {"emptied to 0 bytes", ""},
        {"not a database", std::string(4096, 'x')},
    };
    for (const auto& [what, content] : cases) {
        // The temporary stream is closed at the end of this statement, so the new content is on
        // disk before connect() opens the index.
        std::ofstream(index, std::ios::binary | std::ios::trunc) << content;
        // A new capture for each case, so that the warning of the first cannot satisfy the second.
        Testing::LogFileCapture log(2);
        const std::string message = messageOfThrown<NetworkException>([&] { location->connect(); });
        EXPECT_NE(message.find("index"), std::string::npos) << what << ": " << message;
        EXPECT_FALSE(location->isConnected()) << what;
        EXPECT_FALSE(location->isConnecting(nullptr)) << what;
        const auto lines = log.messages();
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& line) {
                                   return line.rfind("Cannot connect to the disk location", 0) == 0;
                               }),
                  lines.end())
            << what;
    }
    // Puts a usable index in place of the broken one, after which the same object connects again.
    location->createIndexDatabase();
    location->connect();
    EXPECT_TRUE(location->isConnected());
}

TEST_F(FileSystemLocationTest, ThreeVersionsGoToTheDiskAndComeBackByteForByte) {
    // 5 * 1048576 + 321 gives 5243201 bytes, enough for version 0 to be split into several chunks.
    std::vector<std::string> contents{Testing::ArchivedChunks::content("big", 0, 5 * 1024 * 1024 + 321)};
    for (int v = 1; v < 3; ++v) {
        std::string next = contents.back();
        // Version 1 changes the bytes at 4099, 1052675 and so on in steps of 1 MiB, five in all;
        // version 2 starts at 8198. The XOR value is 0x11 or 0x22, never 0, so each byte visited
        // really changes, and the versions differ little enough to suit deltas.
        for (size_t pos = static_cast<size_t>(v) * 4099; pos < next.size(); pos += 1048576)
            next[pos] = static_cast<char>(next[pos] ^ (0x11 * v));
        next += Testing::numbered("tail of version ", static_cast<size_t>(v));
        contents.push_back(next);
    }
    const std::vector<Chunk> all = chunks.archiveContents("big.bin", contents);
    const WatchedFile file = chunks.lastFile;
    ASSERT_GE(all.size(), 5u) << "version 0 alone is three chunks";

    // Outlives the block below, at whose end the first location is destroyed; this text is then
    // all that the second one is built from.
    std::string saved;
    {
        std::unique_ptr<FileSystemLocation> location = created(at("usb1/backup"));
        location->connect();
        // Compared sorted, since what matters is that every chunk was taken and not in which
        // order.
        ASSERT_EQ(sortedCopy(location->backupChunks(all, nullptr)), sortedCopy(all));
        saved = xmlOf(*location);
    }

    FileSystemLocation location(1, sources());
    XmlReader reader(saved);
    ASSERT_TRUE(location.deSerialise(&reader));
    location.connect();
    const fs::path second = chunks.folder("second");
    std::vector<FilePath> destinations;
    for (size_t i = 0; i < all.size(); ++i)
        destinations.push_back(toFilePath(second / Testing::numbered("chunk", i)));
    EXPECT_EQ(location.recoverChunks(all, destinations, nullptr),
              std::vector<int32_t>(all.size(), CHUNK_RECOVERED));

    // A delta can only be decoded against the plain bytes of the version before it, so the
    // versions are rebuilt in the order 0, 1, 2 and each result is kept for the next round.
    FilePath previous;
    for (uint32_t v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const FilePath stored = toFilePath(second / Testing::numbered("stored", v));
        for (size_t i = 0; i < all.size(); ++i) {
            // Leaves out the chunks of other versions. Those that remain are decrypted into the
            // same stored file one after the other, which joins the parts of version 0.
            if (all[i].id.version != v)
                continue;
            bytes header;
            Cryptography::decryptFile(destinations[i], chunks.keys.getFileKey(), chunks.keys.getPublicKey(),
                                      stored, true, &header, false);
            // The decrypted header carries the chunk's own record, which shows that each
            // destination received the chunk asked for at that index.
            EXPECT_EQ(fromBytes<Chunk>(header), all[i]);
        }
        // The joined file must equal the one the archiver kept locally. EXPECT_TRUE on the
        // comparison keeps a mismatch from printing megabytes of content.
        EXPECT_TRUE(Testing::TempDir::read(stored.toUTF8()) ==
                    Testing::TempDir::read(FileArchiver::getLocalVersionFile(file, v).toUTF8()));
        const FilePath plain = toFilePath(second / Testing::numbered("plain", v));
        // Version 0 is stored whole and needs no base; versions 1 and 2 are deltas.
        if (v == 0)
            FileArchiver::decompressWhole(stored, plain);
        else
            FileArchiver::decompressDelta(stored, previous, plain);
        EXPECT_TRUE(Testing::TempDir::read(plain.toUTF8()) == contents[v]);
        previous = plain;
    }
}

} // namespace
} // namespace Velmora
