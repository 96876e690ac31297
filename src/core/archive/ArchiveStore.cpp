// Storing versions in the local archive: FileArchiver::archiveNewVersion and
// FileArchiver::rebuildZerothVersion.

#include "archive/ArchiveFiles.h"
#include "archive/FileArchiver.h"
#include "archive/NewVersion.h"
#include "archive/VersionBackupQueue.h"
#include "archive/WatchedFileVersions.h"
#include "archive/XdeltaTool.h"
#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/SharedOpen.h"
#include "platform/Thread.h"
#include "platform/Utilities.h"
#include "streams/TempFiles.h"
#include "streams/crypto/Hashes.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "xdelta3/StoreOnly.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora {

namespace {

// Larger files are encoded into the temporary folder and moved into the archive when complete.
constexpr uint64_t LARGE_FILE_THRESHOLD = 1048576;
const wchar_t* const ARCHIVE_SUFFIX = L".xd";

// The watched file opened with other writers denied, for as long as it is encoded. Writers
// outside the program take no such lock, so the file's state is compared before and after.
class ReadHandle {
public:
    explicit ReadHandle(const FilePath& path) : path(path) {
        file = Platform::sharedOpen(path, "rb", Platform::ShareMode::DenyWriters);
        if (!file)
            THROW_EXCEPTION(FileException("Couldn't open read handle to file", errno));
        haveState = Platform::getFileState(fileno(file), before);
    }
    ~ReadHandle() { close(); }
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;

    // The size and time of the file as it was opened, from the open's own look at it (the file
    // at the path when that look failed).
    uint64_t size() const { return haveState ? before.size : Platform::getFileSize(path); }
    TimeStamp time() const {
        return haveState ? TimeStamp(TimeStamp::UNIX_EPOCH_TICKS +
                                     before.modifiedSeconds * TimeStamp::TICKS_PER_SECOND +
                                     before.modifiedNanoseconds / 100)
                         : Platform::getFileModifiedTime(path);
    }
    int descriptor() const { return fileno(file); }
    // The permission bits of the open file (st_mode & 0777: never set-user-ID, set-group-ID or
    // sticky); none when the system does not tell.
    std::optional<uint16_t> mode() const {
        struct stat state;
        if (::fstat(fileno(file), &state) != 0)
            return std::nullopt;
        return static_cast<uint16_t>(state.st_mode & KEPT_MODE_BITS);
    }
    // The group of the open file; none when the system does not tell.
    std::optional<uint32_t> group() const {
        struct stat state;
        if (::fstat(fileno(file), &state) != 0)
            return std::nullopt;
        return static_cast<uint32_t>(state.st_gid);
    }

    // True when neither the open file nor the file now at its path changed size or time.
    bool unchanged(uint64_t expectedSize, TimeStamp expectedTime) const {
        Platform::FileState after;
        if (!haveState || !Platform::getFileState(fileno(file), after) || !(after == before))
            return false;
        try {
            const Platform::FileSizeAndTime now = Platform::getFileSizeAndTime(path);
            return now.size == expectedSize && now.modified == expectedTime;
        } catch (FileException&) {
            return false;
        }
    }
    void close() {
        if (file)
            Platform::sharedClose(file);
        file = nullptr;
    }

private:
    FilePath path;
    FILE* file = nullptr;
    Platform::FileState before;
    bool haveState = false;
};

// Deletes the file when the scope ends, unless it was kept.
class FileUntilKept {
public:
    FileUntilKept() = default;
    ~FileUntilKept() {
        if (!path.empty())
            tryDeleteFile(path);
    }
    FileUntilKept(const FileUntilKept&) = delete;
    FileUntilKept& operator=(const FileUntilKept&) = delete;
    void set(const FilePath& file) { path = file; }
    void keep() { path.clear(); }

private:
    FilePath path;
};

[[noreturn]] void failChangedWhileArchived(const FilePath& file) {
    LOG_WARNING("The file " + file.toUTF8() + " changed while it was being archived - will try again");
    THROW_EXCEPTION(FileException("Couldn't open read handle to file", EBUSY));
}

[[noreturn]] void failStoring(const FilePath& file, const std::string& what, const FilePath& path,
                              int error) {
    LOG_WARNING("Couldn't store " + file.toUTF8() + ": " + what + " " + path.toUTF8());
    THROW_EXCEPTION(FileException("Xdelta reported failure - probably file no longer exists", error));
}

// The whole open file, read through its descriptor: false when it holds other than size bytes.
bool readWhole(const ReadHandle& handle, const FilePath& file, uint64_t size, std::string& data) {
    // One byte more than expected, to see a file that grew.
    data.resize(static_cast<size_t>(size) + 1);
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n =
            ::pread(handle.descriptor(), data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failStoring(file, "cannot read", file, errno);
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return got == size;
}

// A new stored file holding the data, written at once. What lies at its path already (nothing, as
// the names are unique) is removed first, as the tool's forced overwrite would.
void writeStoredFile(const FilePath& file, const FilePath& output, const std::string& data) {
    const std::string native = output.toUTF8();
    int descriptor = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno == EEXIST) {
        Platform::deleteFile(output);
        descriptor = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (descriptor < 0)
        failStoring(file, "cannot create", output, errno);
    for (size_t written = 0; written < data.size();) {
        const ssize_t n = ::write(descriptor, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n == 0 ? EIO : errno;
            ::close(descriptor);
            tryDeleteFile(output);
            failStoring(file, "cannot write", output, error);
        }
        written += static_cast<size_t>(n);
    }
    if (::close(descriptor) != 0) {
        const int error = errno;
        tryDeleteFile(output);
        failStoring(file, "cannot write", output, error);
    }
}

// The group of the file as it was read, and the folders above it up to the chosen folder (its own
// first), as they are now: what a restore gives back besides the bytes and the mode. A folder that
// cannot be looked at ends the list there.
KeptAttributes attributesOf(const ReadHandle& handle, const FilePath& file, const FilePath& upTo) {
    KeptAttributes attributes;
    attributes.group = handle.group();
    if (upTo.empty() || !file.isDescendentOf(upTo))
        return attributes;
    for (FilePath folder = file.getParentFolder();
         !folder.empty() && attributes.folders.size() < KeptAttributes::MAX_FOLDERS;
         folder = folder.getParentFolder()) {
        Platform::FolderState state;
        if (!Platform::getFolderState(folder, state))
            break;
        attributes.folders.push_back(
            KeptFolder{static_cast<uint16_t>(state.mode & KEPT_MODE_BITS), state.modified});
        if (folder.equalsLiteral(upTo))
            break;
    }
    return attributes;
}

} // namespace

NewVersion::~NewVersion() {
    if (!unrecordedFile.empty())
        tryDeleteFile(unrecordedFile);
}

Version FileArchiver::archiveNewVersion(WatchedFile& watchedFile) {
    std::unique_ptr<NewVersion> version = prepareNewVersion(watchedFile);
    encodeNewVersion(*version);
    const Version recorded = recordNewVersion(*version);
    watchedFile = version->watchedFile;
    return recorded;
}

std::unique_ptr<NewVersion> FileArchiver::prepareNewVersion(WatchedFile& watchedFile) {
    return prepareNewVersion(watchedFile, watchedFile.getVersionCount());
}

std::unique_ptr<NewVersion> FileArchiver::prepareNewVersion(WatchedFile& watchedFile, uint32_t versionCount) {
    auto version = std::make_unique<NewVersion>();
    version->watchedFile = watchedFile;
    version->number = versionCount;
    // The plain previous version, pinned in the cache while the tool reads it.
    if (version->number > 0) {
        WatchedFileVersions run(watchedFile);
        version->reference = decoder.decode(run, version->number - 1, FilePath());
    }
    version->archivePath = getArchiveFilePath(watchedFile.getFile(), version->number) + ARCHIVE_SUFFIX;
    version->file = watchedFile.getFile();
    return version;
}

void FileArchiver::encodeNewVersion(NewVersion& version, const std::function<void(int)>& checkOpenFile) {
    const FilePath& file = version.file;
    const FilePath& archivePath = version.archivePath;
    struct TellIfNotStored {
        const FilePath& path;
        const int failing = std::uncaught_exceptions();
        ~TellIfNotStored() {
            if (std::uncaught_exceptions() > failing)
                ArchiveFiles::versionNotStoredAt(path);
        }
    } tellIfNotStored{archivePath};
    ReadHandle handle(file);
    if (checkOpenFile)
        checkOpenFile(handle.descriptor());
    const TimeStamp time = handle.time();
    const uint64_t size = handle.size();
    if (version.number == 0 && size < CorvaneXdelta::SMALL_FILE_SIZE) {
        // A small file is stored as it is (the encoding the tool's wrapper writes for it too): read
        // once through the open handle, its check values taken from memory, its stored file
        // written in one go.
        Thread::checkInterrupted();
        std::string data;
        if (!readWhole(handle, file, size, data))
            failChangedWhileArchived(file);
        const bytes fileCheck = Cryptography::hashBytes(data.data(), data.size());
        const std::string encoded = CorvaneXdelta::storeOnlyEncoding(data.data(), data.size());
        FileUntilKept outputFile;
        outputFile.set(archivePath);
        writeStoredFile(file, archivePath, encoded);
        if (!handle.unchanged(size, time))
            failChangedWhileArchived(file);
        version.mode = handle.mode();
        version.attributes = attributesOf(handle, file, version.keptFoldersUpTo);
        handle.close();
        version.checkDelta = Cryptography::hashBytes(encoded.data(), encoded.size());
        version.deltaSize = encoded.size();
        outputFile.keep();
        version.unrecordedFile = archivePath;
        version.size = size;
        version.time = time;
        version.fileCheck = fileCheck;
        version.encoded = true;
        return;
    }
    const bool viaTemporaryFile = size > LARGE_FILE_THRESHOLD;
    // A large file's check value is computed while the tool reads the same file, from the page
    // cache, instead of after it. It is read while the read handle is held, so the torn-file check
    // below covers it too. (A failing tool leaves through the future's destructor, which waits.)
    std::future<bytes> check = std::async(viaTemporaryFile ? std::launch::async : std::launch::deferred,
                                          [&file] { return Cryptography::hashFile(file); });
    const FilePath output = viaTemporaryFile ? getTempFilePath() : archivePath;
    FileUntilKept outputFile;
    outputFile.set(output);
    if (version.number == 0)
        Xdelta::compressWhole(file, output);
    else
        Xdelta::compressDelta(file, version.reference.path, output);
    const bytes fileCheck = check.get();
    // A version whose check value and content disagree would restore as something the user never
    // had: a file written to meanwhile is given up and taken again at the next snapshot.
    if (!handle.unchanged(size, time))
        failChangedWhileArchived(file);
    version.mode = handle.mode();
    version.attributes = attributesOf(handle, file, version.keptFoldersUpTo);
    handle.close();

    version.checkDelta = Cryptography::hashFile(output);
    version.deltaSize = Platform::getFileSize(output);
    if (viaTemporaryFile) {
        FileUntilKept archivedFile;
        archivedFile.set(archivePath);
        Platform::moveFile(output, archivePath, false);
        outputFile.keep();
        archivedFile.keep();
    } else {
        outputFile.keep();
    }
    version.unrecordedFile = archivePath;
    version.size = size;
    version.time = time;
    version.fileCheck = fileCheck;
    version.encoded = true;
}

namespace {

// A snapshot pass records many versions in one transaction; the backup work that takes a queued
// version reads it on another connection, so the version is queued only once it is committed
// (at once when no transaction is open). The versions of one transaction go over together, so that
// the backup manager refreshes their levels in its batched transactions, not in one each.
class QueueNewVersionsForBackup : public Databases::PostCommitHook {
public:
    ~QueueNewVersionsForBackup() override {
        // Also when the transaction rolls back and the hook is dropped unrun.
        if (pending == this)
            pending = nullptr;
    }
    void postCommit() override {
        if (pending == this)
            pending = nullptr;
        if (globalVersionBackupQueue)
            globalVersionBackupQueue->queueNewVersionsForBackup(versions);
    }

    // The hook that the calling thread's open transaction has queued, if any.
    static inline thread_local QueueNewVersionsForBackup* pending = nullptr;
    std::vector<std::pair<WatchedFile, Version>> versions;
};

} // namespace

Version FileArchiver::recordNewVersion(NewVersion& newVersion) {
    if (!newVersion.encoded)
        THROW_EXCEPTION(Exception("Assertion failed."));
    newVersion.reference.pin.release();
    WatchedFile& watchedFile = newVersion.watchedFile;
    Version version = watchedFile.addVersion(newVersion.archivePath, newVersion.size, newVersion.time,
                                             newVersion.fileCheck, newVersion.checkDelta,
                                             newVersion.deltaSize, newVersion.mode, newVersion.attributes);
    newVersion.unrecordedFile.clear();
    if (globalVersionBackupQueue) {
        Databases::Database& database = Databases::getMainDatabase();
        if (!database.isInTransaction()) {
            globalVersionBackupQueue->queueNewVersionForBackup(watchedFile, version);
        } else if (QueueNewVersionsForBackup::pending) {
            QueueNewVersionsForBackup::pending->versions.emplace_back(watchedFile, version);
        } else {
            auto* hook = new QueueNewVersionsForBackup;
            hook->versions.emplace_back(watchedFile, version);
            database.addPostCommitHook(hook);
            QueueNewVersionsForBackup::pending = hook;
        }
    }
    return version;
}

// The snapshotter's steps hand back only versions this archive prepared: each is a NewVersion.
std::unique_ptr<PreparedVersion> FileArchiver::prepareVersion(WatchedFile& watchedFile,
                                                              uint32_t versionCount) {
    return prepareNewVersion(watchedFile, versionCount);
}

void FileArchiver::encodeVersion(PreparedVersion& version, const std::function<void(int)>& checkOpenFile) {
    encodeNewVersion(static_cast<NewVersion&>(version), checkOpenFile);
}

Version FileArchiver::recordVersion(PreparedVersion& version) {
    return recordNewVersion(static_cast<NewVersion&>(version));
}

bool FileArchiver::rebuildZerothVersion(Version& version) {
    if (!version.getFileData().empty()) {
        LOG_WARNING("No need to rebuild - original exists");
        return true;
    }
    WatchedFile watchedFile = version.getWatchedFile();
    if (!watchedFile.isBound())
        THROW_EXCEPTION(WatchedFileNotFoundException("Failed to find unknown WF"));
    if (version.getVersionNumber() != 0) {
        LOG_WARNING("Can only rebuild zero'th version");
        return false;
    }
    const FilePath file = watchedFile.getFile();
    const TimeStamp time = Platform::getFileModifiedTime(file);
    const uint64_t size = Platform::getFileSize(file);
    const bytes check = Cryptography::hashFile(file);
    if (time != version.getTimeStamp() || size != version.getOriginalFileSize() ||
        check != version.getCheck()) {
        LOG_DEBUG(3, "The original file has changed. Cannot rebuild version file");
        return false;
    }
    const FilePath temporary = getTempFilePath();
    FileUntilKept temporaryFile;
    temporaryFile.set(temporary);
    Xdelta::compressWhole(file, temporary);
    if (Cryptography::hashFile(temporary) != version.getCheckDelta()) {
        LOG_WARNING(
            "Original file matched CRC but the compressed version didn't match the expected delta CRC");
        return false;
    }
    const FilePath archivePath = getArchiveFilePath(file, 0) + ARCHIVE_SUFFIX;
    FileUntilKept archivedFile;
    archivedFile.set(archivePath);
    Platform::moveFile(temporary, archivePath, false);
    temporaryFile.keep();
    version.setRestoredFile(archivePath);
    archivedFile.keep();
    if (globalVersionBackupQueue)
        globalVersionBackupQueue->queueChunksForBackup(watchedFile);
    return true;
}

} // namespace Velmora
