#pragma once
// Listing the files or sub-folders of a folder, and deciding whether an item may be backed up at
// all. Both apply the same three rules, taken from the user's file-list settings, to an item's
// hidden, system and link flags, and both walk up through the ancestors, so that nothing inside a
// hidden or system folder is considered.
//
// On this platform an item is hidden when its name starts with "."; it is a system item when it is
// neither a regular file, a folder nor a symbolic link (a FIFO, a socket, a device) or when it is
// the mount point of a pseudo file system (proc, sysfs, ...); it is a link when it is a symbolic
// link. Symbolic links and mount points (a folder of another file system below the listed one)
// are never listed or entered, whatever the settings say. A name that is not valid UTF-8 cannot be
// held in a FilePath: it is skipped with a warning that names its folder.

#include "platform/FilePath.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace Velmora {

// The user's choice of what may be backed up. Implemented by the file watcher; read concurrently
// by every thread that lists or filters, so its answers must be safe to read from any thread.
class FileListSettings {
public:
    virtual ~FileListSettings() = default;
    virtual bool includeHiddenFiles() = 0;
    virtual bool includeSystemFiles() = 0;
    virtual bool includeLinks() = 0;
};

// The process-wide settings, installed by the file watcher's constructor. While none is installed
// the platform answers false to all three questions.
extern std::atomic<FileListSettings*> fileListSettings;

namespace Platform {

// Append the files (or sub-folders) of the folder to the list; see listDir.
void listDirFiles(const FilePath& folder, std::vector<FilePath>& list, bool unfiltered, bool recursive);
void listDirSubDirs(const FilePath& folder, std::vector<FilePath>& list, bool unfiltered, bool recursive);
// Appends the folder's files (files true) or sub-folders, each the folder joined with its name,
// in the order the kernel gives them. Unless unfiltered, nothing is listed when the folder or an
// ancestor is refused by the settings, and refused entries are neither listed nor entered. A
// recursive listing gives each folder after all the folders below it; a sub-folder that cannot be
// read is logged and skipped (but listed itself). The thread's interruption point is passed once
// per entry. Failures: FileException "Can't do find all for directory " + folder with errno;
// ThreadInterruptedException once the enumeration is closed. What was appended stays.
void listDir(const FilePath& folder, bool files, std::vector<FilePath>& list, bool unfiltered,
             bool recursive);
// The files that listDirFiles would append, handed to visit one at a time in the same order, so
// that a caller walking a large tree need not hold the platform's form of every path at once.
// Fails as listDir does; what was visited stays visited.
void visitDirFiles(const FilePath& folder, bool unfiltered, bool recursive,
                   const std::function<void(FilePath&&)>& visit);

// True when the item and each of its ancestors pass the settings, so that it may be backed up;
// false otherwise, and false (with a warning) when an item on the way cannot be read.
bool includeHiddenSystemItemRecursive(const FilePath& path);
// includeHiddenSystemItemRecursive asked for many items in a row, as a pass over the files of a
// tree asks it: the item itself is looked at every time, each folder on its way at most once in
// FOLDER_FLAGS_MS, so that the files of one folder do not each look at every folder up to the
// root again. A folder renamed hidden, replaced by a link or mounted over is seen within that
// time; the settings are applied afresh at every question. Not for use by two threads at once.
class HiddenSystemCheck {
public:
    static constexpr int64_t FOLDER_FLAGS_MS = 1000;
    // The most folders remembered: past that they are all looked at again.
    static constexpr size_t FOLDER_LIMIT = 4096;

    bool includes(const FilePath& path);

private:
    struct Flags {
        bool hidden = false, system = false, link = false;
        std::chrono::steady_clock::time_point seen;
    };
    std::unordered_map<std::wstring, Flags> folders;
};

// The hidden, system and link flags of an item (not following a link). A drive root is never
// hidden nor a link, and is a system item only as a pseudo file system. FileException "File " +
// path + " not valid" when the item cannot be read.
void getFileFlags(const FilePath& path, bool& hidden, bool& system, bool& link);
// An item of this type (lstat's st_mode) is a link when it is a symbolic link.
bool isLink(const FilePath& path, mode_t mode);
bool isAllowedByFileListSettings(bool hidden, bool system, bool link);
// File-system types of the kernel's own trees (proc, sysfs, devtmpfs, cgroup, ...).
bool isPseudoFileSystem(const std::string& fileSystemType);

} // namespace Platform
} // namespace Velmora
