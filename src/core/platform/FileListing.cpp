/*
 * Enumerates folders and decides, from an item's hidden, system and link flags and the user's
 * settings, whether the item may be considered at all. The public listing functions all end in
 * listDirectory, which checks the folder and its ancestors, opens it, filters its entries, calls
 * itself for sub-folders and hands results to a callback. The ancestor check reads flags from the
 * mount table or lstat and puts them to isAllowedByFileListSettings, the same test the listing
 * applies to its entries. Both sides share the process-wide settings pointer, loaded anew for each
 * decision.
 */
#include "platform/FileListing.h"

#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/MountTable.h"
#include "platform/Thread.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora {

std::atomic<FileListSettings*> fileListSettings{nullptr};

namespace Platform {

namespace {

// The kernel's form of a path; false when the path holds what UTF-8 cannot carry.
bool nativeOf(const FilePath& path, std::string& native) {
    try {
        native = path.toUTF8();
    } catch (ExceptionWithLine&) {
        return false;
    }
    // The callers pass c_str() to the kernel, which would stop at an embedded NUL and act on a
    // shorter, different path.
    return native.find('\0') == std::string::npos;
}

bool isHiddenName(const std::string& name) {
    return !name.empty() && name[0] == '.';
}

bool isSystemType(mode_t mode) {
    return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode);
}

// Owns an open directory stream, so that an exception thrown in the middle of a listing still
// closes it. The normal way out is close(), because a destructor could not report the failure.
class Directory {
public:
    explicit Directory(DIR* handle) : handle(handle) {}
    ~Directory() {
        if (handle)
            closedir(handle);
    }
    DIR* get() const { return handle; }
    // Closes now; false with errno set when closing failed.
    bool close() {
        // The handle is given up before closing: the stream must not be used again even when
        // closedir fails, and the destructor would otherwise close it a second time.
        DIR* closing = handle;
        handle = nullptr;
        return closedir(closing) == 0;
    }

private:
    DIR* handle;
};

void listDirectory(FilePath folder, bool files, const std::function<void(FilePath&&)>& visit, bool unfiltered,
                   bool recursive, bool followLink) {
    const FilePath asPassed = folder;
    folder = normalisePath(folder);
    folder.ensureNotEndsInPathSep();
    // Where trimming the separator leaves nothing, the path as passed is used, since an empty path
    // cannot be opened.
    if (folder.empty())
        folder = asPassed;

    if (!unfiltered && !includeHiddenSystemItemRecursive(folder)) {
        LOG_WARNING("Dir " + pathForMessage(folder) +
                    " or ancestors was hidden/system and not considered for backup");
        return;
    }

    std::string native;
    if (!nativeOf(folder, native))
        THROW_EXCEPTION(FileException("Can't do find all for directory " + pathForMessage(folder), EILSEQ));
    // O_DIRECTORY makes anything but a folder fail here. The recursive call passes followLink
    // false, so a sub-folder replaced by a symbolic link after its entry was examined fails to
    // open instead of leading the listing elsewhere.
    int descriptor =
        open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (descriptor < 0)
        THROW_EXCEPTION(FileException("Can't do find all for directory " + pathForMessage(folder), errno));
    struct stat folderInfo;
    if (fstat(descriptor, &folderInfo) != 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        ::close(descriptor);
        THROW_EXCEPTION(FileException("Can't do find all for directory " + pathForMessage(folder), error));
    }
    // On success the stream takes over the descriptor and closedir closes both. On failure the
    // descriptor still belongs to this function, and the null handle is ignored by the destructor.
    Directory directory(fdopendir(descriptor));
    if (!directory.get()) {
        int error = errno;
        ::close(descriptor);
        THROW_EXCEPTION(FileException("Can't do find all for directory " + pathForMessage(folder), error));
    }
    // Needed beside the device comparison below: a bind mount of the same file system has the same
    // st_dev as the listed folder, and only the mount table tells it apart.
    const std::shared_ptr<const MountTableSnapshot> mounts = getMountTable();

    bool interrupted = false;
    try {
        for (;;) {
            Thread::checkInterrupted();
            // readdir returns null both at the end and on an error, and sets errno only for the
            // error. It is cleared directly before the call so that an older value is not taken
            // for a failure.
            errno = 0;
            const dirent* entry = readdir(directory.get());
            if (!entry) {
                if (errno != 0)
                    LOG_WARNING("Listing of " + pathForMessage(folder) + " ended early: error " +
                                std::to_string(errno));
                break;
            }
            const std::string name = entry->d_name;
            // Entering "." would list the same folder again without end, and ".." would climb out
            // of it.
            if (name == "." || name == "..")
                continue;
            if (name.empty()) {
                LOG_WARNING("Found unexpected empty result for cFileName in call to FindFirstFile for " +
                            pathForMessage(asPassed));
                continue;
            }
            FilePath child;
            try {
                child = folder / FilePath(name);
            } catch (ExceptionWithLine&) {
                LOG_WARNING("Skipped a name that is not valid UTF-8 in folder " + pathForMessage(folder) +
                            ": " + nameBytesForMessage(name));
                continue;
            }
            struct stat info;
            // Looked up by its raw name relative to the open folder, so a rename of the folder
            // meanwhile does not matter. A link is examined itself, not its target, and an entry
            // that cannot be examined for whatever reason is skipped.
            if (fstatat(dirfd(directory.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                LOG_DEBUG(5, "Entry " + pathForMessage(child) + " vanished while listing");
                continue;
            }
            // Links and mount points are never listed nor entered.
            if (S_ISLNK(info.st_mode) || info.st_dev != folderInfo.st_dev || mounts->isMountPoint(child))
                continue;
            // Only the entry's own flags are tested, as the folder and its ancestors passed before
            // the loop. The link flag is false because links have been skipped already.
            if (!unfiltered &&
                !isAllowedByFileListSettings(isHiddenName(name), isSystemType(info.st_mode), false))
                continue;
            if (!S_ISDIR(info.st_mode)) {
                if (files)
                    visit(std::move(child));
                continue;
            }
            // The recursion must come before the visit, which moves child away. With folder a
            // holding b, a listing of sub-folders therefore gives a/b and then a.
            if (recursive) {
                try {
                    listDirectory(child, files, visit, unfiltered, true, false);
                } catch (FileException&) {
                    LOG_DEBUG(4, "Couldn't list contents of sub dir - possibly don't have read access" +
                                     pathForMessage(child));
                }
            }
            if (!files)
                visit(std::move(child));
        }
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(5, "Caught interrupted thread in file list");
        // Only noted here and thrown again after the close, so that each level of a recursive
        // listing closes its own stream before the interruption reaches the level above.
        interrupted = true;
    }
    if (!directory.close())
        THROW_EXCEPTION(FileException("Can't do FindClose", errno));
    if (interrupted)
        THROW_EXCEPTION(ThreadInterruptedException());
}

} // namespace

// The type must match a name in the set exactly; "tmpfs", for example, is not in it and counts as
// an ordinary file system.
bool isPseudoFileSystem(const std::string& type) {
    static const std::set<std::string> PSEUDO = {
        "proc",    "sysfs",    "devtmpfs",  "devpts",     "cgroup",  "cgroup2", "securityfs", "debugfs",
        "tracefs", "pstore",   "bpf",       "configfs",   "fusectl", "mqueue",  "hugetlbfs",  "binfmt_misc",
        "autofs",  "efivarfs", "selinuxfs", "rpc_pipefs", "nsfs",    "nfsd"};
    return PSEUDO.count(type) != 0;
}

// Each flag that is set needs its own consent: an item both hidden and system passes only if both
// settings allow it. With no settings installed, an item without flags passes and one with a flag
// is refused.
bool isAllowedByFileListSettings(bool hidden, bool system, bool link) {
    // Loaded once, so that one call puts its questions to the same settings object.
    FileListSettings* settings = fileListSettings.load();
    if (hidden && !(settings && settings->includeHiddenFiles()))
        return false;
    if (system && !(settings && settings->includeSystemFiles()))
        return false;
    if (link)
        return settings && settings->includeLinks();
    return true;
}

bool isLink(const FilePath& /*path*/, mode_t mode) {
    return S_ISLNK(mode);
}

namespace {

// getFileFlags against a mount table the caller holds: a walk up a path asks it at every step. The
// entry found lives in the table, so the caller keeps the table until the flags are read (another
// thread may load a newer table meanwhile).
void getFileFlagsWith(const MountTableSnapshot& table, const FilePath& path, bool& hidden, bool& system,
                      bool& link) {
    // A mount point is judged by its file system alone, not by its name: a disk mounted at
    // /home/.data is not hidden. The root may have no entry in the table, and is then not a system
    // item.
    if (path == L"/" || table.isMountPoint(path)) {
        const MountEntry* entry = table.findMountPoint(path);
        hidden = false;
        link = false;
        system = entry && isPseudoFileSystem(entry->fileSystemType);
        return;
    }
    std::string native;
    struct stat info;
    if (!nativeOf(path, native) || lstat(native.c_str(), &info) != 0)
        THROW_EXCEPTION(FileException("File " + pathForMessage(path) + " not valid"));
    // Stays empty when the conversion fails, which isHiddenName answers with false.
    std::string name;
    try {
        name = path.getNamePart().toUTF8();
    } catch (ExceptionWithLine&) {
    }
    hidden = isHiddenName(name);
    system = isSystemType(info.st_mode);
    link = isLink(path, info.st_mode);
}

} // namespace

void getFileFlags(const FilePath& path, bool& hidden, bool& system, bool& link) {
    const std::shared_ptr<const MountTableSnapshot> table = getMountTable();
    getFileFlagsWith(*table, path, hidden, system, link);
}

bool includeHiddenSystemItemRecursive(const FilePath& path) {
    // A new check remembers nothing, so every folder on the way is read afresh.
    HiddenSystemCheck check;
    return check.includes(path);
}

// Tests the item first and then its folders from the nearest up to the root, stopping at the first
// refusal.
bool HiddenSystemCheck::includes(const FilePath& path) {
    try {
        // One look at the mount table for the whole walk (each look is a poll of the kernel's
        // table): a mount or unmount is seen by the next walk.
        const std::shared_ptr<const MountTableSnapshot> table = getMountTable();
        const auto now = std::chrono::steady_clock::now();
        Flags item;
        getFileFlagsWith(*table, path, item.hidden, item.system, item.link);
        if (!isAllowedByFileListSettings(item.hidden, item.system, item.link))
            return false;
        // Checked once before the walk: 4096 folders are kept and 4097 cleared, so the map can
        // pass the limit by the folders of one path.
        if (folders.size() > FOLDER_LIMIT)
            folders.clear();
        // Flags read 400 ms ago are used again, those read 1001 ms ago are not. The steady clock
        // keeps a change of the system time from stretching or cutting this span.
        const auto stale = now - std::chrono::milliseconds(FOLDER_FLAGS_MS);
        for (FilePath current = path.getParentFolder(); !current.empty();
             current = current.getParentFolder()) {
            auto found = folders.find(current);
            if (found == folders.end() || found->second.seen < stale) {
                Flags folder;
                getFileFlagsWith(*table, current, folder.hidden, folder.system, folder.link);
                folder.seen = now;
                // Replaces an outdated entry as well as adding a new one; a plain insert would
                // leave the old flags in place. When reading the flags throws, nothing is stored.
                found = folders.insert_or_assign(current, folder).first;
            }
            if (!isAllowedByFileListSettings(found->second.hidden, found->second.system, found->second.link))
                return false;
        }
        return true;
    } catch (FileException& e) {
        LOG_WARNING_EX(
            "Caught FileException while checking status of file and ancestors - treating as hidden/system",
            e);
        return false;
    }
}

void listDir(const FilePath& folder, bool files, std::vector<FilePath>& list, bool unfiltered,
             bool recursive) {
    // The last argument lets the folder asked for be a symbolic link itself. In a filtered listing
    // the ancestor check still refuses it unless the settings include links.
    listDirectory(
        folder, files, [&list](FilePath&& item) { list.push_back(std::move(item)); }, unfiltered, recursive,
        true);
}

// visit runs while the folder's stream, and that of each folder above it in the recursion, is
// still open, so a descriptor is held for each level of depth.
void visitDirFiles(const FilePath& folder, bool unfiltered, bool recursive,
                   const std::function<void(FilePath&&)>& visit) {
    listDirectory(folder, true, visit, unfiltered, recursive, true);
}

void listDirFiles(const FilePath& folder, std::vector<FilePath>& list, bool unfiltered, bool recursive) {
    listDir(folder, true, list, unfiltered, recursive);
}

void listDirSubDirs(const FilePath& folder, std::vector<FilePath>& list, bool unfiltered, bool recursive) {
    listDir(folder, false, list, unfiltered, recursive);
}

} // namespace Platform
} // namespace Velmora
