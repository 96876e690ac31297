#include "locations/BackupStorageUsingFileSystem.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/HelperThreads.h"
#include "platform/Logging.h"
#include "platform/SharedOpen.h"
#include "platform/Thread.h"
#include "platform/Timer.h"
#include "streams/ChunkTransferProgress.h"
#include "streams/CopyStream.h"
#include "streams/ProgressCallback.h"
#include "streams/Streams.h"
#include "streams/TempFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <linux/openat2.h>
#include <map>
#include <optional>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace Velmora {

namespace {

// Threads that write one location's files at most (fewer on a machine with fewer cores).
constexpr unsigned WRITING_THREADS = 8;
// A batch of files read back is read on this many threads beside the caller's, one for every
// FILES_PER_READER files.
constexpr size_t MOST_READERS = 3;
constexpr size_t FILES_PER_READER = 16;

bool isUpperHexDigit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F');
}

bool isNameCharacter(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' ||
           c == L'-' || c == L'.';
}

ActivityProgress fileCountProgress(uint64_t done, uint64_t total) {
    ActivityProgress report;
    report.done = done;
    report.total = total;
    return report;
}

// A descriptor closed when the scope ends.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }
    int release() {
        const int out = fd;
        fd = -1;
        return out;
    }
    bool valid() const { return fd >= 0; }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd;
};

// Every chunk path is resolved from the root folder one step at a time, and neither the hex folder
// nor the chunk file may be a link: the index and the folders travel with the disk, and whoever
// held it may have put a link to a folder outside the location where a hex folder was. The root
// itself is the folder the user chose and may be reached through links.
Descriptor openRootFolder(const FilePath& root) {
    Descriptor fd(::open(root.toUTF8().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        THROW_EXCEPTION(FileException("Can't open location folder " + root.toUTF8(), errno));
    return fd;
}

// The hex folder of a chunk path below the open root; ELOOP or ENOTDIR for a link or a file.
Descriptor openHexFolder(int rootFd, const std::string& folder, const FilePath& relative) {
    Descriptor fd(::openat(rootFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            THROW_EXCEPTION(FileException("Refused chunk folder that is not a plain folder: " +
                                              Platform::pathForMessage(relative),
                                          error));
        THROW_EXCEPTION(
            FileException("Can't open chunk folder of " + Platform::pathForMessage(relative), error));
    }
    return fd;
}

struct SplitPath {
    std::string folder;
    std::string name;
};

SplitPath split(const FilePath& relative) {
    const std::string text = relative.toUTF8();
    return {text.substr(0, 2), text.substr(3)};
}

// Writes a chunk file through its descriptor, taking the lock that Corvane's writers take.
class ChunkFileOutput : public OutputStream {
public:
    ChunkFileOutput(int folderFd, const std::string& name, const FilePath& relative) : relative(relative) {
        fd = Descriptor(
            ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        if (!fd.valid())
            THROW_EXCEPTION(FileException("Can't open file " + Platform::pathForMessage(relative), errno));
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            THROW_EXCEPTION(FileException("Refused chunk file that is not a plain file: " +
                                              Platform::pathForMessage(relative),
                                          EINVAL));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            THROW_EXCEPTION(FileException("Can't open file " + Platform::pathForMessage(relative),
                                          errno == EWOULDBLOCK ? EBUSY : errno));
        if (::ftruncate(fd.get(), 0) != 0)
            THROW_EXCEPTION(FileException("Can't open file " + Platform::pathForMessage(relative), errno));
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    ~ChunkFileOutput() override { fd.reset(); }

    using OutputStream::write;
    void write(const char* data, uint32_t length) override {
        uint32_t done = 0;
        while (done < length) {
            const ssize_t wrote = ::write(fd.get(), data + done, length - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                THROW_EXCEPTION(FileException("Didn't write all the data", wrote < 0 ? errno : EIO));
            done += static_cast<uint32_t>(wrote);
        }
    }
    void close() override { fd.reset(); }

    // Starts the file's write-back to the disk without waiting for it.
    void startWriteBack() { ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE); }

private:
    Descriptor fd;
    FilePath relative;
};

// Copies the stream to its end in blocks of at most COPY_STREAM_BLOCK_SIZE, each filled before it is
// written: an encoded chunk comes in a few short reads (headers, data, signature), and a small one
// goes to the file in one write. Returns the bytes copied.
uint64_t copyWhole(InputStream& input, OutputStream& output) {
    // A buffer no larger than the stream needs (one byte more, to meet its end in one block).
    const uint32_t block =
        static_cast<uint32_t>(std::clamp<uint64_t>(input.getLength() + 1, 4096, COPY_STREAM_BLOCK_SIZE));
    auto buffer = std::make_unique<char[]>(block);
    uint64_t total = 0;
    for (;;) {
        uint32_t filled = 0;
        while (filled < block) {
            const uint32_t got = input.read(buffer.get() + filled, block - filled);
            if (got == 0)
                break;
            filled += got;
        }
        if (filled > 0)
            output.write(buffer.get(), filled);
        total += filled;
        if (filled < block)
            return total;
    }
}

// Reads a chunk file through its descriptor, writers denied; a file changed while it was read
// fails, as FileInputStream does.
class ChunkFileInput : public InputStream {
public:
    ChunkFileInput(int folderFd, const std::string& name, const FilePath& relative)
        : ChunkFileInput(
              Descriptor(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
              relative) {}
    // A descriptor opened already (or -1 with errno set, as the open left it).
    ChunkFileInput(Descriptor opening, const FilePath& relative)
        : fd(std::move(opening)), relative(relative) {
        if (!fd.valid())
            THROW_EXCEPTION(FileException(
                "Failed to open file " + Platform::pathForMessage(relative) + " for reading", errno));
        bool regular = false;
        if (!Platform::getFileState(fd.get(), opened, regular))
            THROW_EXCEPTION(
                FileException("Couldn't get file size of " + Platform::pathForMessage(relative), errno));
        if (!regular)
            THROW_EXCEPTION(FileException("Refused chunk file that is not a plain file: " +
                                              Platform::pathForMessage(relative),
                                          EINVAL));
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
            THROW_EXCEPTION(
                FileException("Failed to open file " + Platform::pathForMessage(relative) + " for reading",
                              errno == EWOULDBLOCK ? EBUSY : errno));
    }

    uint64_t getLength() const override { return opened.size; }
    uint32_t read(char* buffer, uint32_t maximum) override {
        if (!fd.valid())
            THROW_EXCEPTION(
                FileException("An error occurred on the file " + Platform::pathForMessage(relative), EBADF));
        const uint64_t left = opened.size - position;
        const uint32_t n = left < maximum ? static_cast<uint32_t>(left) : maximum;
        if (n == 0) {
            // The read that reached the end checked already; nothing was read since.
            if (!checkedAtEnd)
                checkUnchanged();
            return 0;
        }
        ssize_t got;
        do
            got = ::read(fd.get(), buffer, n);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            THROW_EXCEPTION(
                FileException("An error occurred on the file " + Platform::pathForMessage(relative), errno));
        position += static_cast<uint64_t>(got);
        if (position == opened.size || got == 0) {
            checkUnchanged();
            checkedAtEnd = position == opened.size;
        }
        return static_cast<uint32_t>(got);
    }
    void close() override { fd.reset(); }

private:
    void checkUnchanged() {
        Platform::FileState now;
        if (!Platform::getFileState(fd.get(), now))
            THROW_EXCEPTION(
                FileException("An error occurred on the file " + Platform::pathForMessage(relative), errno));
        if (!(now == opened))
            THROW_EXCEPTION(FileException("The file " + Platform::pathForMessage(relative) +
                                          " changed while it was being read"));
    }

    Descriptor fd;
    FilePath relative;
    Platform::FileState opened;
    uint64_t position = 0;
    bool checkedAtEnd = false;
};

// Opens a chunk file below the open root in one step where the kernel can refuse every link on
// the way itself (openat2 without links, beneath the root): one call instead of opening the hex
// folder and then the file. -1 with errno set when it fails; ENOSYS where openat2 cannot be used,
// after which it is not tried again.
int openChunkFileBeneath(int rootFd, const FilePath& relative) {
#ifdef SYS_openat2
    static std::atomic<bool> unavailable{false};
    if (!unavailable.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
        const std::string text = relative.toUTF8();
        long fd;
        do
            fd = ::syscall(SYS_openat2, rootFd, text.c_str(), &how, sizeof how);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return static_cast<int>(fd);
        // A kernel before 5.6, or a sandbox that filters the call.
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG)
            return -1;
        unavailable.store(true, std::memory_order_relaxed);
    }
#endif
    (void)rootFd;
    (void)relative;
    errno = ENOSYS;
    return -1;
}

// Deletes a chunk file below the open root: only a plain file in a plain hex folder; false when it
// was not deleted, with the reason in the log (a refusal as a warning).
bool deleteChunkFile(int rootFd, const FilePath& relative) {
    const SplitPath parts = split(relative);
    Descriptor folder(
        ::openat(rootFd, parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
            LOG_WARNING("Refused to delete chunk file in a folder that is not a plain folder: " +
                        Platform::pathForMessage(relative));
        else
            LOG_DEBUG(3, "Couldn't delete file \"" + Platform::pathForMessage(relative) + "\"");
        return false;
    }
    struct stat info {};
    if (::fstatat(folder.get(), parts.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        LOG_DEBUG(3, "Couldn't delete file \"" + Platform::pathForMessage(relative) + "\"");
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        LOG_WARNING("Refused to delete chunk file that is not a plain file: " +
                    Platform::pathForMessage(relative));
        return false;
    }
    if (::unlinkat(folder.get(), parts.name.c_str(), 0) != 0) {
        LOG_DEBUG(3, "Couldn't delete file \"" + Platform::pathForMessage(relative) + "\"");
        return false;
    }
    return true;
}

// Whether a plain chunk file is at the path, looked up without following links.
bool chunkFileExists(int rootFd, const FilePath& relative) {
    const SplitPath parts = split(relative);
    Descriptor folder(
        ::openat(rootFd, parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return false;
    struct stat info {};
    return ::fstatat(folder.get(), parts.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}

} // namespace

bool BackupStorageUsingFileSystem::isValidChunkFilePath(const FilePath& relative) {
    if (relative.size() < 4 || !isUpperHexDigit(relative[0]) || !isUpperHexDigit(relative[1]) ||
        relative[2] != L'/')
        return false;
    const std::wstring name = relative.substr(3);
    if (name == L"." || name == L"..")
        return false;
    for (wchar_t c : name)
        if (!isNameCharacter(c))
            return false;
    return true;
}

void BackupStorageUsingFileSystem::requireValid(const FilePath& relative) {
    if (!isValidChunkFilePath(relative))
        THROW_EXCEPTION(FileException("Refused chunk file path outside the location: " +
                                      Platform::pathForMessage(relative)));
}

// The threads that read a write's streams and write their files. Each task is one file; a write
// posts its tasks and waits for them, so several writes at once share the threads.
class BackupStorageUsingFileSystem::Writers {
public:
    explicit Writers(unsigned count) : count(count) {}
    ~Writers() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& thread : threads)
            thread.join();
    }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    // Runs the task on a writing thread, or on the caller's when none can be had, counted in
    // `running` (guarded by `lock`) from before it is posted; the task counts itself out at its end.
    void postCounted(std::mutex& lock, size_t& running, const std::function<void()>& task) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++running;
        }
        bool posted = false;
        try {
            posted = post(task);
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock);
            --running;
            throw;
        }
        if (!posted)
            task();
    }

private:
    // False when no thread could be started: the caller then runs the task itself.
    bool post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex);
        if (threads.size() < count) {
            try {
                threads.emplace_back([this] {
                    pthread_setname_np(pthread_self(), "chunk writer");
                    loop();
                });
            } catch (std::system_error&) {
                // No more threads to be had: the ones started share the work.
            }
        }
        if (threads.empty())
            return false;
        tasks.push_back(std::move(task));
        wake.notify_one();
        return true;
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !tasks.empty(); });
            if (tasks.empty())
                return;
            std::function<void()> task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    const unsigned count;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> threads;
    bool stopping = false;
};

// The hex folders one write has opened, each once, shared by its threads; closed with the write.
class BackupStorageUsingFileSystem::FolderHandles {
public:
    FolderHandles(BackupStorageUsingFileSystem& owner, int rootFd, FilePath root)
        : owner(owner), rootFd(rootFd), root(std::move(root)) {
        std::lock_guard<std::mutex> lock(owner.knownLock);
        if (owner.knownRoot != this->root) {
            owner.knownRoot = this->root;
            owner.knownFolders.clear();
        }
    }

    // A plain hex folder for a new chunk file, made when missing: the one named, or when that
    // is not a plain folder another at random. After many, FileException.
    int openWritable(FilePath& folder) {
        constexpr int ATTEMPTS = 16;
        for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
            if (attempt > 0)
                folder = getRandomHexByte();
            const std::string name = folder.toUTF8();
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto found = opened.find(name);
                if (found != opened.end())
                    return found->second.get();
            }
            // Opened outside the lock: two threads meeting a new folder at once both open it,
            // and the second descriptor is closed again.
            int error = 0;
            Descriptor fd = openMaking(name, error);
            if (fd.valid()) {
                std::lock_guard<std::mutex> lock(mutex);
                return opened.emplace(name, std::move(fd)).first->second.get();
            }
            if (error != ELOOP && error != ENOTDIR)
                THROW_EXCEPTION(FileException("Can't open chunk folder " + (root / folder).toUTF8(), error));
            LOG_WARNING("Passed over chunk folder that is not a plain folder: " + (root / folder).toUTF8());
        }
        THROW_EXCEPTION(FileException("Found no plain chunk folder in " + root.toUTF8(), ELOOP));
    }

private:
    bool isKnown(const std::string& name) {
        std::lock_guard<std::mutex> lock(owner.knownLock);
        return owner.knownFolders.count(name) != 0;
    }
    void setKnown(const std::string& name, bool known) {
        std::lock_guard<std::mutex> lock(owner.knownLock);
        if (known)
            owner.knownFolders.insert(name);
        else
            owner.knownFolders.erase(name);
    }
    Descriptor openFolder(const std::string& name, int& error) {
        Descriptor fd(::openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        error = fd.valid() ? 0 : errno;
        return fd;
    }
    // Opens the folder, making it first unless it is known to exist; a known folder that is gone
    // is made again.
    Descriptor openMaking(const std::string& name, int& error) {
        if (isKnown(name)) {
            Descriptor fd = openFolder(name, error);
            if (fd.valid() || error != ENOENT)
                return fd;
            setKnown(name, false);
        }
        if (::mkdirat(rootFd, name.c_str(), 0777) != 0 && errno != EEXIST)
            THROW_EXCEPTION(
                FileException("Can't create directory " + (root / FilePath(name)).toUTF8(), errno));
        Descriptor fd = openFolder(name, error);
        if (fd.valid())
            setKnown(name, true);
        return fd;
    }

    BackupStorageUsingFileSystem& owner;
    const int rootFd;
    const FilePath root;
    std::mutex mutex;
    std::map<std::string, Descriptor> opened;
};

BackupStorageUsingFileSystem::BackupStorageUsingFileSystem(bool hardFlush, const IStorageRootDir* rootDir)
    : hardFlush(hardFlush), rootDir(rootDir) {}

BackupStorageUsingFileSystem::~BackupStorageUsingFileSystem() = default;

std::vector<FilePath> BackupStorageUsingFileSystem::writeBackupFiles(const std::vector<InputStream*>& streams,
                                                                     ChunkTransferProgress* progress) {
    return writeFiles(streams, progress, {}, true);
}

std::vector<FilePath> BackupStorageUsingFileSystem::writeBackupFilesTellingEach(
    const std::vector<InputStream*>& streams, ChunkTransferProgress* progress, const FileWritten& tell) {
    return writeFiles(streams, progress, tell, true);
}

std::vector<FilePath>
BackupStorageUsingFileSystem::writeBackupFilesUnsynced(const std::vector<InputStream*>& streams,
                                                       ChunkTransferProgress* progress) {
    return writeFiles(streams, progress, {}, false);
}

void BackupStorageUsingFileSystem::syncBackupFiles() {
    if (!hardFlush)
        return;
    std::lock_guard<std::mutex> syncing(syncLock);
    std::vector<FilePath> taken;
    {
        std::lock_guard<std::mutex> lock(unsyncedLock);
        taken.swap(unsynced);
    }
    if (taken.empty())
        return;
    try {
        const FilePath root = getRootDir();
        const Descriptor rootFd = openRootFolder(root);
        flushWritten(rootFd.get(), root, taken);
    } catch (...) {
        // Still to be made durable: the next sync tries them again.
        std::lock_guard<std::mutex> lock(unsyncedLock);
        unsynced.insert(unsynced.end(), taken.begin(), taken.end());
        throw;
    }
}

BackupStorageUsingFileSystem::Writers& BackupStorageUsingFileSystem::startedWriters() {
    std::lock_guard<std::mutex> lock(knownLock);
    if (!writers)
        writers = std::make_unique<Writers>(
            std::max(1u, std::min(WRITING_THREADS, std::thread::hardware_concurrency())));
    return *writers;
}

void BackupStorageUsingFileSystem::flushWritten(int rootFd, const FilePath& root,
                                                const std::vector<FilePath>& relatives) {
    // A flush of the whole file system (syncfs) also waits for whatever else is being written to
    // it, seconds on a busy machine; the batch's own files and folders are all that must wait.
    struct Flushes {
        std::mutex mutex;
        std::condition_variable changed;
        size_t running = 0;
        int error = 0;
    };
    auto flushes = std::make_shared<Flushes>();
    std::set<std::string> folders;
    Writers& flushWriters = startedWriters();
    for (const FilePath& relative : relatives) {
        if (relative.empty())
            continue;
        const std::string path = relative.toUTF8();
        folders.insert(split(relative).folder);
        // On several threads at once, so that the file system can commit their waits together.
        auto task = [flushes, rootFd, path] {
            int error = 0;
            const Descriptor fd(::openat(rootFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid())
                error = errno == ENOENT ? 0 : errno;
            else if (::fdatasync(fd.get()) != 0 && errno != EINVAL)
                error = errno;
            std::lock_guard<std::mutex> lock(flushes->mutex);
            if (error != 0 && flushes->error == 0)
                flushes->error = error;
            --flushes->running;
            flushes->changed.notify_all();
        };
        flushWriters.postCounted(flushes->mutex, flushes->running, task);
    }
    int error = 0;
    {
        std::unique_lock<std::mutex> lock(flushes->mutex);
        flushes->changed.wait(lock, [&] { return flushes->running == 0; });
        error = flushes->error;
    }
    // The folders' entries that name the files, and the root's that name new folders.
    for (const std::string& folder : folders) {
        if (error != 0)
            break;
        const Descriptor fd(::openat(rootFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            error = errno == ENOENT ? 0 : errno;
        else if (::fsync(fd.get()) != 0 && errno != EINVAL)
            error = errno;
    }
    if (error == 0 && ::fsync(rootFd) != 0 && errno != EINVAL)
        error = errno;
    if (error != 0)
        THROW_EXCEPTION(FileException("Couldn't hard flush the chunk files to " + root.toUTF8(), error));
}

std::vector<FilePath> BackupStorageUsingFileSystem::writeFiles(const std::vector<InputStream*>& streams,
                                                               ChunkTransferProgress* progress,
                                                               const FileWritten& tell, bool sync) {
    std::vector<FilePath> written;
    if (streams.empty())
        return written;
    const FilePath root = getRootDir();
    Descriptor rootFd;
    // The state shared with the writing threads, kept alive by each task until it is done.
    struct Batch {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<FilePath> paths;
        std::vector<uint64_t> sizes;
        std::vector<std::exception_ptr> failures;
        std::vector<bool> done;
        size_t running = 0;
        std::atomic<bool> cancelled{false};
    };
    auto batch = std::make_shared<Batch>();
    const size_t count = streams.size();
    batch->paths.resize(count);
    batch->sizes.assign(count, 0);
    batch->failures.resize(count);
    batch->done.assign(count, false);
    std::unique_ptr<FolderHandles> folders;
    Writers* batchWriters = nullptr;
    auto waitForAll = [&] {
        std::unique_lock<std::mutex> lock(batch->mutex);
        batch->changed.wait(lock, [&] { return batch->running == 0; });
    };
    auto deleteWritten = [&] {
        batch->cancelled = true;
        waitForAll();
        {
            // A failure is often one exception rethrown by several tasks. Its last reference is
            // dropped here, on the thread that reports it, rather than with the batch on whichever
            // writing thread lets go of it last: the exception's reference count lives inside the
            // C++ runtime, out of ThreadSanitizer's sight, which would then take the release for
            // a race with the report.
            std::lock_guard<std::mutex> lock(batch->mutex);
            batch->failures.clear();
        }
        if (!rootFd.valid())
            return;
        for (const FilePath& path : batch->paths)
            if (!path.empty())
                deleteChunkFile(rootFd.get(), path);
    };
    try {
        rootFd = openRootFolder(root);
        folders = std::make_unique<FolderHandles>(*this, rootFd.get(), root);
        batchWriters = &startedWriters();
        const bool flush = hardFlush;
        FolderHandles* handles = folders.get();
        for (size_t i = 0; i < count; ++i) {
            // Names are taken here, in order, from the one source of unique names.
            FilePath folder = getRandomHexByte();
            const FilePath name = getUniqueFileName();
            InputStream* stream = streams[i];
            auto task = [batch, i, folder, name, stream, flush, handles]() mutable {
                std::exception_ptr failure;
                uint64_t size = 0;
                if (!batch->cancelled) {
                    try {
                        const int folderFd = handles->openWritable(folder);
                        const FilePath relative = folder / name;
                        requireValid(relative);
                        {
                            // Listed before the file exists, so that the clean-up also covers a
                            // partial file.
                            std::lock_guard<std::mutex> lock(batch->mutex);
                            batch->paths[i] = relative;
                        }
                        ChunkFileOutput file(folderFd, split(relative).name, relative);
                        size = copyWhole(*stream, file);
                        if (flush)
                            file.startWriteBack();
                        file.close();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
                std::lock_guard<std::mutex> lock(batch->mutex);
                batch->sizes[i] = size;
                batch->failures[i] = std::move(failure);
                batch->done[i] = true;
                --batch->running;
                batch->changed.notify_all();
            };
            batchWriters->postCounted(batch->mutex, batch->running, task);
        }
        for (size_t i = 0; i < count; ++i) {
            std::exception_ptr failure;
            uint64_t size = 0;
            FilePath path;
            {
                std::unique_lock<std::mutex> lock(batch->mutex);
                batch->changed.wait(lock, [&] { return batch->done[i]; });
                failure = std::move(batch->failures[i]);
                size = batch->sizes[i];
                path = batch->paths[i];
            }
            if (failure)
                std::rethrow_exception(failure);
            if (tell)
                tell(i, path);
            if (progress) {
                for (uint64_t left = size; left > 0;) {
                    const uint32_t piece =
                        static_cast<uint32_t>(std::min<uint64_t>(left, COPY_STREAM_BLOCK_SIZE));
                    progress->bytesTransferred(static_cast<int>(piece));
                    left -= piece;
                }
            }
            Thread::checkInterrupted();
            if (progress)
                progress->transferEnded(1);
        }
        // The batch goes to the disk before the caller writes its index rows: the files' data,
        // flushed together on the writing threads, then each folder that names them once.
        if (sync && hardFlush) {
            flushWritten(rootFd.get(), root, batch->paths);
        } else if (hardFlush) {
            std::lock_guard<std::mutex> lock(unsyncedLock);
            unsynced.insert(unsynced.end(), batch->paths.begin(), batch->paths.end());
        }
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(3, "Caught interruption in writeBackupFiles - deleting files now");
        deleteWritten();
        throw;
    } catch (Exception& e) {
        LOG_WARNING_EX("Failed to write files in BackupStorageUsingFileSystem::writeBackupFiles", e);
        deleteWritten();
        THROW_EXCEPTION(NetworkException("Failed to write all the files: " + e.getMessage(), 0));
    } catch (...) {
        deleteWritten();
        throw;
    }
    written = batch->paths;
    return written;
}

void BackupStorageUsingFileSystem::readBackupFiles(const std::vector<OutputStream*>& outputs,
                                                   const std::vector<FilePath>& paths,
                                                   const std::vector<uint64_t>& maxSizes,
                                                   ChunkTransferProgress* progress) {
    if (outputs.size() != paths.size() || maxSizes.size() != paths.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    if (paths.empty())
        return;
    const FilePath root = getRootDir();
    try {
        const Descriptor rootFd = openRootFolder(root);
        // A restore fetches thousands of small files, each waiting on the file system for its
        // open, reads and close: they are read on several threads at once, each into its own
        // output. The first failure stops the files not yet begun, and the batch fails with the
        // failure of the first file, in the batch's order, that could not be read.
        std::vector<std::exception_ptr> failures(paths.size());
        std::atomic<bool> stop{false};
        auto readOne = [&](size_t i) {
            if (stop)
                return;
            try {
                requireValid(paths[i]);
                Descriptor opened(openChunkFileBeneath(rootFd.get(), paths[i]));
                // Whatever kept the one-step open from succeeding, the hex folder and then the
                // file are opened apart, which tells a link or a missing file by its own message.
                std::optional<ChunkFileInput> input;
                if (opened.valid()) {
                    input.emplace(std::move(opened), paths[i]);
                } else {
                    const SplitPath parts = split(paths[i]);
                    const Descriptor folderFd = openHexFolder(rootFd.get(), parts.folder, paths[i]);
                    input.emplace(folderFd.get(), parts.name, paths[i]);
                }
                ChunkFileInput& file = *input;
                // A file that someone made larger than the chunk it holds is not read at all.
                if (file.getLength() > maxSizes[i])
                    THROW_EXCEPTION(FileException("Refused chunk file larger than its chunk (" +
                                                  ui64tos(file.getLength()) + " bytes, at most " +
                                                  ui64tos(maxSizes[i]) +
                                                  "): " + Platform::pathForMessage(paths[i])));
                copyStream(file, *outputs[i], progress);
                // Only the calling thread can be interrupted; the others stop with it.
                Thread::checkInterrupted();
                if (progress)
                    progress->transferEnded(1);
                file.close();
            } catch (...) {
                failures[i] = std::current_exception();
                stop = true;
            }
        };
        Platform::forEachOnHelpers(
            paths.size(), Platform::helpersFor(paths.size(), FILES_PER_READER, MOST_READERS), readOne);
        std::exception_ptr first;
        for (std::exception_ptr& failure : failures) {
            if (!failure)
                continue;
            // A cancel is the batch's end whichever file met it.
            try {
                std::rethrow_exception(failure);
            } catch (ThreadInterruptedException&) {
                throw;
            } catch (...) {
                if (!first)
                    first = failure;
            }
        }
        if (first)
            std::rethrow_exception(first);
    } catch (FileException& e) {
        LOG_WARNING_EX("Failed to read files in BackupStorageUsingFileSystem::readBackupFiles", e);
        THROW_EXCEPTION(NetworkException("Failed to read all the files: " + e.getMessage(), 0));
    }
}

void BackupStorageUsingFileSystem::deleteBackupFiles(const std::vector<FilePath>& paths,
                                                     ProgressCallback* progress) {
    if (paths.empty())
        return;
    const FilePath root = getRootDir();
    const Descriptor rootFd(::open(root.toUTF8().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; i < paths.size(); ++i) {
        if (progress)
            progress->progress(fileCountProgress(i, paths.size()));
        if (!isValidChunkFilePath(paths[i])) {
            LOG_WARNING("Refused to delete chunk file outside the location: " +
                        Platform::pathForMessage(paths[i]));
            continue;
        }
        if (!rootFd.valid()) {
            LOG_DEBUG(3, "Couldn't delete file \"" + Platform::pathForMessage(root / paths[i]) + "\"");
            continue;
        }
        deleteChunkFile(rootFd.get(), paths[i]);
    }
}

uint32_t BackupStorageUsingFileSystem::reclaimUnnamedFiles(const std::set<std::string>& named,
                                                           int64_t olderThanUnixSeconds) {
    const FilePath root = getRootDir();
    const Descriptor rootFd = openRootFolder(root);
    uint32_t reclaimed = 0;
    for (int byte = 0; byte < 256; ++byte) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        // A link or anything but a plain folder is never walked into.
        Descriptor folderFd(::openat(rootFd.get(), hex, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folderFd.valid())
            continue;
        Descriptor listed(::dup(folderFd.get()));
        if (!listed.valid())
            continue;
        DIR* dir = ::fdopendir(listed.get());
        if (!dir)
            continue;
        (void)listed.release();
        std::vector<std::string> unnamed;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            const FilePath relative = FilePath(std::string(hex)) / FilePath(name);
            if (!isValidChunkFilePath(relative) || named.count(relative.toUTF8()) != 0)
                continue;
            struct stat info {};
            if (::fstatat(folderFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(info.st_mode) || info.st_mtim.tv_sec >= olderThanUnixSeconds)
                continue;
            unnamed.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : unnamed) {
            if (::unlinkat(folderFd.get(), name.c_str(), 0) == 0) {
                ++reclaimed;
                LOG_DEBUG(3,
                          "Reclaimed chunk file that no index row names: " + std::string(hex) + "/" + name);
            }
        }
    }
    return reclaimed;
}

std::vector<FilePath> BackupStorageUsingFileSystem::testIndexFiles(const std::vector<FilePath>& paths,
                                                                   ProgressCallback* progress) {
    std::vector<FilePath> missing;
    Timer rootCheck(100);
    rootCheck.expire();
    FilePath openedRoot;
    Descriptor rootFd;
    for (size_t i = 0; i < paths.size(); ++i) {
        const FilePath root = getRootDir();
        if (rootCheck.isDone()) {
            if (!Platform::doesFolderExist(root))
                THROW_EXCEPTION(FileException(
                    "Root dir doesn't seem to exist - can't reliably test index files: " + root.toUTF8(), 0));
            if (progress)
                progress->progress(fileCountProgress(i, paths.size()));
            rootCheck.reset();
        }
        if (!rootFd.valid() || root != openedRoot) {
            rootFd = Descriptor(::open(root.toUTF8().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            openedRoot = root;
        }
        if (!isValidChunkFilePath(paths[i])) {
            LOG_WARNING("Refused chunk file path outside the location: " +
                        Platform::pathForMessage(paths[i]));
            missing.push_back(paths[i]);
        } else if (!rootFd.valid() || !chunkFileExists(rootFd.get(), paths[i])) {
            missing.push_back(paths[i]);
        }
    }
    return missing;
}

} // namespace Velmora
