/*
 * Keeps the archive's space accounts and decides from them whether there is room for more data.
 * Two running amounts, saved and loaded as XML together with the decompression cache, are set
 * against the user's allowances to give what remains. Free disk space is read through a
 * replaceable reader and remembered for a while under a mutex. Data received for others has to
 * pass both the disk check and the shared space check. Compression, deltas and archive file
 * handling are handed straight to Xdelta and ArchiveFiles.
 */
#include "archive/FileArchiver.h"

#include "archive/ArchiveFiles.h"
#include "archive/UIMessages.h"
#include "archive/XdeltaTool.h"
#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "supernode/SpaceAllowances.h"

#include <cerrno>

namespace Velmora {

FileArchiver* archiver = nullptr;

namespace {

constexpr uint64_t MEGABYTE = 1024 * 1024;

uint64_t readFreeDiskSpace(const FilePath& path) {
    return Platform::getFreeDiskSpace(path);
}

// The mount point of the path's volume: the folder the user knows as its drive.
FilePath driveOf(const FilePath& path) {
    FilePath drive = path;
    // The second condition ends the climb for a path that never reaches a drive root, such as a
    // relative one; its topmost folder is returned.
    while (!Platform::isDriveRoot(drive) && !drive.getParentFolder().empty())
        drive = drive.getParentFolder();
    return drive;
}

// Allowances come in megabytes, amounts in bytes: 5 megabytes are 5,242,880 bytes. With exactly
// that much used the result is 0 without a warning; one byte more logs the warning and still gives
// 0, as the unsigned subtraction would wrap.
uint64_t remainderOf(uint64_t megabytes, uint64_t used, const char* exceededWarning) {
    const uint64_t allowance = megabytes * MEGABYTE;
    if (used > allowance) {
        LOG_WARNING(exceededWarning);
        return 0;
    }
    return allowance - used;
}

} // namespace

FileArchiver::FileArchiver()
    : freeSpaceReader(readFreeDiskSpace), decoder(decompressionCache) {}

FileArchiver::~FileArchiver() {
    // The recurring download work holds a bare pointer to this archive, so it is taken out of its
    // manager before the members go. Does nothing when no work was started.
    stopThread();
}

void FileArchiver::serialise(xmlw::XmlStream& x) const {
    LOG_DEBUG(4, "Serialising FileArchiver");
    x << xmlw::tag("FileArchiver") << xmlw::attr("amountOfMyDataStoredRemotely")
      << ui64tos(amountOfMyDataStoredRemotely.get()) << xmlw::attr("amountOfOthersDataStoredLocally")
      << ui64tos(amountOfOthersDataStoredLocally.get());
    // The cache is written inside the archive's element, after the attributes; deSerialise reads
    // in the same order, so the two must change together.
    decompressionCache.serialise(x);
    x << xmlw::endtag();
}

// Returns false, with the amounts and the cache untouched, when the element is not found. A
// missing attribute leaves its amount as it was.
bool FileArchiver::deSerialise(XmlReader* reader) {
    LOG_DEBUG(4, "Deserialising FileArchiver");
    XMLNodeOrElement* element = getXMLElement(reader, "FileArchiver", true);
    if (!element)
        return false;
    if (element->hasAttribute("amountOfMyDataStoredRemotely"))
        amountOfMyDataStoredRemotely.set(stoui64(element->getAttribute("amountOfMyDataStoredRemotely")));
    if (element->hasAttribute("amountOfOthersDataStoredLocally"))
        amountOfOthersDataStoredLocally.set(
            stoui64(element->getAttribute("amountOfOthersDataStoredLocally")));
    decompressionCache.deSerialise(reader);
    LOG_DEBUG(3, "Beginning purge of decompressionCache");
    decompressionCache.pruneUnused();
    LOG_DEBUG(3, "Finished purge of decompressionCache");
    return true;
}

void FileArchiver::removeAmountOfMyDataStoredRemotely(uint64_t bytes) {
    // A failed subtraction is only logged; the caller does not learn of it.
    if (!amountOfMyDataStoredRemotely.subtract(bytes))
        LOG_WARNING("_amountOfMyDataStoredRemotely decremented below zero");
}

void FileArchiver::removeAmountOfOthersDataStoredLocally(uint64_t bytes) {
    if (!amountOfOthersDataStoredLocally.subtract(bytes))
        LOG_WARNING("_amountOfOthersDataStoredLocally decremented below zero");
}

uint64_t FileArchiver::getRemainingBackupAllowance() const {
    const SpaceAllowances* allowances = globalSpaceAllowances;
    // Without allowances the total counts as 0, so nothing remains.
    return remainderOf(allowances ? allowances->getTotalBackupAllowance() : 0,
                       amountOfMyDataStoredRemotely.get(), "I have exceeded my backup allowance");
}

uint64_t FileArchiver::getRemainingSharedSpace() const {
    const SpaceAllowances* allowances = globalSpaceAllowances;
    return remainderOf(allowances ? allowances->getTotalSharedSpace() : 0,
                       amountOfOthersDataStoredLocally.get(), "My shared space limit has been exceeded");
}

// Compares and reserves nothing. With 1000 bytes free and a margin of 200, a request for 800
// passes and one for 801 is refused, which also queues a warning for the user.
bool FileArchiver::checkFreeDiskSpace(uint64_t bytes) {
    uint64_t freeSpace;
    {
        FunctionMutexLock lock(freeSpaceMutex);
        if (freeSpaceReadAt.isOutOfDateMs(FREE_SPACE_READING_MS)) {
            freeDiskSpace = freeSpaceReader(DATA_ROOT_DIR);
            freeSpaceReadAt = Platform::getCurrentTime();
        }
        // Copied under the lock, so that the comparison and the warning run without holding it.
        freeSpace = freeDiskSpace;
    }
    // Written so that a request near the 64-bit limit cannot wrap round.
    if (bytes > freeSpace || freeSpace - bytes < FREE_SPACE_MARGIN) {
        queueRunningOutOfHDSpaceWarning(driveOf(DATA_ROOT_DIR));
        return false;
    }
    return true;
}

void FileArchiver::setFreeSpaceReader(FreeSpaceReader reader) {
    FunctionMutexLock lock(freeSpaceMutex);
    freeSpaceReader = reader ? std::move(reader) : FreeSpaceReader(readFreeDiskSpace);
    // Makes the remembered reading out of date, so the next check asks the new reader instead of
    // using the old one's figure.
    freeSpaceReadAt = TimeStamp(0);
}

bool FileArchiver::canAcceptReceivedData(UniqueID, uint64_t bytes) {
    // The disk is checked first: when it is short, the user's warning is queued whatever the
    // shared space would allow. The sender's ID plays no part.
    return checkFreeDiskSpace(bytes) && bytes <= getRemainingSharedSpace();
}

FilePath FileArchiver::getReceivedChunkFolder(const UniqueID& owner) {
    // The folder is named after the owner's ID, so a chunk without an owner is refused by an
    // exception.
    if (owner.empty())
        THROW_EXCEPTION(InvalidArgException("Received chunk has no owner"));
    return OTHER_PEOPLES_FILES_DIR / FilePath(owner.toString());
}

std::wstring FileArchiver::getXdeltaFlushOption() {
    return Xdelta::getFlushOption();
}

// A delta holds the differences from the reference, so decompressDelta needs a reference with the
// same content to rebuild the file.
void FileArchiver::compressDelta(FilePath file, FilePath reference, FilePath output) {
    Xdelta::compressDelta(file, reference, output);
}

void FileArchiver::compressWhole(FilePath file, FilePath output) {
    Xdelta::compressWhole(file, output);
}

void FileArchiver::decompressDelta(FilePath stored, FilePath reference, FilePath output) {
    Xdelta::decompressDelta(stored, reference, output);
}

void FileArchiver::decompressWhole(FilePath stored, FilePath output) {
    Xdelta::decompressWhole(stored, output);
}

FilePath FileArchiver::getArchiveFilePath(const FilePath& watchedFile, uint32_t version) {
    return ArchiveFiles::getArchiveFilePath(watchedFile, version);
}

void FileArchiver::copyFile(const FilePath& from, const FilePath& to) {
    ArchiveFiles::copyFile(from, to);
}

} // namespace Velmora
