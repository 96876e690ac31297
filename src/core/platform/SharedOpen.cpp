#include "platform/SharedOpen.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora {
namespace Platform {

namespace {

// Takes the advisory lock without waiting. Only readers that deny writers share the lock: a
// writer takes it alone whatever it denies, or a writer denying writers would let the program's
// readers read a file it is changing. Only a conflicting lock fails the open: a file system that
// cannot lock at all (some network and FUSE mounts) is used without one, as a share mode would be
// ignored there too.
bool lockForShare(int descriptor, int flags, ShareMode share) {
    const bool reader = (flags & O_ACCMODE) == O_RDONLY;
    int operation = (share == ShareMode::DenyWriters && reader ? LOCK_SH : LOCK_EX) | LOCK_NB;
    for (;;) {
        if (flock(descriptor, operation) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK) {
            errno = EBUSY;
            return false;
        }
        return true;
    }
}

// After a failed open step; the share lock, where one was taken already, goes first.
void closeKeepingErrno(int descriptor) {
    int saved = errno;
    while (flock(descriptor, LOCK_UN) != 0 && errno == EINTR) {
    }
    ::close(descriptor);
    errno = saved;
}

} // namespace

int sharedOpenDescriptor(const FilePath& path, int flags, ShareMode share) {
    bool truncate = (flags & O_TRUNC) != 0;
    int descriptor;
    // Without blocking: opening a FIFO would otherwise wait, for ever and beyond any interruption,
    // for a process at its other end.
    do {
        descriptor = ::open(path.toUTF8().c_str(), (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return -1;
    struct stat info;
    if (fstat(descriptor, &info) != 0) {
        closeKeepingErrno(descriptor);
        return -1;
    }
    // Only regular files are Corvane's to read and write: a FIFO, socket or device is refused.
    if (!S_ISREG(info.st_mode)) {
        ::close(descriptor);
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) {
        int status = fcntl(descriptor, F_GETFL);
        if (status < 0 || fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) != 0) {
            closeKeepingErrno(descriptor);
            return -1;
        }
    }
    if (!lockForShare(descriptor, flags, share)) {
        closeKeepingErrno(descriptor);
        return -1;
    }
    // An empty file is only marked changed, as truncating it would: on ext4 a truncation makes
    // the file's close start writing it back at once, which for every new file the program writes
    // (a chunk fetched for a restore, say) costs more than writing it.
    // Setting the times to now needs no more than the write access just opened.
    if (truncate && info.st_size == 0)
        (void)futimens(descriptor, nullptr);
    else if (truncate && ftruncate(descriptor, 0) != 0) {
        closeKeepingErrno(descriptor);
        return -1;
    }
    return descriptor;
}

FILE* sharedOpen(const FilePath& path, const char* mode, ShareMode share) {
    bool update = std::strchr(mode, '+') != nullptr;
    int flags;
    switch (mode[0]) {
    case 'r':
        flags = update ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    int descriptor = sharedOpenDescriptor(path, flags, share);
    if (descriptor < 0)
        return nullptr;
    FILE* file = fdopen(descriptor, mode);
    if (!file)
        closeKeepingErrno(descriptor);
    return file;
}

void releaseShareLock(int descriptor) {
    if (descriptor < 0)
        return;
    int saved = errno;
    while (flock(descriptor, LOCK_UN) != 0 && errno == EINTR) {
    }
    errno = saved;
}

int sharedClose(FILE* file) {
    if (!file)
        return 0;
    // Buffered bytes reach the file while it is still locked.
    std::fflush(file);
    releaseShareLock(fileno(file));
    return std::fclose(file);
}

int sharedCloseDescriptor(int descriptor) {
    if (descriptor < 0)
        return 0;
    releaseShareLock(descriptor);
    return ::close(descriptor);
}

bool getFileState(int descriptor, FileState& state) {
    bool regular = false;
    return getFileState(descriptor, state, regular);
}

bool getFileState(int descriptor, FileState& state, bool& regular) {
    struct stat info;
    if (fstat(descriptor, &info) != 0)
        return false;
    regular = S_ISREG(info.st_mode);
    state.device = static_cast<uint64_t>(info.st_dev);
    state.inode = static_cast<uint64_t>(info.st_ino);
    state.size = static_cast<uint64_t>(info.st_size);
    state.modifiedSeconds = info.st_mtim.tv_sec;
    state.modifiedNanoseconds = info.st_mtim.tv_nsec;
    state.changedSeconds = info.st_ctim.tv_sec;
    state.changedNanoseconds = info.st_ctim.tv_nsec;
    return true;
}

} // namespace Platform
} // namespace Velmora
