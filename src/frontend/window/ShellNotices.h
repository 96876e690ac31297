#pragma once
// The notices that make the file manager refresh its backup-state emblems. Readers (the file
// manager's extension) connect to the socket "corvane_<user>.events" beside the pipe socket and
// receive NUL-ended UTF-8 paths; an empty path means "everything may have changed". At most
// MAX_READERS are served; a reader that would block is dropped, so a stuck reader never stops the
// program.

#include "platform/FilePath.h"

#include <QString>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Frontend {

class ShellEventServer {
public:
    static constexpr size_t MAX_READERS = 8;

    // The program's server; opened by start, closed by stop.
    static ShellEventServer& instance();

    // Listens at the path (the program's socket when empty); false when it could not.
    bool start(const std::string& path = std::string());
    void stop();
    bool isRunning() const;
    const std::string& path() const { return socketPath; }

    // Sends one notice to every reader; readers that would block or are gone are dropped.
    void notify(const std::string& utf8Path);
    size_t readerCount();

    ~ShellEventServer();

private:
    void acceptPending();

    mutable std::mutex lock;
    int listener = -1;
    std::string socketPath;
    std::vector<int> readers;
};

// Everything may have changed: the file manager asks again for every emblem.
void UpdateShell();
// One item changed.
void UpdateShellItem(const FilePath& path);
void UpdateShellItem(const QString& path);

} // namespace Velmora::Frontend
