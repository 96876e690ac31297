/*
 * Accepts clients on one thread and gives each a thread of its own, which reads requests, decodes
 * their paths and either looks up a status or passes a command to the user interface. start()
 * launches threadProc, which runs workerThread; that hands each accepted pipe in a heap-allocated
 * Connection to connectionProc and so to handleRequest. The flags and counters are shared under
 * one mutex. runningThreads goes up before a thread is started and comes down as that thread's
 * last use of the service, and stop(), which the destructor calls too, waits for it to reach 0.
 */
#include "backup/LocalService.h"

#include "backup/UserInterface.h"
#include "platform/Exceptions.h"
#include "platform/FileListing.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "platform/Threads.h"
#include "watch/BackupSets.h"
#include "watch/DirectoryStatus.h"
#include "watch/FileWatcher.h"
#include "watch/WatchedFilePaths.h"

#include <cerrno>
#include <memory>

namespace Velmora {

namespace {

// Reads exactly count bytes. A count of 0 is a failed read: a loop that reads nothing would go
// on to answer a request that carried no path.
void readExactly(Platform::PipeHandle pipe, char* buffer, size_t count, const char* shortMessage) {
    if (count == 0)
        THROW_EXCEPTION(Exception(shortMessage));
    // One read may bring fewer bytes than asked for: 10 bytes can come as 4 and then 6, so done
    // moves the target forward until the count is reached.
    for (size_t done = 0; done < count;)
        done += Platform::readPipe(pipe, buffer + done, count - done);
}

bool isAbsolute(const FilePath& path) {
    return !path.empty() && path[0] == PATH_SEP;
}

std::vector<FilePath> absoluteOnly(const std::vector<FilePath>& paths) {
    std::vector<FilePath> out;
    for (const FilePath& path : paths)
        if (isAbsolute(path))
            out.push_back(path);
        else
            LOG_DEBUG(3, "Left the relative path " + path.toUTF8() + " out of a shell command");
    return out;
}

// EMFILE is the limit of this process and ENFILE that of the whole system; both can pass as
// descriptors are closed.
bool isOutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

} // namespace

LocalService::LocalService(Services services) : services(services) {}

LocalService::~LocalService() {
    stop();
}

uint32_t LocalService::start() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // stopping is never reset, so a service that was stopped cannot be started again.
        if (started || stopping)
            THROW_EXCEPTION(Exception("Assertion failed."));
        started = true;
        accepting = true;
        // Counted before the thread exists: a stop() that comes in between then waits for it
        // instead of finding 0 and letting the service be destroyed under it.
        ++runningThreads;
    }
    try {
        return Platform::startThread(&LocalService::threadProc, this, PRIORITY_NORMAL);
    } catch (...) {
        // No thread will lower the count in this case, and stop() would wait for it without end.
        threadEnded();
        std::lock_guard<std::mutex> lock(mutex);
        accepting = false;
        throw;
    }
}

void LocalService::stop() {
    std::unique_lock<std::mutex> lock(mutex);
    stopping = true;
    // A thread that started after the first round of disconnections is disconnected by the next.
    while (runningThreads > 0) {
        // The lock is given up during the disconnections because the threads being ended need it
        // themselves, in isStopping() and threadEnded().
        lock.unlock();
        Platform::stopPipeServer();
        Platform::disconnectPipeClients();
        lock.lock();
        ended.wait_for(lock, std::chrono::milliseconds(100), [this] { return runningThreads == 0; });
    }
}

bool LocalService::isAccepting() const {
    std::lock_guard<std::mutex> lock(mutex);
    return accepting;
}

uint32_t LocalService::getAcceptRetries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return acceptRetries;
}

uint32_t LocalService::getConnectionsBeingServed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return connectionsBeingServed;
}

bool LocalService::isStopping() {
    std::lock_guard<std::mutex> lock(mutex);
    // A shutdown of the whole process counts as a stop even when stop() has not been called.
    return stopping || Thread::isShuttingDown();
}

void LocalService::threadEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    --runningThreads;
    // Notified while the lock is held: once the mutex is free, stop() may return and the service
    // be destroyed, so a thread must not touch any member after this call.
    ended.notify_all();
}

void LocalService::threadProc(void* service) {
    LocalService* self = static_cast<LocalService*>(service);
    self->workerThread();
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        // Cleared before threadEnded(), since the service may be gone after it.
        self->accepting = false;
    }
    self->threadEnded();
}

void LocalService::workerThread() {
    try {
        for (;;) {
            Thread::checkInterrupted();
            if (isStopping())
                THROW_EXCEPTION(ThreadInterruptedException());
            Platform::PipeHandle pipe = nullptr;
            try {
                pipe = Platform::createNamedPipe();
                Platform::waitForPipeClient(pipe);
            } catch (Exception& e) {
                // Taking down the pipe server makes the blocked accept fail, so a failure during a
                // stop is treated as the interruption it is and not as an error.
                if (isStopping())
                    THROW_EXCEPTION(ThreadInterruptedException());
                // Out of descriptors, or every connection is being served (the platform has just
                // refused the ones waiting): both pass, so the service waits and goes on.
                if (!(isOutOfDescriptors(e.getOSError()) || e.getOSError() == EBUSY))
                    throw;
                LOG_DEBUG(2, std::string("The local service waits before accepting again: ") + e.what());
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++acceptRetries;
                }
                Thread::sleep(RETRY_WAIT_MS);
                continue;
            }
            // A client can get in just as the service stops. No connection thread owns its pipe
            // yet, so it is closed here.
            if (isStopping()) {
                Platform::closePipe(pipe);
                THROW_EXCEPTION(ThreadInterruptedException());
            }
            auto connection = std::make_unique<Connection>(Connection{this, pipe});
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Both counts go up before the thread starts, because a short connection could
                // otherwise end and lower them first. When the start fails, connectionEnded()
                // takes them back.
                ++runningThreads;
                ++connectionsBeingServed;
            }
            try {
                // The new thread owns the record once the start has succeeded; until then the
                // unique_ptr frees it if the start throws.
                Platform::startThread(&LocalService::connectionProc, connection.get(), PRIORITY_NORMAL);
                (void)connection.release();
            } catch (Exception& e) {
                // No thread could be had (the system's task limit): that client goes, the
                // service stays.
                LOG_WARNING_EX("Couldn't start a thread for a local connection - closed it", e);
                Platform::closePipe(pipe);
                connectionEnded();
            } catch (...) {
                Platform::closePipe(pipe);
                connectionEnded();
                // Unlike a failed thread start, this ends accepting altogether; the connections
                // already being served go on.
                throw;
            }
        }
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(4, "Caught interrupt in local service workerThread()");
    } catch (ExceptionWithLine& e) {
        LOG_WARNING(e.what());
    } catch (std::exception& e) {
        LOG_WARNING(e.what());
    }
}

void LocalService::connectionProc(void* record) {
    // Takes over the record that workerThread released. It is separate from the service, so
    // freeing it after connectionEnded() is still valid.
    std::unique_ptr<Connection> connection(static_cast<Connection*>(record));
    LocalService* service = connection->service;
    service->handleRequest(connection->pipe);
    service->connectionEnded();
}

void LocalService::connectionEnded() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The lock ends with this block because threadEnded() takes the same non-recursive mutex.
        // threadEnded() comes last, as the service may not outlive it.
        --connectionsBeingServed;
    }
    threadEnded();
}

void LocalService::handleRequest(Platform::PipeHandle pipe) {
    // Every failure of the platform's reads and writes has closed the instance already.
    bool open = true;
    try {
        for (;;) {
            uint8_t code = 0;
            // open is false across each platform call, so that a call that throws leaves it false
            // and the pipe is not closed a second time at the end. Our own checks run with it
            // true, and their exceptions do lead to the close.
            open = false;
            readExactly(pipe, reinterpret_cast<char*>(&code), 1, "Failed to read from named pipe");
            open = true;
            if (code > PRC_ROLLBACK_BACKUPS)
                THROW_EXCEPTION(Exception("Unexpected pipe code " + std::to_string(code)));
            unsigned char sizeBytes[4];
            open = false;
            readExactly(pipe, reinterpret_cast<char*>(sizeBytes), 4,
                        "Didn't get the right amount of payload size");
            open = true;
            // The first byte is the lowest: 10 02 00 00 (hex) gives 16 + 512 = 528 bytes. Each
            // byte is widened to unsigned before the shift, since shifting an int by 24 could
            // overflow.
            const uint32_t length =
                static_cast<uint32_t>(sizeBytes[0]) | static_cast<uint32_t>(sizeBytes[1]) << 8 |
                static_cast<uint32_t>(sizeBytes[2]) << 16 | static_cast<uint32_t>(sizeBytes[3]) << 24;
            // Checked before the buffer is allocated, so the length a client claims cannot ask for
            // more memory than the limit; exactly the limit is accepted.
            if (length > MAX_PAYLOAD_BYTES)
                THROW_EXCEPTION(Exception("Requested payload is too large"));
            if (length % 2 != 0)
                THROW_EXCEPTION(Exception("Payload not a valid wide string - odd number of bytes"));
            // Has to stay ahead of the read below: readExactly throws on 0 without touching the
            // pipe, and with open false the pipe would then stay open.
            if (length == 0)
                THROW_EXCEPTION(Exception("Failed to read from named pipe - empty payload"));
            std::string payload(length, '\0');
            open = false;
            readExactly(pipe, payload.data(), length, "Failed to read from named pipe");
            open = true;
            if (isStopping())
                THROW_EXCEPTION(ThreadInterruptedException());
            const std::vector<FilePath> paths = decodePaths(payload);
            uint8_t reply = 1;
            switch (code) {
            case PRC_FILE_STATUS:
                // A payload of nothing but U+0000 passes the length checks yet decodes to no path,
                // so 0 is refused here as well as 2 or more.
                if (paths.size() != 1)
                    THROW_EXCEPTION(Exception("Wrong number of files"));
                reply = getFileStatus(paths.front());
                break;
            case PRC_ADD_BACKUPS:
                // Relative paths are dropped without failing the request: the reply is 1 even when
                // the list passed on is empty.
                shellAddBackups(absoluteOnly(paths));
                break;
            case PRC_DELETE_BACKUPS:
                shellDeleteBackups(absoluteOnly(paths));
                break;
            // Only PRC_ROLLBACK_BACKUPS gets here, as higher codes were refused above. A new code
            // needs a case of its own and a higher limit there, or it would roll back.
            default:
                shellRollbackBackups(absoluteOnly(paths));
                break;
            }
            open = false;
            Platform::writePipe(pipe, &reply, 1);
            open = true;
        }
    } catch (ThreadInterruptedException& e) {
        LOG_WARNING(e.what());
    } catch (ExceptionWithLine& e) {
        LOG_DEBUG(1, std::string("Caught error in named pipe ") + e.what());
    } catch (std::exception& e) {
        LOG_WARNING(e.what());
    }
    if (open)
        Platform::closePipe(pipe);
}

void LocalService::trimTrailingBackslash(std::wstring& path) {
    // Just one separator goes, so "/a//" becomes "/a/". Despite the name, it is PATH_SEP that is
    // removed.
    if (path.size() > 1 && path.back() == PATH_SEP)
        path.pop_back();
}

std::vector<FilePath> LocalService::decodePaths(const std::string& payload) {
    if (payload.size() % 2 != 0)
        THROW_EXCEPTION(Exception("Payload not a valid wide string - odd number of bytes"));
    std::vector<FilePath> paths;
    std::wstring current;
    const size_t units = payload.size() / 2;
    auto unitAt = [&payload](size_t i) {
        // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended: E9 00
        // has to give 0x00E9, not 0xFFE9.
        return static_cast<uint16_t>(static_cast<unsigned char>(payload[2 * i]) |
                                     static_cast<unsigned char>(payload[2 * i + 1]) << 8);
    };
    auto finish = [&] {
        if (current.empty())
            return;
        trimTrailingBackslash(current);
        paths.emplace_back(current);
        current.clear();
    };
    for (size_t i = 0; i < units; ++i) {
        const uint16_t unit = unitAt(i);
        if (unit == 0) {
            finish();
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate in the last unit gets 0 as its partner, which is outside the low
            // range and so is refused like any other unpaired one.
            const uint16_t low = i + 1 < units ? unitAt(i + 1) : 0;
            if (low < 0xDC00 || low > 0xDFFF)
                THROW_EXCEPTION(Exception("Payload not a valid wide string - unpaired surrogate"));
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, stored as one
            // wchar_t; the extra step of i below skips the low half.
            current.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            ++i;
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            THROW_EXCEPTION(Exception("Payload not a valid wide string - unpaired surrogate"));
        current.push_back(static_cast<wchar_t>(unit));
    }
    // Takes in a last path that lacks its U+0000. After a terminated one, current is empty and
    // nothing is added.
    finish();
    return paths;
}

BackupSets* LocalService::backupSets() const {
    // Looked up at each call and not kept, so a file watcher that is created after this service is
    // still found.
    if (services.backupSets)
        return services.backupSets;
    return fileWatcher ? &fileWatcher->getBackupSets() : nullptr;
}

UserInterface* LocalService::ui() const {
    return services.userInterface ? services.userInterface : userInterface;
}

uint8_t LocalService::getFileStatus(const FilePath& path) {
    try {
        return fileStatus(path);
    } catch (ThreadInterruptedException&) {
        // Passed on so that handleRequest ends the connection without a reply; other failures
        // become an ordinary "not managed" answer.
        throw;
    } catch (ExceptionWithLine& e) {
        LOG_WARNING_EX("Caught exception while looking up file status", e);
    } catch (std::exception& e) {
        LOG_WARNING(std::string("Caught exception while looking up file status: ") + e.what());
    }
    return SPS_NOT_MANAGED;
}

uint8_t LocalService::fileStatus(const FilePath& path) {
    BackupSets* sets = backupSets();
    if (!sets || !isAbsolute(path))
        return SPS_NOT_MANAGED;
    int level;
    if (Platform::doesFileExist(path) && Platform::includeHiddenSystemItemRecursive(path)) {
        if (!sets->getBackupSettings(path, false))
            return SPS_NOT_MANAGED;
        BackedUpLevel cached = BL_NOT;
        // A file in a backup set without a cached level counts as BL_NOT and is answered with 3.
        level = WatchedFilePaths::instance(false)->getCachedBackedUpLevel(path, cached) ? cached : BL_NOT;
    } else if (Platform::doesFolderExist(path) && Platform::includeHiddenSystemItemRecursive(path) &&
               sets->getBackupSettings(path, true)) {
        DirectoryStatus::Status status;
        if (DirectoryStatus::instance(false)->getDirectory(path, status))
            level = status.level;
        else
            level = getDirectoryStatus(path) ? BL_NOT : BL_FULLY;
    } else {
        return SPS_NOT_MANAGED;
    }
    switch (level) {
    case BL_NOT:
        return SPS_NOT_BACKED_UP;
    case BL_MINIMALLY:
        return SPS_MINIMALLY;
    case BL_FULLY:
    case BL_FULLY_PLUS:
        return SPS_FULLY;
    default:
        LOG_WARNING("Found unknown backup level value");
        return SPS_NOT_MANAGED;
    }
}

// Walks depth first, the files of a folder before its subfolders, and stops at the first hit. A
// tree without a hit is read completely, so that answer costs the most.
bool LocalService::getDirectoryStatus(const FilePath& folder) {
    BackupSets* sets = backupSets();
    if (!sets)
        return false;
    std::vector<FilePath> files;
    Platform::listDirFiles(folder, files, false, false);
    for (const FilePath& file : files)
        if (sets->getBackupSettings(file, false))
            return true;
    std::vector<FilePath> folders;
    Platform::listDirSubDirs(folder, folders, false, false);
    for (const FilePath& child : folders)
        if (getDirectoryStatus(child))
            return true;
    return false;
}

// Without a user interface the command is dropped and the result is still true. handleRequest
// ignores the result, so the client gets 1 either way; the other two commands work alike.
bool LocalService::shellAddBackups(const std::vector<FilePath>& paths) {
    if (UserInterface* target = ui())
        target->shellAddBackups(paths);
    return true;
}

bool LocalService::shellDeleteBackups(const std::vector<FilePath>& paths) {
    if (UserInterface* target = ui())
        target->shellDeleteBackups(paths);
    return true;
}

bool LocalService::shellRollbackBackups(const std::vector<FilePath>& paths) {
    if (UserInterface* target = ui())
        target->shellRollbackBackups(paths);
    return true;
}

} // namespace Velmora
