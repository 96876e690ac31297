#pragma once
// The mount table (/proc/self/mountinfo) and the other kernel files the platform layer reads are
// found under a replaceable root, so that tests can point the layer at a fixture tree.
//
// The table is asked for per path (is this a drive root, which volume holds it), so it is parsed
// once and kept: the kernel marks /proc/self/mountinfo with POLLPRI when a mount or unmount
// changes it, and only then is it read again. A fixture file (a regular file, which poll cannot
// watch) is read again when its size, time or inode changes.

#include "platform/FilePath.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace Velmora {
namespace Platform {

struct MountEntry {
    unsigned int major = 0;
    unsigned int minor = 0;
    FilePath mountPoint;
    std::string fileSystemType;
    std::string source;
    // The folder of the mounted file system that appears at the mount point: "/" for a whole file
    // system, a sub-folder for a bind mount of part of one.
    std::string fileSystemRoot = "/";
};

// A parsed mount table, never changed once made; shared by every reader until a newer one
// replaces it.
struct MountTableSnapshot {
    std::vector<MountEntry> entries; // in file order
    std::unordered_set<std::wstring> mountPoints;

    bool isMountPoint(const FilePath& path) const { return mountPoints.count(path) != 0; }
    // The last entry (the one on top, as the kernel shows it) mounted at exactly this path; null
    // when none is.
    const MountEntry* findMountPoint(const FilePath& path) const;
    // The entry of the volume that holds the path: the longest mount point that is the path or one
    // of its ancestors (lexically; "/" when nothing else is). Null for a relative path or when the
    // table is empty.
    const MountEntry* findVolumeOf(const FilePath& path) const;
};

// "" (the real system) unless a test set another root folder.
std::string getSystemRoot();
// Replacing the root drops the kept table.
void setSystemRoot(const std::string& root);

// The kept table, read again first when the mount table changed. Never null; empty when the
// table cannot be read. Safe on any thread.
std::shared_ptr<const MountTableSnapshot> getMountTable();

// The entries of the mount table in file order, read afresh; empty when it cannot be read.
std::vector<MountEntry> readMountTable();
std::vector<FilePath> readMountPoints();

// How often the mount table file has been read and parsed in this process (for tests of the kept
// table).
uint64_t getMountTableReadCount();

} // namespace Platform
} // namespace Velmora
