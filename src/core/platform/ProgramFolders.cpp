/*
 * Works out each folder afresh on every call, from the environment, the password database or the
 * /proc/self/exe link, and keeps no state between calls.
 */
#include "platform/ProgramFolders.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace Platform {

namespace {

bool isAbsolute(const char* path) {
    return path && path[0] == '/';
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (isAbsolute(home))
        return home;
    // sysconf gives -1 when it knows no limit; 16384 bytes serve then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // For a user without an entry getpwuid_r can return 0 and leave found null, so found decides,
    // not error.
    if (!found || !isAbsolute(entry.pw_dir))
        THROW_EXCEPTION(Exception("Can't find the home folder", error));
    return entry.pw_dir;
}

} // namespace

FilePath getProgramFolder() {
    std::vector<char> target(4096);
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", target.data(), target.size());
        if (length < 0)
            THROW_EXCEPTION(Exception("Can't find the program folder", errno));
        // readlink cuts a long target without an error and adds no terminator, so 4096 bytes in a
        // 4096-byte buffer may be incomplete: the loop tries again with 8192.
        if (static_cast<size_t>(length) < target.size())
            return FilePath(std::string(target.data(), static_cast<size_t>(length))).getParentFolder();
        target.resize(target.size() * 2);
    }
}

FilePath getHomeFolder() {
    return FilePath(homeFolder());
}

FilePath getUserDataFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    FilePath base =
        isAbsolute(dataHome) ? FilePath(std::string(dataHome)) : FilePath(homeFolder()) / L".local/share";
    return base / L"Corvane";
}

} // namespace Platform
} // namespace Velmora
