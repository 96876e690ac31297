/*
 * Reads whole files or windows of them through C FILE handles, and writes files through raw
 * descriptors. Both input constructors record the file's state right after opening; read counts
 * delivered bytes in position against a limit fixed there, and the read that reaches it compares
 * the state again before returning. A change can therefore surface only after earlier pieces were
 * handed out, so a consumer must read to the end before relying on them. Closing leaves a null
 * file or INVALID_HANDLE, which makes a later read or write fail with EBADF.
 */
#include "streams/FileStreams.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Velmora {

namespace {

// Closes the file itself on failure, because the destructor does not run for a stream whose
// constructor throws.
Platform::FileState stateOfOpenFile(FILE* file, const FilePath& path) {
    Platform::FileState state;
    if (!Platform::getFileState(fileno(file), state)) {
        // Saved before the close, which may overwrite errno.
        int error = errno;
        Platform::sharedClose(file);
        THROW_EXCEPTION(FileException("Couldn't get file size of " + path.toUTF8(), error));
    }
    return state;
}

// Called once a stream has delivered everything it will: a file that another program changed
// while it was read is reported rather than passed on torn.
void checkUnchanged(FILE* file, const FilePath& path, const Platform::FileState& openedState) {
    Platform::FileState now;
    if (!Platform::getFileState(fileno(file), now))
        THROW_EXCEPTION(FileException("An error occurred on the file " + path.toUTF8(), errno));
    if (!(now == openedState))
        THROW_EXCEPTION(FileException("The file " + path.toUTF8() + " changed while it was being read"));
}

// fread that reports a read error as the stream's FileException.
uint32_t readSome(FILE* file, char* buffer, uint32_t count, const FilePath& path) {
    size_t got = std::fread(buffer, 1, count, file);
    // A short count alone is no failure, since fread also stops short at the end of the file;
    // ferror tells the two apart.
    if (got < count && std::ferror(file))
        THROW_EXCEPTION(FileException("An error occurred on the file " + path.toUTF8(), errno));
    return static_cast<uint32_t>(got);
}

} // namespace

// ---- FileInputStream

FileInputStream::FileInputStream(const FilePath& filePath) : path(filePath) {
    file = Platform::sharedOpen(path, "rb", Platform::ShareMode::DenyWriters);
    if (!file)
        THROW_EXCEPTION(FileException("Failed to open file " + path.toUTF8() + " for reading", errno));
    openedState = stateOfOpenFile(file, path);
    size = openedState.size;
}

FileInputStream::~FileInputStream() {
    close();
}

uint32_t FileInputStream::read(char* buffer, uint32_t maximum) {
    if (!file)
        THROW_EXCEPTION(FileException("An error occurred on the file " + path.toUTF8(), EBADF));
    // Never past the size announced by getLength: a file that grew shows in the change check.
    uint64_t left = size - position;
    // With size 10, position 8 and maximum 4, left is 2 and so is n. The cast loses nothing, as
    // left is then below a 32-bit value.
    uint32_t n = left < maximum ? static_cast<uint32_t>(left) : maximum;
    // A zero request also makes n zero, so it is answered before the branch below can take it for
    // the end.
    if (maximum == 0)
        return 0;
    // Reached by the first read of an empty file and by reads after the end, which repeat the
    // check.
    if (n == 0 || std::feof(file)) {
        checkUnchanged(file, path, openedState);
        return 0;
    }
    uint32_t got = readSome(file, buffer, n, path);
    position += got;
    // Everything announced was read, or the file ended early because it shrank.
    if (position == size || (got < n && std::feof(file)))
        checkUnchanged(file, path, openedState);
    return got;
}

void FileInputStream::close() {
    if (file) {
        Platform::sharedClose(file);
        file = nullptr;
    }
}

// ---- PartialFileInputStream

PartialFileInputStream::PartialFileInputStream(const FilePath& filePath, uint64_t offset,
                                               uint64_t requestedLength)
    : path(filePath) {
    file = Platform::sharedOpen(path, "rb", Platform::ShareMode::DenyWriters);
    if (!file)
        THROW_EXCEPTION(FileException("Failed to read file", errno));
    openedState = stateOfOpenFile(file, path);
    // An offset past the end gives 0 instead of letting the unsigned subtraction wrap. With size
    // 100 and offset 90, 10 bytes are available, so a request for 50 gives a length of 10.
    uint64_t available = offset < openedState.size ? openedState.size - offset : 0;
    length = std::min(requestedLength, available);
    // off_t is signed, so the range is tested before the cast, and an offset that is too large
    // never reaches fseeko.
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        // Without a call to fseeko errno says nothing about the offset, hence EINVAL.
        int error = offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno;
        Platform::sharedClose(file);
        file = nullptr;
        THROW_EXCEPTION(FileException("Failed to seek", error));
    }
}

PartialFileInputStream::~PartialFileInputStream() {
    close();
}

uint32_t PartialFileInputStream::read(char* buffer, uint32_t maximum) {
    if (!file)
        THROW_EXCEPTION(FileException("An error occurred on the file " + path.toUTF8(), EBADF));
    uint64_t left = length - position;
    uint32_t n = left <= maximum ? static_cast<uint32_t>(left) : maximum;
    if (n == 0 || std::feof(file))
        return 0;
    uint32_t got = readSome(file, buffer, n, path);
    position += got;
    // The window is complete, or the file ended early because it shrank.
    if (position == length || (got < n && std::feof(file)))
        checkUnchanged(file, path, openedState);
    return got;
}

void PartialFileInputStream::close() {
    if (file) {
        Platform::sharedClose(file);
        file = nullptr;
    }
}

// ---- FileOutputStream

FileOutputStream::FileOutputStream(const FilePath& path, bool append, bool hardFlush)
    : FileOutputStream(path, O_WRONLY | O_CREAT | (append ? 0 : O_TRUNC), append, hardFlush) {}

std::unique_ptr<FileOutputStream> FileOutputStream::createNew(const FilePath& path, bool hardFlush) {
    // O_EXCL with O_CREAT makes the existence test and the creation one step. The constructor is
    // private, so std::make_unique could not call it.
    return std::unique_ptr<FileOutputStream>(
        new FileOutputStream(path, O_WRONLY | O_CREAT | O_EXCL, false, hardFlush));
}

FileOutputStream::FileOutputStream(const FilePath& path, int flags, bool seekToEnd, bool hardFlush)
    : hardFlush(hardFlush) {
    handle = Platform::sharedOpenDescriptor(path, flags, Platform::ShareMode::DenyAll);
    if (handle == INVALID_HANDLE)
        THROW_EXCEPTION(FileException("Can't open file " + path.toUTF8(), errno));
    // The end is sought once, as O_APPEND is not among the flags; later writes continue from
    // there.
    if (seekToEnd && lseek(handle, 0, SEEK_END) < 0) {
        int error = errno;
        Platform::sharedCloseDescriptor(handle);
        handle = INVALID_HANDLE;
        THROW_EXCEPTION(FileException("Can't seek to end of file " + path.toUTF8(), error));
    }
}

FileOutputStream::~FileOutputStream() {
    close();
}

void FileOutputStream::write(const char* data, uint32_t length) {
    if (handle == INVALID_HANDLE)
        THROW_EXCEPTION(FileException("Didn't write all the data", EBADF));
    // The kernel may take fewer bytes than offered (a signal, a large write); what matters is
    // that all of them arrive or the write fails.
    uint32_t done = 0;
    while (done < length) {
        ssize_t wrote = ::write(handle, data + done, length - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno and makes no progress, so it fails as EIO instead of
        // looping.
        if (wrote <= 0)
            THROW_EXCEPTION(FileException("Didn't write all the data", wrote < 0 ? errno : EIO));
        // If 60 of 100 bytes were taken, the next round offers the remaining 40 from data + 60.
        done += static_cast<uint32_t>(wrote);
    }
}

void FileOutputStream::close() {
    if (handle == INVALID_HANDLE)
        return;
    // The flush needs the descriptor still open. The destructor also comes through here, where an
    // escaping exception would end the program, so failures are only logged.
    if (hardFlush && fsync(handle) != 0)
        LOG_WARNING("Couldn't hard flush file: " + itos(errno));
    // Linux releases the descriptor even when close reports EINTR, so that is not logged.
    if (Platform::sharedCloseDescriptor(handle) != 0 && errno != EINTR)
        LOG_WARNING("Couldn't close file: " + itos(errno));
    // Cleared even after a failed close, so that a second call cannot close a reused descriptor
    // number.
    handle = INVALID_HANDLE;
}

} // namespace Velmora
