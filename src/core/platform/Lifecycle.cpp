#include "platform/Lifecycle.h"

#include "platform/DirectoryWatcher.h"
#include "platform/Exceptions.h"
#include "platform/UserActivity.h"

#include <cerrno>
#include <limits.h>
#include <signal.h>
#include <string>
#include <unistd.h>

#include "stdsoap2.h"

namespace Velmora {
namespace Platform {

void init() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0)
        THROW_EXCEPTION(Exception("Failed Setting up WinSock!", errno));
    // An ignored SIGCHLD survives exec: a program started that way would have its children reaped
    // by the kernel, and waiting for their exit codes would fail.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    if (sigaction(SIGCHLD, &standard, nullptr) != 0)
        THROW_EXCEPTION(Exception("Failed Setting up WinSock!", errno));
    // The SOAP runtime's TLS set-up is not safe to race, so it runs once here, before any thread
    // can make a call.
    soap_ssl_init();
}

void shutdownNetworking() {}

void shutdown() {
    // The watcher thread has ended by now; the user-activity monitor's thread ends at its next poll.
    releaseDirectoryWatches();
    stopUserActivityMonitor();
}

FilePath getCurrentWorkingDirectory() {
    std::string buffer(PATH_MAX, '\0');
    if (!getcwd(buffer.data(), buffer.size()))
        THROW_EXCEPTION(Exception("Can't get CWD", errno));
    buffer.resize(buffer.find('\0'));
    try {
        return FilePath(buffer);
    } catch (ExceptionWithLine&) {
        // A folder name that is not UTF-8 cannot be held in a FilePath.
        THROW_EXCEPTION(Exception("Can't get CWD", EILSEQ));
    }
}

void setCurrentWorkingDirectory(const FilePath& path) {
    std::string native;
    try {
        native = path.toUTF8();
    } catch (ExceptionWithLine&) {
        THROW_EXCEPTION(Exception("chdir failed", EILSEQ));
    }
    if (chdir(native.c_str()) != 0)
        THROW_EXCEPTION(Exception("chdir failed", errno));
}

} // namespace Platform
} // namespace Velmora
