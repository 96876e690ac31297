// Decoding versions for their callers and writing them out to the user's files:
// FileArchiver::uncompressWatchedFile, uncompressWatchedFileTo, recoverLocalVersion and
// getLocalVersionFile.

#include "archive/FileArchiver.h"
#include "archive/PartialRestoreFiles.h"
#include "archive/RecoveredFileException.h"
#include "archive/WatchedFileVersions.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Utilities.h"
#include "streams/ProgressCallback.h"
#include "streams/TempFiles.h"
#include "streams/crypto/Hashes.h"
#include "watch/LocalVersionFile.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedVersionID.h"

#include <algorithm>
#include <cerrno>
#include <cryptopp/cryptlib.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Velmora {

FilePath FileArchiver::uncompressWatchedFile(const WatchedFile& file, uint32_t version,
                                             const FilePath& destination) {
    WatchedFileVersions run(file);
    return decoder.decode(run, version, destination).path;
}

FilePath FileArchiver::uncompressWatchedFile(const WatchedFile& file, uint32_t version) {
    return uncompressWatchedFile(file, version, FilePath());
}

namespace {

// Read at once to be checked when no larger: the data is then at hand without a second opening.
constexpr uint64_t CHECKED_IN_MEMORY_LIMIT = 4 << 20;

// The check value of the open file, as Cryptography::hashFile gives it for its path.
bytes checkValueOf(int descriptor, uint64_t size, const FilePath& path) {
    if (size > CHECKED_IN_MEMORY_LIMIT)
        return Cryptography::hashFile(path);
    std::string data(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t read =
            ::pread(descriptor, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            THROW_EXCEPTION(FileException("Cannot hash file " + path.toUTF8(), errno));
        if (read == 0)
            break;
        got += static_cast<size_t>(read);
    }
    return Cryptography::hashBytes(data.data(), got);
}

// The decoded version must be what was stored: a tool that ended well but wrote too little, or a
// damaged cached file, would otherwise replace the user's file with something the user never had.
// The decoded file is open (descriptor) when its caller has it open already, else -1.
Version checkAgainstRecord(const WatchedFile& file, uint32_t n, const FilePath& decoded, int descriptor,
                           DecompressionCache& cache, const Version* known = nullptr) {
    Version record;
    if (known)
        record = *known;
    else if (!file.getVersion(n, record))
        THROW_EXCEPTION(InvalidArgException("Couldn't get version " + uitos(n) + " of wf " +
                                            file.getWatchedFileRun().toString()));
    uint64_t size;
    if (descriptor >= 0) {
        struct stat info;
        if (::fstat(descriptor, &info) != 0)
            THROW_EXCEPTION(FileException("Can't get size of file " + decoded.toUTF8(), errno));
        if (!S_ISREG(info.st_mode))
            THROW_EXCEPTION(FileException("Can't get size of file " + decoded.toUTF8(), EINVAL));
        size = static_cast<uint64_t>(info.st_size);
    } else {
        size = Platform::getFileSize(decoded);
    }
    // A record made without a check value (none is known) is checked by its size only.
    if (size == record.getOriginalFileSize() &&
        (record.getCheck().empty() ||
         (descriptor >= 0 ? checkValueOf(descriptor, size, decoded) : Cryptography::hashFile(decoded)) ==
             record.getCheck()))
        return record;
    // Which cached file was bad cannot be told: the version and every one below it leave the cache,
    // so the next attempt decodes from the stored files.
    cache.removeVersionsUpTo(file.makeWatchedVersionID(record));
    LOG_WARNING("Version " + uitos(n) + " of " + file.getFile().toUTF8() +
                " decoded to something other than was stored (" + ui64tos(size) + " bytes, " +
                ui64tos(record.getOriginalFileSize()) + " recorded)");
    THROW_EXCEPTION(
        IntegrityException("The decoded version doesn't match its record (" + decoded.toUTF8() + ")"));
}

// The process's file-mode creation mask, read without changing it (umask(2) can only be read by
// setting it, which other threads creating files at that moment would see); nothing when the
// kernel does not tell.
std::optional<mode_t> readUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
            } catch (std::exception&) {
                return std::nullopt;
            }
        }
    return std::nullopt;
}

// True when the group is one of this user's, which the user may give a file of theirs. (Even where
// the user may give any group, one of another computer's numbers may be another group there.)
bool mayGiveGroup(gid_t group) {
    if (::getegid() == group)
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// The group a restored file that replaces none should have: the version's where the user is a
// member of it, else none (the user's own, as restores always gave).
std::optional<gid_t> keptGroupOf(const KeptAttributes& attributes) {
    if (!attributes.group || !mayGiveGroup(static_cast<gid_t>(*attributes.group)))
        return std::nullopt;
    return static_cast<gid_t>(*attributes.group);
}

// The restored file takes the place of the old one as the user had it: the permission bits the
// version was taken with and, where this user may give them, the old file's owner and group. Where
// there was no file, it gets the group the version was taken with when the user is a member of it.
// (Other names of the old file, hard links, keep the old content: a rename cannot carry them over.)
// A version recorded without a mode keeps what restores always did: the old file's permissions,
// or where there was no file the mode any new file of the user gets (0666 less the umask). The
// partial file it was decoded into was made readable by its owner only.
// The restored file is open (descriptor).
void takeOverModeAndOwner(const FilePath& old, const FilePath& restored, int descriptor,
                          std::optional<uint16_t> recorded, const KeptAttributes& attributes) {
    struct stat before;
    const bool replaces = ::lstat(old.toUTF8().c_str(), &before) == 0;
    if (replaces && !S_ISREG(before.st_mode))
        return;
    mode_t mode = 0;
    if (recorded) {
        // Never set-user-ID, set-group-ID or sticky, whatever the record says.
        mode = static_cast<mode_t>(*recorded & KEPT_MODE_BITS);
    } else if (replaces) {
        mode = before.st_mode & 07777;
    } else if (std::optional<mode_t> mask = readUmask()) {
        mode = 0666 & ~*mask;
    } else {
        return;
    }
    struct stat now;
    if (::fstat(descriptor, &now) == 0) {
        // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
        if (replaces) {
            if ((now.st_uid != before.st_uid || now.st_gid != before.st_gid) &&
                ::fchown(descriptor, before.st_uid, before.st_gid) != 0 &&
                ::fchown(descriptor, static_cast<uid_t>(-1), before.st_gid) != 0)
                LOG_DEBUG(3, "Couldn't give " + restored.toUTF8() + " the owner of the file it replaces");
        } else if (const std::optional<gid_t> group = keptGroupOf(attributes);
                   group && now.st_gid != *group &&
                   ::fchown(descriptor, static_cast<uid_t>(-1), *group) != 0) {
            LOG_WARNING("Couldn't give " + restored.toUTF8() + " its group " + uitos(*group) + ": " +
                        std::error_code(errno, std::generic_category()).message());
        }
    }
    if (::fchmod(descriptor, mode) != 0)
        THROW_EXCEPTION(FileException("Can't set the permissions of " + restored.toUTF8(), errno));
}

// True when the destination already is the version as a restore would write it: a regular file of
// the version's size, time (when restores give times back), permission bits (when the version
// keeps them) and check value (a file replaced keeps its owner and group anyway). Such a file is left
// as it is, with its inode, its other names and its extended attributes; any difference, or a
// version without a check value, and it is replaced.
bool alreadyHoldsVersion(const FilePath& destination, const Version& version) {
    struct stat info;
    if (version.getCheck().empty() || ::lstat(destination.toUTF8().c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != version.getOriginalFileSize())
        return false;
    const TimeStamp modified(TimeStamp::UNIX_EPOCH_TICKS +
                             static_cast<int64_t>(info.st_mtim.tv_sec) * TimeStamp::TICKS_PER_SECOND +
                             info.st_mtim.tv_nsec / 100);
    if (RECOVER_FILES_RESET_MTIME && modified != version.getTimeStamp())
        return false;
    if (const std::optional<uint16_t> mode = version.getMode(); mode && (info.st_mode & 07777) != *mode)
        return false;
    try {
        return Cryptography::hashFile(destination) == version.getCheck();
    } catch (FileException&) {
        return false;
    }
}

// Closes the descriptor when it goes.
struct OpenFile {
    int descriptor;
    ~OpenFile() {
        if (descriptor >= 0)
            ::close(descriptor);
    }
};

} // namespace

// The version is decoded beside the destination, checked against its record and then renamed over
// it: a decode that fails, is interrupted or is not what was stored leaves the file that was there
// (often the user's own file, restored in place) as it was. The decoded file is opened once for
// its check, its mode and owner and, for a batch, the start of its writeback.
std::unique_ptr<PartialRestoreFile> FileArchiver::decodeBeside(const WatchedFile& file, DecodableRun& run,
                                                               uint32_t version, const FilePath& destination,
                                                               RestoredFileBatch* batch,
                                                               const Version* known) {
    // The record is read first: it names the folders a batch makes with their kept modes.
    Version read;
    if (!known && file.getVersion(version, read))
        known = &read;
    std::unique_ptr<PartialRestoreFile> partial;
    if (batch) {
        partial = batch->makePartial(destination,
                                     known ? known->getAttributes().folders : std::vector<KeptFolder>());
    } else {
        Platform::createParentDirectories(destination);
        partial = std::make_unique<PartialRestoreFile>(destination);
    }
    decoder.decode(run, version, partial->path());
    // Not waiting at the open: anything but the regular file decoded is refused by the check.
    const OpenFile decoded{
        ::open(partial->path().toUTF8().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW)};
    if (decoded.descriptor < 0)
        THROW_EXCEPTION(FileException("Can't open file " + partial->path().toUTF8(), errno));
    const Version record =
        checkAgainstRecord(file, version, partial->path(), decoded.descriptor, decompressionCache, known);
    takeOverModeAndOwner(destination, partial->path(), decoded.descriptor, record.getMode(),
                         record.getAttributes());
    // Its data goes to the disk while the next files are decoded: the batch's flush then finds
    // little left to wait for.
    if (batch && ALLOW_HARD_FLUSHES &&
        ::sync_file_range(decoded.descriptor, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        LOG_DEBUG(4, "Couldn't start writing " + partial->path().toUTF8() + " to the disk: " + itos(errno));
    return partial;
}

void FileArchiver::uncompressWatchedFileTo(const WatchedFile& file, uint32_t version,
                                           const FilePath& destination) {
    WatchedFileVersions run(file);
    std::unique_ptr<PartialRestoreFile> partial = decodeBeside(file, run, version, destination);
    Platform::moveFile(partial->path(), destination, false);
    partial->renamed();
}

void FileArchiver::recoverLocalVersion(const WatchedFile& file, uint32_t n, FilePath destination,
                                       ProgressCallback* progress, RestoredFileBatch* batch, size_t tag,
                                       const Version* known, const std::string* knownData) {
    RecoveredFilesProblem problem{file, n, RecoveredFilesProblem::OTHER, ""};
    if (progress)
        progress->progressUnknown();
    try {
        LOG_DEBUG(4, "About to recover local version (" + uitos(n) + ") of file " + file.getFile().toUTF8() +
                         " to " + destination.toUTF8());
        Version version;
        std::string data;
        if (known && knownData) {
            if (known->getVersionNumber() != n)
                THROW_EXCEPTION(Exception("Assertion failed."));
            version = *known;
            data = *knownData;
        } else if (!file.getVersion(n, version, data)) {
            problem.text = "Version doesn't exist";
            THROW_EXCEPTION(RecoveredFileException(problem));
        }
        if (alreadyHoldsVersion(destination, version)) {
            LOG_DEBUG(4, "Left " + destination.toUTF8() + " as it is: it already holds version " + uitos(n));
            // Its folders still come back as the version kept them.
            if (batch)
                batch->keepFolders(destination, version.getAttributes().folders);
            return;
        }
        // The record just read, with its local data, is the one decoded and checked against: a
        // restore of many files reads each record once instead of twice.
        WatchedFileVersions run(file, version, data);
        std::unique_ptr<PartialRestoreFile> partial =
            decodeBeside(file, run, n, destination, batch, &version);
        // The time is the partial file's before the rename, which keeps it: the file never has its
        // new content under its name with another time.
        if (RECOVER_FILES_RESET_MTIME) {
            try {
                Platform::setFileModifiedTime(partial->path(), version.getTimeStamp());
            } catch (FileException& e) {
                LOG_WARNING_EX("Can't set mtime of " + destination.toUTF8(), e);
            }
        }
        if (batch) {
            batch->add(std::move(partial), destination, file, n, tag);
        } else {
            Platform::moveFile(partial->path(), destination, false);
            partial->renamed();
        }
        LOG_DEBUG(4, "Uncompressed and recovered local version (" + uitos(n) + ") of file " +
                         file.getFile().toUTF8() + " to " + destination.toUTF8());
    } catch (RecoveredFileException&) {
        throw;
    } catch (FileException& e) {
        problem.problem = RecoveredFilesProblem::FILE_SYSTEM;
        problem.text = e.getMessageWithSystemText();
        THROW_EXCEPTION(RecoveredFileException(problem));
    } catch (Exception& e) {
        problem.text = e.getMessageWithSystemText();
        THROW_EXCEPTION(RecoveredFileException(problem));
    } catch (CryptoPP::Exception& e) {
        problem.text = e.what();
        THROW_EXCEPTION(RecoveredFileException(problem));
    }
}

bool FileArchiver::isLocalVersionIntact(const WatchedFile& file, uint32_t n) {
    try {
        const FilePath decoded = uncompressWatchedFile(file, n);
        checkAgainstRecord(file, n, decoded, -1, decompressionCache);
        return true;
    } catch (ThreadInterruptedException&) {
        throw;
    } catch (ExceptionWithLine& e) {
        LOG_WARNING("The local copy of version " + uitos(n) + " of " + file.getFileUTF8() +
                    " can't be decoded: " + e.getMessage());
    } catch (CryptoPP::Exception& e) {
        LOG_WARNING("The local copy of version " + uitos(n) + " of " + file.getFileUTF8() +
                    " can't be decoded: " + e.what());
    }
    return false;
}

FilePath FileArchiver::getLocalVersionFile(const WatchedFile& file, uint32_t n) {
    return Velmora::getLocalVersionFile(file, n);
}

} // namespace Velmora
