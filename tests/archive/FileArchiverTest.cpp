/*
 * Drives the archive's byte totals, its limits on backup space, shared space and free disk space,
 * the folder for received chunks, and the counters behind the download progress display. Totals
 * are saved to XML text and read back into a second archive, so what survives has gone through the
 * text. The limits depend on process-wide state: small helper classes put themselves into global
 * pointers while they live, and a fake clock moves time by exact steps. An archive and its helpers
 * therefore have to be alive together, with the helper made before the calls that reach it.
 */
#include "archive/FileArchiver.h"

#include "ArchiveTestSupport.h"
#include "archive/DownloadTransferProgress.h"
#include "archive/UIMessages.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "supernode/BandwidthMeasure.h"
#include "supernode/SpaceAllowances.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "watch/UIProgressCallback.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::ArchiveFolders;
using Testing::pathOf;

std::string xmlOf(const FileArchiver& archive) {
    std::ostringstream out;
    {
        // The block ends the writer's life before the text is taken, so anything it writes out on
        // destruction is in the returned string as well.
        xmlw::XmlStream x(out);
        archive.serialise(x);
    }
    return out.str();
}

// Gives back what deSerialise returns, which the tests read as "the element was found", not as
// "each attribute was valid".
bool load(FileArchiver& archive, const std::string& xml) {
    XmlReader reader(xml);
    return archive.deSerialise(&reader);
}

// Counts whole messages that are equal to the text. A message that merely contains it does not
// count, so the expected strings have to match the logged wording exactly.
size_t countOf(const std::vector<std::string>& messages, const std::string& text) {
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), text));
}

class FileArchiverTest : public testing::Test {
protected:
    ArchiveFolders folders;
};

TEST_F(FileArchiverTest, TotalsRoundTripThroughTheElementAtTheirLargest) {
    FileArchiver archive;
    // ~uint64_t(0) is 2^64 - 1, a value that a signed or floating-point step on the way would
    // spoil. The other total is one smaller, so that swapped attributes would show.
    archive.addAmountOfMyDataStoredRemotely(~uint64_t(0));
    archive.addAmountOfOthersDataStoredLocally(~uint64_t(0) - 1);
    const std::string xml = xmlOf(archive);
    // The searched text runs from the tag's name to its closing bracket, so it also fixes the
    // order of the two attributes and that no third one follows them.
    EXPECT_NE(xml.find("<FileArchiver amountOfMyDataStoredRemotely=\"18446744073709551615\" "
                       "amountOfOthersDataStoredLocally=\"18446744073709551614\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<DecompressionCache"), std::string::npos) << xml;

    FileArchiver loaded;
    EXPECT_TRUE(load(loaded, xml));
    EXPECT_EQ(loaded.getAmountOfMyDataStoredRemotely(), ~uint64_t(0));
    EXPECT_EQ(loaded.getAmountOfOthersDataStoredLocally(), ~uint64_t(0) - 1);
}

TEST_F(FileArchiverTest, ReadingTheElementTable) {
    struct Case {
        const char* xml;
        bool found;
        uint64_t mine, others;
    };
    // The rows tell three outcomes apart. Without the element the load reports false and both
    // totals stay at 7 and 9. An absent attribute leaves its total alone, as the 9 beside the 12
    // shows. A present attribute always replaces the total: "34kB" gives its leading digits, 34,
    // and "x", which has none, gives 0 and not the earlier 9.
    const Case cases[] = {
        {"<BackupManager></BackupManager>", false, 7, 9},
        {"<FileArchiver></FileArchiver>", true, 7, 9},
        {"<FileArchiver amountOfMyDataStoredRemotely=\"12\"></FileArchiver>", true, 12, 9},
        {"<FileArchiver amountOfMyDataStoredRemotely=\"34kB\" "
         "amountOfOthersDataStoredLocally=\"x\"></FileArchiver>",
         true, 34, 0},
    };
    for (const Case& c : cases) {
        FileArchiver archive;
        // Starting values other than zero, and different from each other, make "left alone"
        // distinguishable from "reset" and from "mixed up".
        archive.addAmountOfMyDataStoredRemotely(7);
        archive.addAmountOfOthersDataStoredLocally(9);
        EXPECT_EQ(load(archive, c.xml), c.found) << c.xml;
        EXPECT_EQ(archive.getAmountOfMyDataStoredRemotely(), c.mine) << c.xml;
        EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), c.others) << c.xml;
        EXPECT_EQ(archive.getDecompressionCache().getCount(), 0u);
    }
}

// Saved entries come back with their files; those not used for 30 days go, with their files,
// when the element is read.
TEST_F(FileArchiverTest, TheCacheComesBackAndIsPrunedAtLoad) {
    // Declared before the archives so that it is still in force while they are used and destroyed;
    // the test moves through a month without waiting.
    Testing::FakeClock clock;
    const WatchedFileRun run(UniqueID("me"), FilePathEncrypted("ENCa"), TimeStamp(5));
    const WatchedFileRun other(UniqueID("me"), FilePathEncrypted("ENCb"), TimeStamp(6));
    const WatchedVersionID old(run, 0, TimeStamp(1), 10, "\1\2\3\4", "\5\6\7\10", 20);
    const WatchedVersionID recent(other, 2, TimeStamp(2), 11, "\1\2\3\5", "\5\6\7\11", 21);
    std::string xml;
    FilePath oldFile, recentFile;
    {
        // The first archive is destroyed at the end of this block. What the second one knows of
        // the entries can then come just from the XML text and the files on the disk.
        FileArchiver archive;
        // The path that add returns is kept, since the test looks at that file again after the
        // archive that made it is gone.
        oldFile = archive.getDecompressionCache().add(old, pathOf(folders.write("a", "old content")));
        clock.advanceMs(2LL * 86400000);
        recentFile =
            archive.getDecompressionCache().add(recent, pathOf(folders.write("b", "recent content")));
        xml = xmlOf(archive);
    }
    EXPECT_TRUE(Platform::doesFileExist(oldFile)); // the files outlive the object
    EXPECT_NE(xml.find("<Entry size=\"11\" lastUsed=\""), std::string::npos) << xml;

    // The LL matters: 29 * 86400000 is 2505600000, more than the 2147483647 that a 32-bit int can
    // hold.
    clock.advanceMs(29LL * 86400000); // the first entry is 31 days old, the second 29
    FileArchiver loaded;
    // An assertion that stops the test, as nothing below means anything when the element was not
    // read.
    ASSERT_TRUE(load(loaded, xml));
    EXPECT_EQ(loaded.getDecompressionCache().getCount(), 1u);
    FilePath found;
    EXPECT_TRUE(loaded.getDecompressionCache().get(recent, found));
    EXPECT_EQ(found, recentFile);
    EXPECT_FALSE(loaded.getDecompressionCache().get(old, found));
    EXPECT_FALSE(Platform::doesFileExist(oldFile));
    // The first and the last place of the attribute coincide when there is no second one; the
    // count of 1 checked above shows that an entry is there to be written.
    EXPECT_EQ(xmlOf(loaded).find("lastUsed"), xmlOf(loaded).rfind("lastUsed")); // one entry written
}

// Eight threads change both totals at once. If an addition were a separate read and write, two
// threads could read the same value and one change would vanish, leaving the sums at the end
// short.
TEST_F(FileArchiverTest, ConcurrentChangesToTheTotalsLoseNothing) {
    FileArchiver archive;
    // The start is high enough that no order of the threads reaches zero, where a removal would be
    // cut short and the sum would no longer come out. At worst the four even threads finish first
    // and take away 4 * 20000 * 3 = 240000, which leaves 760000.
    archive.addAmountOfOthersDataStoredLocally(1000000);
    std::vector<std::thread> threads;
    // The thread number is captured by copy because the loop goes on changing t. The archive is
    // captured by reference, which holds because all threads are joined before it goes out of
    // scope.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&archive, t] {
            for (int i = 0; i < 20000; ++i) {
                archive.addAmountOfMyDataStoredRemotely(3);
                // Odd threads add 5 and take 2, even ones add 2 and take 5. Each thread adds
                // before it takes, so its own removal never runs ahead of its own addition.
                archive.addAmountOfOthersDataStoredLocally(t % 2 ? 5 : 2);
                archive.removeAmountOfOthersDataStoredLocally(t % 2 ? 2 : 5);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // 8 threads times 20000 rounds times 3 bytes: 480000.
    EXPECT_EQ(archive.getAmountOfMyDataStoredRemotely(), 8u * 20000 * 3);
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 1000000u); // +3 and -3 per pair of threads
}

TEST_F(FileArchiverTest, TakingMoreThanTheTotalLeavesZeroAndWarns) {
    Testing::LogFileCapture log(2);
    FileArchiver archive;
    archive.addAmountOfMyDataStoredRemotely(4);
    // Taking 10 from 4 has to stop at 0. Plain unsigned subtraction would wrap to 2^64 - 6 and
    // make the total look enormous.
    archive.removeAmountOfMyDataStoredRemotely(10);
    EXPECT_EQ(archive.getAmountOfMyDataStoredRemotely(), 0u);
    archive.addAmountOfOthersDataStoredLocally(4);
    archive.removeAmountOfOthersDataStoredLocally(4); // exactly the total: no warning
    archive.removeAmountOfOthersDataStoredLocally(1);
    EXPECT_EQ(archive.getAmountOfOthersDataStoredLocally(), 0u);
    const auto messages = log.messages();
    // One warning for each total. For the second total this also shows that the removal of exactly
    // 4 from 4 was silent, since the later removal of 1 accounts for the single message.
    EXPECT_EQ(countOf(messages, "_amountOfMyDataStoredRemotely decremented below zero"), 1u);
    EXPECT_EQ(countOf(messages, "_amountOfOthersDataStoredLocally decremented below zero"), 1u);
}

// Stands in for the program's space settings, with both figures in megabytes. It installs itself
// in the global pointer on construction, so a test needs no more than a local variable declared
// before the archive is asked for what remains.
class Allowances : public SpaceAllowances {
public:
    Allowances(uint32_t backup, uint32_t shared) : backup(backup), shared(shared) {
        globalSpaceAllowances = this;
    }
    // Sets the pointer to null and does not bring back an earlier object, so two of these must not
    // be alive at the same time.
    ~Allowances() override { globalSpaceAllowances = nullptr; }
    uint32_t getTotalBackupAllowance() const override { return backup; }
    uint32_t getTotalSharedSpace() const override { return shared; }
    uint32_t backup, shared;
};

TEST_F(FileArchiverTest, RemaindersAtAndPastTheirLimits) {
    Testing::LogFileCapture log(2);
    Allowances allowances(1, 4096); // 1 MB of backups; 4 GiB shared, past 32 bits in bytes
    FileArchiver archive;
    EXPECT_EQ(archive.getRemainingBackupAllowance(), 1048576u);
    EXPECT_EQ(archive.getRemainingSharedSpace(), 4096ull * 1048576);
    // Fills the allowance to the byte: nothing remains, but the limit is not passed and no message
    // is due. The single byte added afterwards is what brings the message, while the remainder
    // stays at 0 instead of wrapping.
    archive.addAmountOfMyDataStoredRemotely(1048576);
    EXPECT_EQ(archive.getRemainingBackupAllowance(), 0u);
    EXPECT_EQ(countOf(log.messages(), "I have exceeded my backup allowance"), 0u);
    archive.addAmountOfMyDataStoredRemotely(1);
    EXPECT_EQ(archive.getRemainingBackupAllowance(), 0u);
    EXPECT_EQ(countOf(log.messages(), "I have exceeded my backup allowance"), 1u);

    // 4096 * 1048576 is 2^32, which would become 0 in 32 bits; hence the ull. With all but 10
    // bytes used, 10 remain, and the next 11 go one byte past the limit.
    archive.addAmountOfOthersDataStoredLocally(4096ull * 1048576 - 10);
    EXPECT_EQ(archive.getRemainingSharedSpace(), 10u);
    archive.addAmountOfOthersDataStoredLocally(11);
    EXPECT_EQ(archive.getRemainingSharedSpace(), 0u);
    EXPECT_EQ(countOf(log.messages(), "My shared space limit has been exceeded"), 1u);
}

// Records the messages with their back-off, and drops one equal to a message queued within its
// back-off as the user interface does.
class RecordingUI : public UIMessageQueue {
public:
    // Registers itself as the place where messages go for as long as it lives, and unregisters in
    // the destructor so that no pointer to a dead local stays behind.
    RecordingUI() { setUIMessageQueue(this); }
    ~RecordingUI() override { setUIMessageQueue(nullptr); }
    void addUIMessage(const UIMessage& message, uint64_t backOffMs) override {
        // Recorded before the check for repeats, so offered holds each call made while queued
        // holds just those that got through.
        offered.push_back({message, backOffMs});
        // The age of the queued message is measured against the back-off of the new one. A dropped
        // repeat does not renew the earlier time, so a steady stream of equal messages still gets
        // one through after each back-off.
        for (const auto& [earlier, at] : queued)
            if (earlier == message && !at.isOutOfDateMs(backOffMs))
                return;
        queued.push_back({message, Platform::getCurrentTime()});
    }
    std::vector<std::pair<UIMessage, uint64_t>> offered;
    std::vector<std::pair<UIMessage, TimeStamp>> queued;
};

TEST_F(FileArchiverTest, FreeSpaceMarginReadingAgeAndWarning) {
    Testing::FakeClock clock;
    RecordingUI ui;
    FileArchiver archive;
    // The reader below captures this by reference: changing it later changes what the next reading
    // finds, but not what the archive remembers from the last one.
    uint64_t freeSpace = 100 * 1048576;
    int readings = 0;
    FilePath readAt;
    archive.setFreeSpaceReader([&](const FilePath& path) {
        ++readings;
        readAt = path;
        return freeSpace;
    });
    // The largest request that fits: room plus the margin is exactly the free space. One byte more
    // has to be refused.
    const uint64_t room = freeSpace - FileArchiver::FREE_SPACE_MARGIN;
    EXPECT_TRUE(archive.checkFreeDiskSpace(room));
    EXPECT_EQ(readAt, DATA_ROOT_DIR);
    EXPECT_TRUE(ui.offered.empty());
    EXPECT_FALSE(archive.checkFreeDiskSpace(room + 1));
    // Added to the margin in 64 bits, this request would wrap to the margin minus 1 and seem to
    // fit.
    EXPECT_FALSE(archive.checkFreeDiskSpace(~uint64_t(0))); // no wrap-round
    EXPECT_EQ(readings, 1);                                 // one reading serves 30 s
    // Both refusals offered a message and the accepted request offered none. An assertion, because
    // the next lines index into the list.
    ASSERT_EQ(ui.offered.size(), 2u);
    EXPECT_EQ(ui.offered[0].first.type, UI_MESSAGE_RUNNING_OUT_OF_HD_SPACE);
    EXPECT_EQ(ui.offered[0].second, static_cast<uint64_t>(NO_HD_SPACE_ALLOWANCE_WARNING_BACKOFF_MS));
    // The drive: the mount point of the data folder's volume.
    const FilePath drive(ui.offered[0].first.text);
    EXPECT_TRUE(Platform::isDriveRoot(drive)) << ui.offered[0].first.text;
    // The second half covers a data folder that is itself the mount point, which is not its own
    // descendant.
    EXPECT_TRUE(DATA_ROOT_DIR.isDescendentOf(drive) || DATA_ROOT_DIR == drive);
    EXPECT_EQ(ui.queued.size(), 1u); // one warning within the back-off

    // One more free byte makes room + 1 fit, but the answer can change only once the disk is read
    // again. That makes the result show which reading was used.
    freeSpace += 1;
    clock.advanceMs(30000);
    EXPECT_FALSE(archive.checkFreeDiskSpace(room + 1)); // the reading is exactly 30 s old: kept
    clock.advanceMs(1);
    EXPECT_TRUE(archive.checkFreeDiskSpace(room + 1));
    EXPECT_EQ(readings, 2);
}

TEST_F(FileArchiverTest, TheDiskItselfIsRead) {
    FileArchiver archive;
    // The expected answer is worked out from the same disk, because the machine running the test
    // may have less free than the margin. Even a request for 0 bytes needs the margin.
    const bool roomForMargin = fs::space(DATA_ROOT_DIR.toUTF8()).available >= FileArchiver::FREE_SPACE_MARGIN;
    EXPECT_EQ(archive.checkFreeDiskSpace(0), roomForMargin);
    EXPECT_FALSE(archive.checkFreeDiskSpace(uint64_t(1) << 62)); // no disk has 4 EiB free
    DATA_ROOT_DIR = pathOf(folders.dir.path() / "no-such-folder");
    // A new archive is needed here: the first one already has a reading, which would serve for 30
    // s and hide that the folder is missing.
    FileArchiver fresh;
    EXPECT_THROW(fresh.checkFreeDiskSpace(0), FileException);
}

// Received data has to pass two separate limits, the shared space and the free disk space. Each is
// brought to its edge while the other has plenty of room, so a refusal can be put down to one of
// them.
TEST_F(FileArchiverTest, AcceptingReceivedDataAtTheBoundaries) {
    Testing::FakeClock clock;
    RecordingUI ui;
    Allowances allowances(0, 10); // 10 MB shared
    FileArchiver archive;
    uint64_t freeSpace = 200 * 1048576;
    archive.setFreeSpaceReader([&](const FilePath&) { return freeSpace; });
    // Leaves exactly 5000 bytes of the 10 MB share.
    archive.addAmountOfOthersDataStoredLocally(10 * 1048576 - 5000);
    const UniqueID sender("buddy");
    EXPECT_TRUE(archive.canAcceptReceivedData(sender, 5000)); // exactly the shared space left
    EXPECT_FALSE(archive.canAcceptReceivedData(sender, 5001));
    EXPECT_TRUE(ui.offered.empty()); // the disk had room
    // The disk decides too, with its margin, and says so.
    freeSpace = FileArchiver::FREE_SPACE_MARGIN + 4999;
    // Steps just past the 30 s for which a reading is kept; otherwise the earlier 200 MB would
    // still be used and the request accepted.
    clock.advanceMs(30001);
    // The share would still take 5000 bytes, but with the margin the disk is one byte short. The
    // 4999 bytes below fit exactly.
    EXPECT_FALSE(archive.canAcceptReceivedData(sender, 5000));
    EXPECT_EQ(ui.offered.size(), 1u);
    EXPECT_TRUE(archive.canAcceptReceivedData(UniqueID("!location"), 4999)); // whoever sends
}

TEST(ReceivedChunkFolderTest, OneFolderPerOwnerInsideTheShare) {
    // The folder is a global that other tests use too. The checks below are of the kind that
    // carries on after a failure, so the line that puts it back is still reached.
    const FilePath saved = OTHER_PEOPLES_FILES_DIR;
    OTHER_PEOPLES_FILES_DIR = FilePath(L"/data/OtherPeoplesFiles");
    EXPECT_EQ(FileArchiver::getReceivedChunkFolder(UniqueID("buddy_7")),
              FilePath(L"/data/OtherPeoplesFiles/buddy_7"));
    EXPECT_EQ(FileArchiver::getReceivedChunkFolder(UniqueID("buddy_7")).getParentFolder(),
              OTHER_PEOPLES_FILES_DIR);
    // An identifier made without text can exist and is refused here, when a folder is asked for.
    // The empty text in the loop below is refused earlier, by the constructor that takes text.
    EXPECT_EXCEPTION_MESSAGE(FileArchiver::getReceivedChunkFolder(UniqueID()), InvalidArgException,
                             "Received chunk has no owner");
    // An owner's text that could leave the share never becomes an identifier at all.
    for (const char* hostile : {"..", "../x", "a/b", "!../..", ""})
        EXPECT_THROW(UniqueID{hostile}, InvalidArgException) << hostile;
    OTHER_PEOPLES_FILES_DIR = saved;
}

TEST(DownloadProgressCountersTest, CountsEstimateAndResetAfterTheLastChunk) {
    DownloadProgressCounters counters;
    counters.addExpected(3, 3000);
    // The argument is how many chunks ended, and bytes are counted apart from chunks. So far that
    // makes 1 of 3 chunks and 1000 of 3000 bytes.
    counters.chunkTransferEnded(1);
    counters.chunkBytesTransferred(1000);
    uint64_t done, total, remaining;
    counters.getProgress(done, total, remaining, 500.0);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(remaining, 4000u); // 2000 bytes at 500 bytes a second
    // With a rate of zero and bytes still to come no time can be worked out, so a marker value is
    // returned instead of a division by zero.
    counters.getProgress(done, total, remaining, 0.0);
    EXPECT_EQ(remaining, DownloadProgressCounters::UNKNOWN_REMAINING_MS);
    // 3500 bytes have now come of 3000 expected. The difference must not wrap, and with nothing
    // left the time is 0 even though the rate is zero.
    counters.chunkBytesTransferred(2500); // more than expected
    counters.getProgress(done, total, remaining, 0.0);
    EXPECT_EQ(remaining, 0u);
    // 1 + 2 reaches the 3 chunks expected, which clears chunks and bytes together, so the next
    // download starts counting from nothing.
    counters.chunkTransferEnded(2);
    counters.getProgress(done, total, remaining, 500.0);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(counters.getBytesReceived(), 0u);
    EXPECT_EQ(counters.getBytesExpected(), 0u);
}

// The reports of the download activity as the user interface's list receives them.
class RecordingActivities : public UIActivities {
public:
    void setActivityProgress(const ActivityID& id, const ActivityProgress& progress,
                             uint64_t lapseMs) override {
        // Guards the list against reports from other threads; all() takes the same lock and
        // returns a copy, which the caller can walk without holding it.
        std::lock_guard<std::mutex> guard(lock);
        reports.push_back({id, progress, lapseMs});
    }
    void setActivityProgressUnknown(const ActivityID&, uint64_t) override {}
    void removeActivity(const ActivityID&) override {}
    struct Report {
        ActivityID id;
        ActivityProgress progress;
        uint64_t lapseMs;
    };
    std::vector<Report> all() {
        std::lock_guard<std::mutex> guard(lock);
        return reports;
    }

private:
    std::mutex lock;
    std::vector<Report> reports;
};

// While chunks arrive the download activity shows the chunks done of those expected, the rate of
// the two download meters and the time left, at each chunk's end and at most every 500 ms of
// bytes; outside a download nothing is reported.
TEST(DownloadProgressCountersTest, WhileChunksArriveTheDownloadActivityShowsChunksRateAndTimeLeft) {
    Testing::FakeClock clock;
    RecordingActivities activities;
    setUIActivities(&activities);
    BandwidthMeasure internet(nullptr, nullptr);
    DownloadProgressCounters counters;
    counters.setMeters(&internet, nullptr);
    DownloadTransferProgress transfer(counters);
    transfer.setMeter(&internet);
    counters.addExpected(2, 2000000);
    // Not reported, but counted: these 1000 bytes are part of the sum that the time left is
    // checked against below. Ending 0 chunks leaves the count of finished ones as it was.
    transfer.bytesTransferred(1000);
    transfer.transferEnded(0);
    EXPECT_TRUE(activities.all().empty()) << "no download is running";

    counters.setReporting(true);
    // Three reports follow. The first comes at 600 ms with 500000 bytes; the 1000 bytes at the
    // same moment are too soon for another; at 1600 ms the 499000 bytes bring the second, and the
    // chunk's end right after it the third.
    clock.advanceMs(600);
    transfer.bytesTransferred(500000);
    transfer.bytesTransferred(1000); // within 500 ms of the last report
    clock.advanceMs(1000);
    transfer.bytesTransferred(499000);
    transfer.transferEnded(1); // a chunk's end is always reported
    const std::vector<RecordingActivities::Report> reports = activities.all();
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.id.type, ActivityType::DOWNLOADING_FILES);
        EXPECT_EQ(report.id.item, "");
        EXPECT_EQ(report.progress.total, 2u);
        EXPECT_GT(report.lapseMs, 0u) << "a report left behind by an ended download lapses";
    }
    EXPECT_EQ(reports[0].progress.done, 0u);
    EXPECT_EQ(reports[2].progress.done, 1u);
    const ActivityProgress& last = reports[2].progress;
    ASSERT_GT(last.bytesPerSecond, 0);
    const uint64_t received = 1000 + 500000 + 1000 + 499000;
    // Worked out from the rate in the report itself, so the check does not depend on how the meter
    // averages. 999000 bytes are left.
    EXPECT_EQ(last.remainingMs, static_cast<int64_t>(static_cast<double>(2000000 - received) /
                                                     static_cast<double>(last.bytesPerSecond) * 1000.0));

    counters.setReporting(false);
    transfer.transferEnded(1);
    EXPECT_EQ(activities.all().size(), 3u);
    // The recorder is a local variable, so the global pointer to it is cleared before it goes
    // away.
    setUIActivities(nullptr);
}

} // namespace
} // namespace Velmora
