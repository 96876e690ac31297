#pragma once
// The build's programs where another user of the computer can run them. A checkout may live in a
// folder only its owner can enter (root's home folder on Debian, a folder made by mktemp -d), where
// another user can neither run the build's programs nor read the program folder's files. Then the
// programs, the program folder's files, the run script and the tests' data are copied into a folder of the
// test's that every user can enter, and the other user runs those; otherwise the build's own are used.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace Velmora::Testing {

class TempDir;

class ReachableBuild {
public:
    // The build of CORVANE_BIN_DIR and the checkout of CORVANE_TEST_DATA, as the user sees them;
    // the copy, where one is needed, goes below the folder (which that user must be able to enter).
    ReachableBuild(const TempDir& below, uid_t uid, gid_t gid);

    // The folder of the programs and the program folder's files (the build's bin folder or its copy).
    const std::filesystem::path& bin() const { return binFolder; }
    // The folder above it, as CORVANE_BUILD_DIR names a build.
    std::filesystem::path build() const { return binFolder.parent_path(); }
    // The README's run script beside its scripts.
    const std::filesystem::path& runScript() const { return script; }
    // The tests' data folder (CORVANE_TEST_DATA: the key fixtures), or its copy.
    const std::filesystem::path& testData() const { return dataFolder; }
    // Whether the user could not reach the build, so that it was copied.
    bool copied() const { return wasCopied; }
    // Empty when the user can run what is needed; else one line naming what that user cannot reach.
    const std::string& unreachable() const { return whyNot; }

private:
    std::filesystem::path binFolder, script, dataFolder;
    bool wasCopied = false;
    std::string whyNot;
};

// Whether the user (uid, gid, no supplementary groups) can run or read each path, asked in a
// forked child of that user: empty when every one can be, else the first that cannot.
std::filesystem::path firstUnreachable(uid_t uid, gid_t gid,
                                       const std::initializer_list<std::filesystem::path>& paths);

} // namespace Velmora::Testing
