#include "platform/FileOperations.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/HelperThreads.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/TextConversion.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace Platform {

namespace {

constexpr size_t COPY_BLOCK_SIZE = 128 * 1024;

bool isEncodable(wchar_t c) {
    auto code = static_cast<uint32_t>(c);
    return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

void appendUTF8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The path as the kernel takes it; false when it holds a code point that UTF-8 cannot carry (or a
// NUL, which would cut it short).
bool toNative(const FilePath& path, std::string& native) {
    native.clear();
    for (wchar_t c : path) {
        if (c == 0 || !isEncodable(c))
            return false;
        appendUTF8(native, static_cast<uint32_t>(c));
    }
    return true;
}

std::string describe(const FilePath& path) {
    return pathForMessage(path);
}

#define THROW_FILE_ERROR(literal, path, error)                                                               \
    THROW_EXCEPTION(FileException(std::string(literal) + describe(path), (error)))
#define THROW_FILE_PAIR_ERROR(literal, from, to, error)                                                      \
    THROW_EXCEPTION(FileException(std::string(literal) + describe(from) + " to " + describe(to), (error)))

bool statPath(const FilePath& path, struct stat& info) {
    std::string native;
    if (!toNative(path, native)) {
        errno = EILSEQ;
        return false;
    }
    return stat(native.c_str(), &info) == 0;
}

TimeStamp fromTimespec(const timespec& time) {
    return TimeStamp(TimeStamp::UNIX_EPOCH_TICKS +
                     static_cast<int64_t>(time.tv_sec) * TimeStamp::TICKS_PER_SECOND + time.tv_nsec / 100);
}

timespec toTimespec(const TimeStamp& time) {
    int64_t sinceEpoch = time.getTicks() - TimeStamp::UNIX_EPOCH_TICKS;
    int64_t seconds = sinceEpoch / TimeStamp::TICKS_PER_SECOND;
    int64_t rest = sinceEpoch % TimeStamp::TICKS_PER_SECOND;
    if (rest < 0) { // before 1970: the seconds round down, the fraction stays positive
        rest += TimeStamp::TICKS_PER_SECOND;
        --seconds;
    }
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

FilePath folderOf(const FilePath& path) {
    FilePath parent = path.getParentFolder();
    return parent.empty() ? FilePath(L".") : parent;
}

// Copies the rest of in to out; false with errno set on failure.
bool copyDescriptor(int in, int out) {
    bool tryKernelCopy = true;
    for (;;) {
        if (tryKernelCopy) {
            ssize_t copied = copy_file_range(in, nullptr, out, nullptr, COPY_BLOCK_SIZE * 8, 0);
            if (copied > 0)
                continue;
            if (copied == 0)
                return true;
            if (errno == EINTR)
                continue;
            // Not offered between these file systems: copy through a buffer instead.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                return false;
            tryKernelCopy = false;
        }
        static thread_local std::string buffer(COPY_BLOCK_SIZE, '\0');
        ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t written = 0; written < got;) {
            ssize_t put = write(out, buffer.data() + written, static_cast<size_t>(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return false;
            written += put;
        }
    }
}

} // namespace

std::string nameBytesForMessage(const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    auto escaped = [](unsigned char byte) { return std::string("\\x") + hex[byte >> 4] + hex[byte & 0xf]; };
    std::string text;
    for (size_t at = 0; at < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        const size_t length = lead < 0x80             ? 1
                              : (lead & 0xe0) == 0xc0 ? 2
                              : (lead & 0xf0) == 0xe0 ? 3
                              : (lead & 0xf8) == 0xf0 ? 4
                                                      : 0;
        if (length == 1 && lead >= 0x20 && lead != 0x7f) {
            text += static_cast<char>(lead);
            ++at;
            continue;
        }
        if (length > 1 && at + length <= bytes.size()) {
            // The strict codec decides: overlong forms and surrogates are not UTF-8 either.
            try {
                const std::string sequence = bytes.substr(at, length);
                if (fromUTF8(sequence).size() == 1) {
                    text += sequence;
                    at += length;
                    continue;
                }
            } catch (ExceptionWithLine&) {
            }
        }
        text += escaped(lead);
        ++at;
    }
    return text;
}

std::string pathForMessage(const FilePath& path) {
    std::string text;
    for (wchar_t c : path)
        appendUTF8(text, isEncodable(c) && c != 0 ? static_cast<uint32_t>(c) : '?');
    return text;
}

bool doesFileExist(const FilePath& path) {
    struct stat info;
    return statPath(path, info) && !S_ISDIR(info.st_mode);
}

bool doesFolderExist(const FilePath& path) {
    struct stat info;
    return statPath(addRootBackslash(path), info) && S_ISDIR(info.st_mode);
}

int openDirectoryHandle(const FilePath& path) {
    std::string native;
    if (!toNative(addRootBackslash(path), native)) {
        errno = EILSEQ;
        return -1;
    }
    // Non-blocking, so that a FIFO does not wait for a writer.
    return open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool canOpenFile(const FilePath& path) {
    int descriptor = openDirectoryHandle(path);
    if (descriptor < 0)
        return false;
    close(descriptor);
    return true;
}

bool getFileIdentity(const FilePath& path, FileIdentity& identity) {
    struct stat info;
    if (path.empty() || !statPath(path, info))
        return false;
    identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return true;
}

uint64_t getFileSize(const FilePath& path) {
    return getFileSizeAndTime(path).size;
}

TimeStamp getFileModifiedTime(const FilePath& path) {
    return getFileTimeHelper(path, false);
}

FileSizeAndTime getFileSizeAndTime(const FilePath& path) {
    struct stat info;
    if (!statPath(path, info))
        THROW_FILE_ERROR("Couldn't get file size of ", path, errno);
    if (S_ISDIR(info.st_mode))
        THROW_FILE_ERROR("Couldn't get file size of ", path, EISDIR);
    FileSizeAndTime state;
    state.size = static_cast<uint64_t>(info.st_size);
    state.modified = fromTimespec(info.st_mtim);
    state.mode = static_cast<uint16_t>(info.st_mode & 0777);
    state.group = static_cast<uint32_t>(info.st_gid);
    return state;
}

TimeStamp getFileAccessedTime(const FilePath& path) {
    return getFileTimeHelper(path, true);
}

TimeStamp getFileTimeHelper(const FilePath& path, bool accessed) {
    struct stat info;
    if (!statPath(path, info))
        THROW_FILE_ERROR("Can't do CreateFile for ", path, errno);
    if (S_ISDIR(info.st_mode))
        THROW_FILE_ERROR("Can't do CreateFile for ", path, EISDIR);
    return fromTimespec(accessed ? info.st_atim : info.st_mtim);
}

void setFileModifiedTime(const FilePath& path, const TimeStamp& time) {
    std::string native;
    if (!toNative(path, native))
        THROW_FILE_ERROR("Can't do SetFileTime for ", path, EILSEQ);
    timespec times[2] = {{0, UTIME_OMIT}, toTimespec(time)};
    if (utimensat(AT_FDCWD, native.c_str(), times, 0) != 0)
        THROW_FILE_ERROR("Can't do SetFileTime for ", path, errno);
}

bool getFolderState(const FilePath& path, FolderState& state) {
    struct stat info;
    if (!statPath(path, info) || !S_ISDIR(info.st_mode))
        return false;
    state.mode = static_cast<uint16_t>(info.st_mode & 0777);
    state.modified = fromTimespec(info.st_mtim);
    return true;
}

void setFolderState(const FilePath& path, const FolderState& state) {
    std::string native;
    if (!toNative(path, native))
        THROW_FILE_ERROR("Can't set the permissions of ", path, EILSEQ);
    // Opened as a folder without following a link, so that both changes reach the same folder.
    const int folder = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        THROW_FILE_ERROR("Can't set the permissions of ", path, errno);
    const timespec times[2] = {{0, UTIME_OMIT}, toTimespec(state.modified)};
    int error = ::fchmod(folder, static_cast<mode_t>(state.mode & 0777)) == 0 ? 0 : errno;
    if (error == 0 && ::futimens(folder, times) != 0)
        error = errno;
    ::close(folder);
    if (error != 0)
        THROW_FILE_ERROR("Can't set the permissions of ", path, error);
}

void copyFile(const FilePath& from, const FilePath& to, bool createParents) {
    LOG_DEBUG(5, "PLATFORM: Copying file: " + describe(from) + " to " + describe(to));
    if (createParents)
        createParentDirectories(to);
    osCopyFile(from, to);
}

void osCopyFile(const FilePath& from, const FilePath& to) {
    std::string source, target;
    if (!toNative(from, source) || !toNative(to, target))
        THROW_FILE_PAIR_ERROR("Couldn't copy file: ", from, to, EILSEQ);
    // Neither end is opened blocking: a FIFO would wait for a process at its other end.
    int in = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        THROW_FILE_PAIR_ERROR("Couldn't copy file: ", from, to, errno);
    struct stat sourceInfo;
    int error = 0;
    if (fstat(in, &sourceInfo) != 0)
        error = errno;
    else if (!S_ISREG(sourceInfo.st_mode))
        error = S_ISDIR(sourceInfo.st_mode) ? EISDIR : EINVAL;
    struct stat targetInfo;
    // Truncating the target would destroy the source when both are the same file.
    if (error == 0 && stat(target.c_str(), &targetInfo) == 0 && targetInfo.st_dev == sourceInfo.st_dev &&
        targetInfo.st_ino == sourceInfo.st_ino)
        error = EINVAL;
    if (error != 0) {
        close(in);
        THROW_FILE_PAIR_ERROR("Couldn't copy file: ", from, to, error);
    }

    mode_t permissions = sourceInfo.st_mode & 0777;
    if (error == 0 && fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    // Something at the target that is not a regular file is refused, never truncated or removed.
    if (error == 0 && stat(target.c_str(), &targetInfo) == 0 && !S_ISREG(targetInfo.st_mode))
        error = S_ISDIR(targetInfo.st_mode) ? EISDIR : EINVAL;
    if (error != 0) {
        close(in);
        THROW_FILE_PAIR_ERROR("Couldn't copy file: ", from, to, error);
    }
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, permissions);
    if (out < 0) {
        error = errno;
        close(in);
        THROW_FILE_PAIR_ERROR("Couldn't copy file: ", from, to, error);
    }
    timespec times[2] = {{0, UTIME_OMIT}, sourceInfo.st_mtim};
    if (!copyDescriptor(in, out) || fchmod(out, permissions) != 0 || futimens(out, times) != 0)
        error = errno;
    close(in);
    if (close(out) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        // A truncated copy must not pass for the file.
        unlink(target.c_str());
        THROW_FILE_PAIR_ERROR("Couldn't copy file: ", from, to, error);
    }
}

void moveFile(const FilePath& from, const FilePath& to, bool createParents) {
    LOG_DEBUG(5, "PLATFORM: Moving file: " + describe(from) + " to " + describe(to));
    if (createParents)
        createParentDirectories(to);
    osMoveFile(from, to, ALLOW_HARD_FLUSHES);
}

namespace {

// The most files of a batch open at once for their flushes: a batch may hold tens of thousands,
// and the process's other threads still need descriptors of their own.
constexpr size_t FLUSH_GROUP = 256;
// Above this many files a batch's flushes run on several threads at once.
constexpr size_t FILES_PER_FLUSHER = 16;
constexpr size_t MAX_FLUSHERS = 8;

// each(i) for every i below count, on up to MAX_FLUSHERS threads at once from FILES_PER_FLUSHER
// items a thread, this thread among them.
template <class Each> void onFlushers(size_t count, const Each& each) {
    const size_t flushers = helpersFor(count, FILES_PER_FLUSHER, MAX_FLUSHERS);
    forEachOnHelpers(count, flushers > 0 ? flushers - 1 : 0, each);
}

// fsync of every open descriptor (negative ones are skipped), the error of each at its place (0
// when it reached the disk; a file that cannot be flushed, such as a pipe, counts as flushed).
// One after another, each fsync after the first finds the journal committed and waits for a disk
// cache flush of its own; at the same time, the file system and the block layer serve the waits
// with a few shared commits and flushes, so a batch of hundreds of small files waits about as
// long as for a few.
std::vector<int> flushAll(const std::vector<int>& descriptors) {
    std::vector<int> errors(descriptors.size(), 0);
    onFlushers(descriptors.size(), [&](size_t i) {
        if (descriptors[i] >= 0 && fsync(descriptors[i]) != 0 && errno != EINVAL)
            errors[i] = errno;
    });
    return errors;
}

// Flushes `count` items FLUSH_GROUP at a time: openOne(i, error) gives item i's descriptor, or -1
// with the error left 0 when there is nothing to flush and set when that is the item's failure;
// it is called on several threads at once for different items. Each group's descriptors are
// opened together (opening is where a file's writeback starts, which costs about as much as the
// flush), then flushed together (flushAll) and closed before the next group is opened. The error
// of each item at its place, 0 when it is on the disk or had nothing to flush.
template <class OpenOne> std::vector<int> flushInGroups(size_t count, OpenOne openOne) {
    std::vector<int> errors(count, 0);
    for (size_t first = 0; first < count; first += FLUSH_GROUP) {
        const size_t end = std::min(count, first + FLUSH_GROUP);
        std::vector<int> descriptors(end - first, -1);
        onFlushers(end - first, [&](size_t k) { descriptors[k] = openOne(first + k, errors[first + k]); });
        const std::vector<int> flushed = flushAll(descriptors);
        for (size_t i = first; i < end; ++i)
            if (descriptors[i - first] >= 0) {
                close(descriptors[i - first]);
                errors[i] = flushed[i - first];
            }
    }
    return errors;
}

// As flushInGroups, with one sync of each file system instead of a flush of each item: every
// item's data is written and waited for (its own write errors its failure), and then each file
// system the items lie on is synced once, which commits their metadata and flushes the disk's
// cache. A sync's failure may be another program's (it tells of any write the file system lost):
// the items on that file system are then flushed one by one, so that each failure is the file's
// own.
template <class OpenOne> std::vector<int> syncInGroups(size_t count, OpenOne openOne) {
    std::vector<int> errors(count, 0);
    // What became of each item; written by the flushers at once, one byte each.
    enum : char { NOTHING_TO_FLUSH, WRITTEN, FLUSH_ALONE };
    std::vector<char> state(count, NOTHING_TO_FLUSH);
    std::vector<dev_t> devices(count, 0);
    // A descriptor kept open on each file system for its sync, and whether the sync went well.
    struct FileSystem {
        dev_t device;
        int descriptor;
        bool synced;
    };
    std::vector<FileSystem> systems;
    auto systemOf = [&systems](dev_t device) {
        return std::find_if(systems.begin(), systems.end(),
                            [device](const FileSystem& system) { return system.device == device; });
    };
    for (size_t first = 0; first < count; first += FLUSH_GROUP) {
        const size_t end = std::min(count, first + FLUSH_GROUP);
        std::vector<int> descriptors(end - first, -1);
        onFlushers(end - first, [&](size_t k) {
            const size_t i = first + k;
            const int descriptor = descriptors[k] = openOne(i, errors[i]);
            if (descriptor < 0)
                return;
            struct stat info;
            if (fstat(descriptor, &info) != 0) {
                state[i] = FLUSH_ALONE;
                return;
            }
            devices[i] = info.st_dev;
            // Something without data of its own to write, such as a pipe, counts as written.
            constexpr unsigned WRITE_AND_WAIT =
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
            if (sync_file_range(descriptor, 0, 0, WRITE_AND_WAIT) != 0 && errno != ESPIPE && errno != EINVAL)
                errors[i] = errno;
            else
                state[i] = WRITTEN;
        });
        for (size_t i = first; i < end; ++i) {
            const int descriptor = descriptors[i - first];
            if (descriptor < 0)
                continue;
            if (state[i] == WRITTEN && systemOf(devices[i]) == systems.end()) {
                const int kept = dup(descriptor);
                if (kept >= 0)
                    systems.push_back(FileSystem{devices[i], kept, false});
                else
                    state[i] = FLUSH_ALONE;
            }
            close(descriptor);
        }
    }
    for (FileSystem& system : systems) {
        system.synced = syncfs(system.descriptor) == 0;
        close(system.descriptor);
    }
    std::vector<size_t> alone;
    for (size_t i = 0; i < count; ++i) {
        if (state[i] == WRITTEN) {
            const auto system = systemOf(devices[i]);
            if (system == systems.end() || !system->synced)
                state[i] = FLUSH_ALONE;
        }
        if (state[i] == FLUSH_ALONE && errors[i] == 0)
            alone.push_back(i);
    }
    if (!alone.empty()) {
        const std::vector<int> again =
            flushInGroups(alone.size(), [&](size_t k, int& error) { return openOne(alone[k], error); });
        for (size_t k = 0; k < alone.size(); ++k)
            errors[alone[k]] = again[k];
    }
    return errors;
}

// The moves of osMoveFile and moveFiles. With writeThrough every file's data reaches the disk
// before the first rename (a rename that reached the disk before the data would leave an empty or
// torn file under the new name after a crash), and each folder involved is flushed once after the
// last rename; with BatchFlush::FILE_SYSTEM, each file system instead (syncInGroups).
std::vector<std::exception_ptr> moveBatch(const std::vector<FilePath>& from, const std::vector<FilePath>& to,
                                          bool writeThrough, BatchFlush flush = BatchFlush::EACH_FILE) {
    if (from.size() != to.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    std::vector<std::exception_ptr> failures(from.size());
    auto fail = [&](size_t i, int error) {
        try {
            THROW_FILE_PAIR_ERROR("Couldn't move file: ", from[i], to[i], error);
        } catch (FileException&) {
            failures[i] = std::current_exception();
        }
    };
    std::vector<std::string> sources(from.size()), targets(from.size());
    for (size_t i = 0; i < from.size(); ++i)
        if (!toNative(from[i], sources[i]) || !toNative(to[i], targets[i]))
            fail(i, EILSEQ);
    // Syncing a whole file system pays off only for a batch of many files.
    const bool wholeFileSystems = flush == BatchFlush::FILE_SYSTEM && from.size() >= FILES_PER_FLUSHER;
    if (writeThrough) {
        // A group's data is on its way to the disk before its first wait, so that the waits
        // overlap; a file whose data cannot be flushed is not moved, nor one that cannot even be
        // opened for it (no descriptor left, no access): renamed unflushed, it would pass for
        // being on the disk. A link has no data of its own to flush. Every group is flushed before
        // the first rename.
        auto openOne = [&](size_t i, int& error) {
            if (failures[i])
                return -1;
            const int descriptor = open(sources[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (descriptor >= 0)
                sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
            else if (errno != ELOOP)
                error = errno;
            return descriptor;
        };
        const std::vector<int> errors =
            wholeFileSystems ? syncInGroups(from.size(), openOne) : flushInGroups(from.size(), openOne);
        for (size_t i = 0; i < from.size(); ++i)
            if (errors[i] != 0)
                fail(i, errors[i]);
    }
    std::vector<FilePath> folders;
    auto noteFolder = [&folders](const FilePath& folder) {
        for (const FilePath& known : folders)
            if (known.equalsLiteral(folder))
                return;
        folders.push_back(folder);
    };
    for (size_t i = 0; i < from.size(); ++i) {
        if (failures[i])
            continue;
        if (rename(sources[i].c_str(), targets[i].c_str()) != 0) {
            fail(i, errno);
            continue;
        }
        noteFolder(folderOf(to[i]));
        noteFolder(folderOf(from[i]));
    }
    // The moves have happened; a folder that cannot be flushed is worth a warning, not a failure
    // that would make the caller think a file is still where it was. The folders are flushed
    // together too: the files of a batch may lie in a hundred of them.
    if (writeThrough) {
        auto openFolder = [&](size_t i, int& error) {
            std::string native;
            if (!toNative(folders[i], native)) {
                error = EILSEQ;
                return -1;
            }
            const int descriptor = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (descriptor < 0)
                error = errno;
            return descriptor;
        };
        const std::vector<int> errors = wholeFileSystems ? syncInGroups(folders.size(), openFolder)
                                                         : flushInGroups(folders.size(), openFolder);
        for (size_t i = 0; i < folders.size(); ++i)
            if (errors[i] != 0)
                LOG_WARNING("Couldn't flush the folder after moving files into or out of it: " +
                            describe(folders[i]) + " - Error: " + itos(errors[i]));
    }
    return failures;
}

} // namespace

void osMoveFile(const FilePath& from, const FilePath& to, bool writeThrough) {
    const std::vector<std::exception_ptr> failures = moveBatch({from}, {to}, writeThrough);
    if (failures[0])
        std::rethrow_exception(failures[0]);
}

std::vector<std::exception_ptr> moveFiles(const std::vector<FilePath>& from, const std::vector<FilePath>& to,
                                          BatchFlush flush) {
    for (size_t i = 0; i < from.size() && i < to.size(); ++i)
        LOG_DEBUG(5, "PLATFORM: Moving file: " + describe(from[i]) + " to " + describe(to[i]));
    return moveBatch(from, to, ALLOW_HARD_FLUSHES, flush);
}

void createParentDirectories(const FilePath& path) {
    createDirectoryRecursive(path.getParentFolder());
}

void createDirectoryRecursive(const FilePath& path) {
    if (path.empty() || doesFolderExist(path))
        return;
    std::vector<FilePath> chain;
    for (FilePath folder = path; !folder.empty(); folder = folder.getParentFolder())
        chain.push_back(folder);
    for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder)
        createDirectory(*folder);
}

void createDirectory(const FilePath& path) {
    std::string native;
    if (!toNative(path, native))
        THROW_FILE_ERROR("Can't create directory ", path, EILSEQ);
    if (mkdir(native.c_str(), 0777) == 0)
        return;
    int error = errno;
    // A folder already there (a drive root among them) is success; a file in its place is not.
    if (error == EEXIST && doesFolderExist(path))
        return;
    THROW_FILE_ERROR("Can't create directory ", path, error);
}

void createPrivateDirectory(const FilePath& path) {
    if (path.empty() || doesFolderExist(path))
        return;
    createDirectoryRecursive(path.getParentFolder());
    std::string native;
    if (!toNative(path, native))
        THROW_FILE_ERROR("Can't create directory ", path, EILSEQ);
    if (mkdir(native.c_str(), 0700) != 0) {
        const int error = errno;
        if (error == EEXIST && doesFolderExist(path))
            return;
        THROW_FILE_ERROR("Can't create directory ", path, error);
    }
    // The umask may have taken bits the owner needs; it never adds any.
    if (chmod(native.c_str(), 0700) != 0)
        THROW_FILE_ERROR("Can't create directory ", path, errno);
}

void deleteFile(const FilePath& path) {
    std::string native;
    if (!toNative(path, native))
        THROW_FILE_ERROR("Can't delete file ", path, EILSEQ);
    if (unlink(native.c_str()) == 0)
        return;
    int error = errno;
    // ENOENT stands for both a missing file and a missing folder on the way; only the first is
    // the success of a deletion.
    if (error == ENOENT && doesFolderExist(folderOf(path)))
        return;
    THROW_FILE_ERROR("Can't delete file ", path, error);
}

void removeDirectory(const FilePath& path) {
    if (isDriveRoot(path))
        return;
    std::string native;
    if (!toNative(path, native))
        THROW_FILE_ERROR("Can't remove directory ", path, EILSEQ);
    if (rmdir(native.c_str()) != 0)
        THROW_FILE_ERROR("Can't remove directory ", path, errno);
}

FilePath normalisePath(const FilePath& path) {
    std::string native;
    if (!toNative(path, native) || native.empty())
        return path;
    if (native.size() >= PATH_MAX) {
        LOG_WARNING("GetLongPathName reported failure due to length");
        return path;
    }
    struct stat info;
    if (lstat(native.c_str(), &info) != 0) {
        LOG_DEBUG(5, "GetLongPathName failed, probably because file doesn't exist");
        return path;
    }
    FilePath normal = path;
    normal.normalise();
    return normal;
}

void hardFlush(FILE* file) {
    if (!file) {
        LOG_WARNING("Couldn't hard flush file as the file was NULL");
        return;
    }
    std::fflush(file);
    int descriptor = fileno(file);
    if (descriptor < 0) {
        LOG_WARNING("Couldn't hard flush file as the handle was invalid");
        return;
    }
    if (fsync(descriptor) != 0)
        LOG_WARNING("Couldn't hard flush file: " + itos(errno));
}

void hardFlushIfAllowed(FILE* file) {
    if (ALLOW_HARD_FLUSHES)
        hardFlush(file);
}

void startWritingToDisk(const FilePath& path) {
    std::string native;
    if (!toNative(path, native))
        return;
    const int descriptor = open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 || sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        LOG_DEBUG(4, "Couldn't start writing " + describe(path) + " to the disk. Error: " + itos(errno));
    if (descriptor >= 0)
        close(descriptor);
}

void flushFileToDisk(const FilePath& path) {
    std::string native;
    if (!toNative(path, native))
        THROW_FILE_ERROR("Couldn't hard flush file ", path, EILSEQ);
    const int descriptor = open(native.c_str(), O_RDONLY | O_CLOEXEC);
    const int error = descriptor < 0 || fsync(descriptor) != 0 ? errno : 0;
    if (descriptor >= 0)
        close(descriptor);
    if (error != 0)
        THROW_FILE_ERROR("Couldn't hard flush file ", path, error);
}

} // namespace Platform
} // namespace Velmora
