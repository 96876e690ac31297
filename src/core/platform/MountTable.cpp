/*
 * Parses the kernel's mount table and keeps the result, so that questions about single paths do
 * not read it again. getMountTable goes through one process-wide MountTableCache, which under its
 * lock asks isOutOfDate and, if needed, lets reload open, read and parse the table into a new
 * snapshot. Callers share that snapshot by pointer and may keep using it after a newer one has
 * replaced it. readMountTable goes past the cache with a descriptor of its own. Both ways build
 * their path from the same replaceable root and use the same parser.
 */
#include "platform/MountTable.h"

#include "platform/Exceptions.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace Velmora {
namespace Platform {

namespace {

// Compared with the type fstatfs reports, to tell a table served by the kernel, which can be
// polled, from a fixture file.
constexpr long PROC_FILE_SYSTEM_MAGIC = 0x9fa0;

// Counts parses, not attempts: a table that cannot be opened or read adds nothing. Atomic because
// readMountTable parses without holding the cache's lock.
std::atomic<uint64_t> readCount{0};

// mountinfo escapes blanks, tabs, newlines and backslashes in paths as three octal digits.
std::string unescapeOctal(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure three characters follow the backslash. "/mnt/My\040Disk" becomes
        // "/mnt/My Disk", since octal 040 is 32, the blank; a backslash without three octal digits
        // after it is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                result += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

std::vector<MountEntry> parseMountTable(const std::string& text) {
    readCount.fetch_add(1);
    std::vector<MountEntry> entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, fsRoot, mountPoint;
        // A line with fewer than five fields is skipped without ending the parse.
        if (!(fields >> id >> parent >> device >> fsRoot >> mountPoint))
            continue;
        std::string word;
        // The number of optional fields varies, so the lone "-" is searched for instead of
        // counting words. If it is missing, the stream has run out and type and source stay empty,
        // but the entry is still kept.
        while (fields >> word && word != "-") {
        }
        MountEntry entry;
        fields >> entry.fileSystemType >> entry.source;
        size_t colon = device.find(':');
        if (colon != std::string::npos) {
            // strtoul stops at the first character that is not a digit, so "8:17" gives major 8
            // here and minor 17 from the text after the colon.
            entry.major = static_cast<unsigned int>(std::strtoul(device.c_str(), nullptr, 10));
            entry.minor = static_cast<unsigned int>(std::strtoul(device.c_str() + colon + 1, nullptr, 10));
        }
        try {
            entry.mountPoint = FilePath(unescapeOctal(mountPoint));
        } catch (ExceptionWithLine&) {
            continue; // a mount point that is not UTF-8 cannot be named by a FilePath
        }
        // Unescaping has to come after the split into fields, or a blank inside a path would cut
        // it in two.
        entry.source = unescapeOctal(entry.source);
        entry.fileSystemRoot = unescapeOctal(fsRoot);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Reads what is left of the descriptor from its start; false when reading fails.
bool readWhole(int descriptor, std::string& text) {
    text.clear();
    // On failure the text may hold a part of the file, so callers must discard it.
    if (lseek(descriptor, 0, SEEK_SET) < 0)
        return false;
    char buffer[16384];
    for (;;) {
        ssize_t count = read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (count == 0)
            return true;
        text.append(buffer, static_cast<size_t>(count));
    }
}

std::string mountTablePath(const std::string& root) {
    return root + "/proc/self/mountinfo";
}

// What identifies one version of a fixture file.
struct FileSignature {
    ino_t inode = 0;
    // No real file has size -1, so a signature that was never filled in matches none.
    off_t size = -1;
    timespec modified{};
    timespec changed{};
    // The change time is compared as well, because a program can set the modification time back
    // after writing but not the change time.
    bool operator==(const FileSignature& other) const {
        return inode == other.inode && size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

// Leaves the signature as it was when the file cannot be examined.
bool signatureOf(const std::string& path, FileSignature& signature) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return false;
    signature.inode = info.st_ino;
    signature.size = info.st_size;
    signature.modified = info.st_mtim;
    signature.changed = info.st_ctim;
    return true;
}

std::shared_ptr<const MountTableSnapshot> makeSnapshot(std::vector<MountEntry> entries) {
    auto snapshot = std::make_shared<MountTableSnapshot>();
    snapshot->entries = std::move(entries);
    // Several mounts on one path collapse to one element here; the entries keep them apart and in
    // order.
    for (const MountEntry& entry : snapshot->entries)
        snapshot->mountPoints.insert(entry.mountPoint);
    return snapshot;
}

// The kept table and how to tell that it is out of date.
class MountTableCache {
public:
    std::string getRoot() {
        std::lock_guard<std::mutex> lock(mutex);
        return root;
    }

    void setRoot(const std::string& newRoot) {
        std::lock_guard<std::mutex> lock(mutex);
        root = newRoot;
        // Dropped under the same lock that changes the root, so no caller can get the old root's
        // table once the new root is set.
        drop();
    }

    // The lock is held through a reload, so threads that arrive meanwhile wait for its result
    // instead of parsing the table themselves.
    std::shared_ptr<const MountTableSnapshot> get() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!snapshot || isOutOfDate())
            reload();
        return snapshot;
    }

private:
    // Called with the lock held, like the other private methods. Readers that still hold the old
    // snapshot keep it alive.
    void drop() {
        if (descriptor >= 0)
            close(descriptor);
        descriptor = -1;
        snapshot.reset();
    }

    bool isOutOfDate() {
        if (descriptor < 0)
            return true; // not readable last time: try again
        if (pollable) {
            // The kernel reports a changed table once per change, to each open description.
            pollfd watch{descriptor, POLLPRI, 0};
            // The timeout of 0 makes this a check that never blocks.
            return poll(&watch, 1, 0) != 0 && (watch.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
        }
        FileSignature now;
        // Looks the file up by path and not through the open descriptor, so a file replaced by a
        // new one under the same name is noticed, and so is one that has gone.
        return !signatureOf(mountTablePath(root), now) || !(now == signature);
    }

    void reload() {
        drop();
        const std::string path = mountTablePath(root);
        // Stays open after the read, because the kernel reports changes to this open description.
        // As it is opened before reading, a mount made during or after the read shows up at a
        // later poll.
        descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string text;
        if (descriptor >= 0) {
            struct statfs fileSystem;
            pollable = fstatfs(descriptor, &fileSystem) == 0 && fileSystem.f_type == PROC_FILE_SYSTEM_MAGIC;
            if (!pollable)
                signatureOf(path, signature);
            if (!readWhole(descriptor, text)) {
                close(descriptor);
                // Without a descriptor isOutOfDate answers true, so the next get tries again
                // instead of keeping the empty table.
                descriptor = -1;
                text.clear();
            }
        }
        snapshot = makeSnapshot(descriptor >= 0 ? parseMountTable(text) : std::vector<MountEntry>());
    }

    std::mutex mutex;
    std::string root;
    int descriptor = -1;
    bool pollable = false;
    FileSignature signature;
    std::shared_ptr<const MountTableSnapshot> snapshot;
};

MountTableCache& cache() {
    static MountTableCache* instance = new MountTableCache(); // used until the process ends
    return *instance;
}

} // namespace

const MountEntry* MountTableSnapshot::findMountPoint(const FilePath& path) const {
    // Searched from the end because a later mount on the same path covers the earlier ones. The
    // pointer refers into the entries and is good only while the caller holds the snapshot.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        if (entry->mountPoint.equalsLiteral(path))
            return &*entry;
    return nullptr;
}

const MountEntry* MountTableSnapshot::findVolumeOf(const FilePath& path) const {
    if (path.empty() || path.front() != PATH_SEP)
        return nullptr;
    // Goes up one folder at a time, so the first hit is the longest mount point. With "/" and
    // "/mnt/disk" mounted, "/mnt/disk/a/b" misses twice and then stops at "/mnt/disk". The set
    // keeps each miss cheap; the entries are searched only once.
    for (FilePath current = path; !current.empty(); current = current.getParentFolder())
        if (mountPoints.count(current) != 0)
            return findMountPoint(current);
    return nullptr;
}

std::string getSystemRoot() {
    return cache().getRoot();
}

void setSystemRoot(const std::string& root) {
    cache().setRoot(root);
}

std::shared_ptr<const MountTableSnapshot> getMountTable() {
    return cache().get();
}

std::vector<MountEntry> readMountTable() {
    // A descriptor of its own leaves the change report that the cache waits for untouched.
    const int descriptor = open(mountTablePath(getSystemRoot()).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return {};
    std::string text;
    const bool read = readWhole(descriptor, text);
    close(descriptor);
    return read ? parseMountTable(text) : std::vector<MountEntry>();
}

// A path with several mounts on it appears once for each of them.
std::vector<FilePath> readMountPoints() {
    std::vector<FilePath> points;
    for (const MountEntry& entry : readMountTable())
        points.push_back(entry.mountPoint);
    return points;
}

uint64_t getMountTableReadCount() {
    return readCount.load();
}

} // namespace Platform
} // namespace Velmora
