/*
 * Answers questions about volumes, the user's folders and the network from what the system offers:
 * the mount table, /sys, /dev/disk, the user-dirs.dirs file, environment variables and the list of
 * interfaces. The lookups of removable drives, serial numbers and labels start from a mount entry
 * and go by its device numbers to the kernel's name of the device. Both folder lists come from one
 * parser that works on the file's text and puts default names where the text has none. Apart from
 * constants, no state is kept here between calls.
 */
#include "platform/Drives.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/MountTable.h"
#include "platform/ProgramFolders.h"
#include "platform/TextConversion.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <set>
#include <sstream>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace Velmora {
namespace Platform {

namespace {

// An empty result stands for a path that cannot be written as UTF-8; the callers take it as a
// failed lookup.
std::string native(const FilePath& path) {
    try {
        return path.toUTF8();
    } catch (ExceptionWithLine&) {
        return std::string();
    }
}

// The prefix test takes in FUSE types such as fuse.sshfs, but not fuseblk, which has no dot and is
// used for local block devices.
bool isNetworkFileSystemType(const std::string& type) {
    static const std::set<std::string> NETWORK = {"nfs", "nfs4", "cifs", "smb3",      "smbfs", "ncpfs",
                                                  "afs", "9p",   "ceph", "glusterfs", "fuse",  "fuse.sshfs"};
    return NETWORK.count(type) != 0 || (type.rfind("fuse.", 0) == 0);
}

bool isMemoryFileSystemType(const std::string& type) {
    return type == "tmpfs" || type == "ramfs";
}

// A file that is missing or unreadable gives an empty line, so an absent flag simply does not
// equal "1".
std::string readFirstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The /sys folder of a block device, with all links resolved; empty (errno set) when the kernel
// does not know it.
std::string blockDeviceFolder(unsigned int major, unsigned int minor) {
    // For device 8:1 the link is /sys/dev/block/8:1, which resolves to a folder ending in
    // sda/sda1; the last part is the kernel's name of the device.
    const std::string link =
        getSystemRoot() + "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    char resolved[PATH_MAX];
    if (!realpath(link.c_str(), resolved))
        return std::string();
    return resolved;
}

std::string lastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Whether a component of the device's path in /sys is a USB or FireWire bus (usb1, fw0, ...).
bool isOnUSBOrFireWire(const std::string& devicePath) {
    std::istringstream components(devicePath);
    std::string component;
    while (std::getline(components, component, '/')) {
        for (const char* bus : {"usb", "fw", "firewire"}) {
            const size_t length = std::char_traits<char>::length(bus);
            // The digit is required: usb1 is a bus, while a component such as usbmisc is not.
            if (component.size() > length && component.compare(0, length, bus) == 0 &&
                std::isdigit(static_cast<unsigned char>(component[length])))
                return true;
        }
    }
    return false;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The first name, in name order, of the links in the system's /dev/disk/<kind> folder (by-uuid,
// by-label) that point at the volume's device: the kernel's name of its block device, else the
// last part of the mounted source. Empty when none does.
std::string diskLinkName(const MountEntry& volume, const char* kind) {
    std::string device = lastComponent(blockDeviceFolder(volume.major, volume.minor));
    if (device.empty())
        device = lastComponent(volume.source);
    const std::string folder = getSystemRoot() + "/dev/disk/" + kind;
    std::vector<std::string> names;
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(listing))
            names.push_back(entry->d_name);
        closedir(listing);
    }
    // readdir promises no order, so sorting makes the choice repeatable when several links point
    // at the same device.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        char target[PATH_MAX];
        // readlink adds no terminator, hence the spare byte. Entries that are not links, such as
        // "." and "..", make it fail and are skipped.
        ssize_t length = readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        // The links are relative, for example ../../sda1, so only the last part is compared.
        if (lastComponent(target) == device)
            return name;
    }
    return std::string();
}

} // namespace

std::vector<FilePath> getRemovableDrives() {
    std::vector<MountEntry> entries = getMountTable()->entries;
    // Sorting by mount point settles which one is returned when a device is mounted in several
    // places, whatever the order of the mount table.
    std::stable_sort(entries.begin(), entries.end(), [](const MountEntry& a, const MountEntry& b) {
        return static_cast<const std::wstring&>(a.mountPoint) <
               static_cast<const std::wstring&>(b.mountPoint);
    });
    std::vector<FilePath> drives;
    std::set<std::pair<unsigned int, unsigned int>> devicesSeen;
    for (const MountEntry& entry : entries) {
        const std::string drive = pathForMessage(entry.mountPoint);
        // Major number 0 marks file systems without a block device of their own, which have no
        // folder under /sys/dev/block to look at.
        if (entry.major == 0 || isNetworkFileSystemType(entry.fileSystemType) ||
            isMemoryFileSystemType(entry.fileSystemType)) {
            LOG_DEBUG(5, "Ruled out drive " + drive + " which wasn't correct type. Was type " +
                             entry.fileSystemType);
            continue;
        }
        if (entry.fileSystemRoot != "/") {
            LOG_DEBUG(5, "Ruled out drive " + drive + " which is a bind mount of " + entry.fileSystemRoot);
            continue;
        }
        const std::string device = blockDeviceFolder(entry.major, entry.minor);
        if (device.empty()) {
            LOG_DEBUG(5, "Not able to open handle for drive " + drive + ": " + itos(errno));
            continue;
        }
        // A partition's removable flag is its disk's.
        const std::string disk = exists(device + "/partition") ? parentOf(device) : device;
        // For a partition whose folder ends in sdb/sdb1, disk is the folder ending in sdb, and the
        // name tested here is sdb.
        const std::string name = lastComponent(disk);
        if (startsWith(name, "fd") || startsWith(name, "sr") || startsWith(name, "zram") ||
            startsWith(name, "ram")) {
            LOG_DEBUG(5,
                      "Ruled out drive " + drive + " which appeared to be a floppy device of type " + name);
            continue;
        }
        // Many external hard disks report 0 in their removable flag, so being attached through USB
        // or FireWire is enough as well.
        if (readFirstLine(disk + "/removable") != "1" && !isOnUSBOrFireWire(device))
            continue;
        // Comes after the other tests, so that an entry ruled out above, such as a bind mount,
        // does not take the device's place from a proper one.
        if (!devicesSeen.insert({entry.major, entry.minor}).second)
            continue; // one drive, several mount points: the first counts
        drives.push_back(entry.mountPoint);
    }
    return drives;
}

uint64_t getFreeDiskSpace(const FilePath& path) {
    FilePath lookup = path;
    if (doesFileExist(path)) {
        lookup = path.getParentFolder();
        if (lookup.empty())
            lookup = path;
    }
    if (lookup.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
    struct statvfs info;
    const std::string text = native(lookup);
    if (text.empty() || statvfs(text.c_str(), &info) != 0)
        THROW_EXCEPTION(FileException("Can't lookup free disk space for path " + pathForMessage(path),
                                      text.empty() ? EILSEQ : errno));
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000. Both are widened first so that the product is worked out in 64 bits.
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

FilePath getPathWithinVolume(const FilePath& path) {
    // Only absolute paths are accepted; an empty or relative one throws with EINVAL.
    if (path.empty() || path.front() != PATH_SEP)
        THROW_EXCEPTION(Exception("Failed to get volume for path", EINVAL));
    const std::shared_ptr<const MountTableSnapshot> table = getMountTable();
    const MountEntry* volume = table->findVolumeOf(path);
    // With no matching mount entry, the root folder stands in as the mount point.
    const FilePath mountPoint = volume ? volume->mountPoint : FilePath(L"/");
    // The mount point itself has nothing below it to return, so the result is empty.
    if (mountPoint.equalsLiteral(path))
        return FilePath();
    FilePath within = path.removeAncestor(mountPoint);
    within.normalise();
    return within;
}

std::string getVolumeSerialNumber(const FilePath& path) {
    FilePath root = path;
    root.normalise();
    const std::shared_ptr<const MountTableSnapshot> table = getMountTable();
    const MountEntry* volume = table->findVolumeOf(root);
    const std::string rootText = pathForMessage(volume ? volume->mountPoint : root);
    if (volume && volume->major != 0) {
        const std::string uuid = diskLinkName(*volume, "by-uuid");
        std::string digits;
        for (char c : uuid)
            if (c != '-')
                digits += c;
        // Takes the last 8 hex digits as a number: the UUID 1234-ABCD becomes 1234ABCD and gives
        // "305441741". A longer UUID loses its front part, and one that is shorter or has other
        // characters counts as a failure, with an empty result.
        if (digits.size() >= 8 && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
            return std::to_string(std::strtoul(digits.substr(digits.size() - 8).c_str(), nullptr, 16));
    }
    LOG_WARNING("GetVolumeInformation for " + rootText + " failed. Error: " + itos(ENOENT));
    return std::string();
}

std::string getVolumeLabel(const FilePath& mountPoint) {
    FilePath root = mountPoint;
    root.normalise();
    const std::shared_ptr<const MountTableSnapshot> table = getMountTable();
    const MountEntry* volume = table->findMountPoint(root);
    if (!volume || volume->major == 0)
        return std::string();
    const std::string name = diskLinkName(*volume, "by-label");
    // udev writes unsafe characters of the label as \xHH.
    std::string label;
    for (size_t i = 0; i < name.size(); ++i) {
        // All four characters must be there before they are decoded, so My\x20Disk becomes "My
        // Disk" while an incomplete sequence is copied as it stands.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
            label += static_cast<char>(std::strtoul(name.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            label += name[i];
        }
    }
    return label;
}

bool isNetworkDrive(const FilePath& path) {
    constexpr long NFS = 0x6969, SMB = 0x517B, CIFS = 0xFF534D42, SMB2 = 0xFE534D42, FUSE = 0x65735546;
    // A path that does not exist yet lies on the file system of its nearest existing ancestor.
    for (FilePath current = path; !current.empty(); current = current.getParentFolder()) {
        struct statfs info;
        const std::string text = native(current);
        // A failed lookup moves on to the parent folder. When no ancestor can be looked up either,
        // the answer is false.
        if (text.empty() || statfs(text.c_str(), &info) != 0)
            continue;
        const long type = static_cast<long>(info.f_type);
        return type == NFS || type == SMB || type == CIFS || type == SMB2 || type == FUSE;
    }
    return false;
}

namespace {

struct UserFolder {
    const char* key;
    const wchar_t* fallback;
};

// Works in two steps: it first collects every well-formed line, then goes through FOLDERS, so the
// result has the order of that list and not of the text.
std::vector<FilePath> parseUserDirsFor(const std::string& text, const FilePath& home,
                                       const std::vector<UserFolder>& FOLDERS) {
    // Each line is NAME="value", the value either "$HOME/..." or an absolute path, with \ taking
    // the next character literally. Other lines and values are ignored, as xdg-user-dirs does.
    std::vector<std::pair<std::string, std::string>> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        size_t equals = line.find('=', start);
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(start, equals - start);
        trim(key);
        size_t open = line.find_first_not_of(" \t", equals + 1);
        if (open == std::string::npos || line[open] != '"')
            continue;
        std::string value;
        bool closed = false;
        for (size_t i = open + 1; i < line.size(); ++i) {
            // The backslash is dropped and the next character taken as it is, so \" puts a quote
            // into the value instead of ending it.
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        // A value without its closing quote is left out; text after the closing quote is not
        // looked at.
        if (closed)
            values.emplace_back(key, value);
    }

    std::vector<FilePath> folders;
    for (const UserFolder& folder : FOLDERS) {
        FilePath path;
        bool found = false;
        for (const auto& [key, value] : values) { // the last line of a name counts
            if (key != folder.key)
                continue;
            try {
                if (value == "$HOME" || startsWith(value, "$HOME/")) {
                    // "$HOME" has 5 characters, so $HOME/Music leaves /Music. The leading slashes
                    // go next, as the rest has to be a relative name to be joined to home; with
                    // nothing left, the value means home itself.
                    std::string rest = value.substr(5);
                    rest.erase(0, rest.find_first_not_of('/'));
                    path = rest.empty() ? home : home / FilePath(rest);
                    found = true;
                } else if (startsWith(value, "/")) {
                    path = FilePath(value);
                    found = true;
                }
            } catch (ExceptionWithLine&) {
            }
        }
        // Used when no line gave a usable value. A later line that cannot be used does not undo an
        // earlier good one.
        if (!found)
            path = home / folder.fallback;
        // Normalised before the comparison, so that different spellings of the home folder are
        // more likely to be recognised as equal.
        path.normalise();
        if (path.empty() || path.equalsLiteral(home)) {
            // Set to the home folder: the user switched that folder off.
            LOG_DEBUG(3,
                      std::string("Can't add folder path for type ") + folder.key + " as it doesn't exist");
            continue;
        }
        LOG_DEBUG(5, "Found system path " + pathForMessage(path));
        folders.push_back(path);
    }
    return folders;
}

std::string readUserDirsFile(const FilePath& home) {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    FilePath file;
    try {
        // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise the .config folder in
        // the home folder is used.
        file = (configHome && configHome[0] == '/' ? FilePath(std::string(configHome)) : home / L".config") /
               L"user-dirs.dirs";
    } catch (ExceptionWithLine&) {
        file = home / L".config/user-dirs.dirs";
    }
    std::ifstream in(native(file));
    std::ostringstream text;
    // A file that cannot be opened gives empty text, from which the parser returns the default
    // folders.
    if (in)
        text << in.rdbuf();
    return text.str();
}

} // namespace

std::vector<FilePath> parseUserDirs(const std::string& text, const FilePath& home) {
    return parseUserDirsFor(text, home,
                            {{"XDG_DOWNLOAD_DIR", L"Downloads"},
                             {"XDG_MUSIC_DIR", L"Music"},
                             {"XDG_PICTURES_DIR", L"Pictures"},
                             {"XDG_VIDEOS_DIR", L"Videos"}});
}

std::vector<FilePath> parseTreeRootFolders(const std::string& text, const FilePath& home) {
    return parseUserDirsFor(text, home,
                            {{"XDG_DOCUMENTS_DIR", L"Documents"},
                             {"XDG_PICTURES_DIR", L"Pictures"},
                             {"XDG_MUSIC_DIR", L"Music"},
                             {"XDG_DESKTOP_DIR", L"Desktop"}});
}

std::vector<FilePath> getTreeRootFolders() {
    try {
        const FilePath home = getHomeFolder();
        return parseTreeRootFolders(readUserDirsFile(home), home);
    } catch (ExceptionWithLine&) {
        // Without a home folder the caller gets an empty list and no exception.
        LOG_WARNING("Couldn't look up path for special folder");
        return {};
    }
}

std::vector<FilePath> getSpecialFolders() {
    FilePath home;
    try {
        home = getHomeFolder();
    } catch (ExceptionWithLine&) {
        LOG_WARNING("Couldn't look up path for special folder");
        return {};
    }
    return parseUserDirs(readUserDirsFile(home), home);
}

std::string createUUID() {
    unsigned char bytes[16];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may be interrupted or give fewer bytes than asked for, so the loop goes on
        // until all 16 are there.
        ssize_t count = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            THROW_EXCEPTION(Exception("Can't create UUID. Return code: " + itos(errno)));
        }
        filled += static_cast<size_t>(count);
    }
    // Only the upper four bits are replaced: 0xAB becomes 0x4B. In the next line only the upper
    // two are, so 0xFF becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4: random
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // the RFC 4122 variant
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0F];
    }
    return text;
}

// Cuts a proxy setting down to host:port, or returns an empty string when it cannot be used. The
// steps depend on their order: the scheme goes first, because its slashes would otherwise be taken
// for the start of a path. For example, proxy:3128/path gives proxy:3128, and proxy alone gives
// proxy:1080.
std::string reduceProxySetting(const std::string& value) {
    std::string text = value;
    trim(text);
    size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        std::string name = text.substr(0, scheme);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (name != "http" && name != "https")
            return std::string(); // a SOCKS proxy is no HTTP proxy
        text.erase(0, scheme + 3);
    }
    text = text.substr(0, text.find('/'));
    // The last @ is the one that counts, so a password that contains an @ is still removed whole.
    size_t at = text.rfind('@');
    if (at != std::string::npos)
        text.erase(0, at + 1); // the user name and password are not passed on
    std::string host, port;
    // An IPv6 address in brackets has colons of its own, so the port is looked for only after the
    // closing bracket, and the brackets stay in the host.
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return std::string();
        host = text.substr(0, close + 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return std::string();
            port = rest.substr(1);
        }
    } else {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            port = text.substr(colon + 1);
            // A second colon outside brackets leaves it unclear where the port begins, so the
            // setting is turned down.
            if (port.find(':') != std::string::npos)
                return std::string();
        }
    }
    if (host.empty() || host == "[]")
        return std::string();
    // Also reached when the text ends in a colon with nothing behind it.
    if (port.empty())
        port = "1080";
    // The tests for digits and length come first, so stoul gets only numbers of up to five digits
    // and cannot throw. 0 and anything above 65535 are refused.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoul(port) == 0 || std::stoul(port) > 65535)
        return std::string();
    return host + ":" + port;
}

// Reads environment variables and returns the first one that reduces to a usable host and port.
// One that is set but cannot be used does not end the search.
std::string getIEProxySetting() {
    for (const char* name : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string proxy = reduceProxySetting(value);
        if (!proxy.empty())
            return proxy;
        LOG_DEBUG(4, std::string("Couldn't use the proxy setting of ") + name);
    }
    return std::string();
}

bool isNetworkAlive() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        LOG_WARNING("IsNetworkAlive call failed - returning default true: error=" + itos(errno));
        // When the interfaces cannot be listed, the network is taken to be there, so that a failed
        // query does not pass for being offline.
        return true;
    }
    bool alive = false;
    for (const ifaddrs* entry = interfaces; entry && !alive; entry = entry->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before its family is
        // read below.
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        // One interface that is up, not loopback and has an IPv4 or IPv6 address is enough;
        // whether anything can be reached through it is not tested.
        alive = entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6;
    }
    freeifaddrs(interfaces);
    return alive;
}

} // namespace Platform
} // namespace Velmora
