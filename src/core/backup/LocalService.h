#pragma once
// LocalService: answers the file manager's extension over the user's local socket (the platform's
// pipe server, platform/NamedPipe.h). The extension asks for the backup state of the paths it
// draws, to pick their overlay icons, and hands over its context-menu commands (back up, remove
// from the backup, roll back), which go to the user interface.
//
// A request, little-endian and unpadded: one code byte (PipeRequestCode), a 4-byte payload
// length (even, at most MAX_PAYLOAD_BYTES, never 0) and the payload: UTF-16LE paths, each ended
// by U+0000. The reply is one byte: for a status request the path's ShellPathStatus, for a
// command 1. A connection carries any number of requests, each answered before the next is read;
// a request that breaks these rules ends its connection without a reply, and only that one.
//
// One accepting thread and one thread per connection, all plain platform threads outside the
// thread registry: stop() ends them all and waits for them, so that the service can be destroyed.

#include "platform/FilePath.h"
#include "platform/NamedPipe.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora {

class BackupSets;
class UserInterface;

enum PipeRequestCode : uint8_t {
    PRC_FILE_STATUS = 0,
    PRC_ADD_BACKUPS = 1,
    PRC_DELETE_BACKUPS = 2,
    PRC_ROLLBACK_BACKUPS = 3,
};

enum ShellPathStatus : uint8_t {
    SPS_NOT_MANAGED = 0, // in no backup set, hidden or excluded, missing, or a failure
    SPS_FULLY = 1,
    SPS_MINIMALLY = 2,
    SPS_NOT_BACKED_UP = 3,
};

// What the service's answers come from. Null backup sets: the file watcher's, when there is one
// (else every path is unmanaged); null user interface: the root object's.
struct LocalServiceParts {
    BackupSets* backupSets = nullptr;
    UserInterface* userInterface = nullptr;
};

class LocalService {
public:
    static constexpr uint32_t MAX_PAYLOAD_BYTES = 16777216;
    // How long the accepting thread waits before trying again when the process is out of
    // descriptors or every connection slot is taken.
    static constexpr uint32_t RETRY_WAIT_MS = 1000;

    using Services = LocalServiceParts;

    explicit LocalService(Services services = Services());
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Starts the accepting thread; once. Returns its thread id. Exception "Start thread failed!"
    // when the thread cannot be made.
    uint32_t start();
    // Ends accepting and every connection and waits until their threads have left the service.
    void stop();
    // True while the accepting thread runs.
    bool isAccepting() const;
    // How often accepting had to wait for descriptors or a free connection slot; for tests.
    uint32_t getAcceptRetries() const;
    // How many connections are being served now (their instances not yet closed); for tests.
    uint32_t getConnectionsBeingServed() const;

    static void threadProc(void* service);
    void workerThread();
    // The thread body of one connection; closes the instance.
    void handleRequest(Platform::PipeHandle pipe);

    // The ShellPathStatus of one path. Never throws: a failure is logged and gives 0.
    uint8_t getFileStatus(const FilePath& path);
    // True when a file below the folder, at any depth, is within a backup set.
    bool getDirectoryStatus(const FilePath& folder);

    bool shellAddBackups(const std::vector<FilePath>& paths);
    bool shellDeleteBackups(const std::vector<FilePath>& paths);
    bool shellRollbackBackups(const std::vector<FilePath>& paths);

    // The paths of a payload, in their order: UTF-16LE, split at U+0000, empty pieces skipped, one
    // trailing "/" removed from each (never from "/" itself). Relative paths are kept: a status
    // request answers 0 for one, and commands leave them out. Exception "Payload not a valid wide string -
    // odd number of bytes" for an odd length and "Payload not a valid wide string - unpaired surrogate" for a
    // surrogate without its partner.
    static std::vector<FilePath> decodePaths(const std::string& payload);
    static void trimTrailingBackslash(std::wstring& path);

private:
    struct Connection {
        LocalService* service;
        Platform::PipeHandle pipe;
    };
    static void connectionProc(void* connection);
    uint8_t fileStatus(const FilePath& path);
    BackupSets* backupSets() const;
    UserInterface* ui() const;
    bool isStopping();
    void threadEnded();
    void connectionEnded();

    Services services;
    mutable std::mutex mutex;
    std::condition_variable ended;
    bool started = false;
    bool stopping = false;
    bool accepting = false;
    int runningThreads = 0; // the accepting thread and the connection threads
    uint32_t acceptRetries = 0;
    uint32_t connectionsBeingServed = 0;
};

} // namespace Velmora
