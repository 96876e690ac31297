#pragma once
// Runs part of a test in a forked child: for what must not touch the test process (a crash, a
// namespace of its own) or must run without privilege, since CI runs as root and users do not.

#include <filesystem>
#include <functional>
#include <sys/types.h>

namespace Velmora::Testing {

// The user that an unprivileged child becomes: nobody.
inline constexpr uid_t UNPRIVILEGED_UID = 65534;
inline constexpr gid_t UNPRIVILEGED_GID = 65534;

// Runs the body in a forked child and returns its exit code, or 128 + the signal that ended it.
// With dropPrivileges, a child of root first becomes UNPRIVILEGED_UID (no supplementary groups, no
// capabilities); a child of another user stays that user, who is unprivileged already.
int runInChild(const std::function<int()>& body, bool dropPrivileges = false);

// For a child without privilege: no process or thread more may be started. 0 once a thread
// cannot be started any more; 90 when the limit cannot be set, 91 when a thread still starts.
int forbidNewThreads();

// Gives the folder and everything in it to the unprivileged user when running as root, so that an
// unprivileged child can use it.
void giveToUnprivilegedUser(const std::filesystem::path& folder);

} // namespace Velmora::Testing
