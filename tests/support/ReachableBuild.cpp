#include "support/ReachableBuild.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <grp.h>
#include <stdexcept>
#include <unistd.h>

namespace Velmora::Testing {

namespace fs = std::filesystem;

namespace {

fs::path fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        throw std::runtime_error(std::string(name) + " is not set: run the test under ctest");
    return fs::path(value).lexically_normal();
}

// Every folder above the path that the user cannot enter, the highest first: the one to name.
fs::path highestClosedFolder(uid_t uid, gid_t gid, const fs::path& path) {
    fs::path closed;
    for (fs::path folder = path.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path())
        if (!firstUnreachable(uid, gid, {folder}).empty())
            closed = folder;
    return closed.empty() ? path : closed;
}

} // namespace

fs::path firstUnreachable(uid_t uid, gid_t gid, const std::initializer_list<fs::path>& paths) {
    for (const fs::path& path : paths) {
        // A folder must be entered and a program run, as well as read.
        std::error_code error;
        const fs::perms perms = fs::status(path, error).permissions();
        const bool runs =
            fs::is_directory(path, error) || (perms & (fs::perms::owner_exec | fs::perms::group_exec |
                                                       fs::perms::others_exec)) != fs::perms::none;
        const int wanted = R_OK | (runs ? X_OK : 0);
        const int code = runInChild([&] {
            if (geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
                return 2;
            return ::access(path.c_str(), wanted) == 0 ? 0 : 1;
        });
        if (code != 0)
            return path;
    }
    return {};
}

ReachableBuild::ReachableBuild(const TempDir& below, uid_t uid, gid_t gid) {
    const fs::path builtBin = fromEnvironment("CORVANE_BIN_DIR");
    const fs::path checkout = (fromEnvironment("CORVANE_TEST_DATA") / "../..").lexically_normal();
    const fs::path data = fromEnvironment("CORVANE_TEST_DATA");
    binFolder = builtBin;
    script = checkout / "run.sh";
    dataFolder = data;
    const fs::path closed = firstUnreachable(uid, gid,
                                             {builtBin / "corvane", builtBin / "corvane.db",
                                              builtBin / "corvane_supernode_standin", script,
                                              checkout / "scripts/local-central-server.sh", data / "crypto"});
    if (closed.empty())
        return;
    // The programs and the program folder's files, and the run script with the script it calls,
    // laid out as in the checkout so that the run script finds its own. Linked where the folder is
    // on the same file system (a link reaches the same file by a path the user can enter), copied
    // elsewhere; a copy an earlier user of the test made is used again.
    const fs::path copy = below.path() / "reachable-build";
    std::error_code error;
    if (!fs::exists(copy / "checkout/run.sh")) {
        fs::create_directories(copy / "checkout/scripts", error);
        const auto place = [&](const fs::path& from, const fs::path& to) {
            if (error)
                return;
            fs::create_hard_link(from, to, error);
            if (error) {
                error.clear();
                fs::copy_file(from, to, error);
            }
        };
        fs::create_directories(copy / "build/bin", error);
        for (auto entry = fs::recursive_directory_iterator(builtBin, error);
             !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
            const fs::path to = copy / "build/bin" / fs::relative(entry->path(), builtBin);
            if (entry->is_directory())
                fs::create_directories(to, error);
            else
                place(entry->path(), to);
        }
        place(script, copy / "checkout/run.sh");
        place(checkout / "scripts/local-central-server.sh",
              copy / "checkout/scripts/local-central-server.sh");
        if (!error)
            fs::create_directories(copy / "checkout/tests", error);
        if (!error)
            fs::copy(data, copy / "checkout/tests/data", fs::copy_options::recursive, error);
    }
    const fs::path copiedBin = copy / "build/bin", copiedScript = copy / "checkout/run.sh";
    if (!error &&
        firstUnreachable(uid, gid, {copiedBin / "corvane", copiedBin / "corvane.db", copiedScript}).empty()) {
        binFolder = copiedBin;
        script = copiedScript;
        dataFolder = copy / "checkout/tests/data";
        wasCopied = true;
        return;
    }
    whyNot = "user " + std::to_string(uid) + " cannot enter " +
             highestClosedFolder(uid, gid, closed).string() +
             (error ? " (and the build could not be copied where it can: " + error.message() + ")" : "") +
             ": clone the project into a folder every user can enter (mode 0755), or make this one so";
}

} // namespace Velmora::Testing
