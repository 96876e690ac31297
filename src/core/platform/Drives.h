#pragma once
// Questions to the system about drives and volumes, the user's media folders, identifiers, the
// proxy and the network. A drive is a mount point; the mount table and /sys are read under the
// replaceable system root (MountTable.h), so tests use fixture trees.

#include "platform/FilePath.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {
namespace Platform {

// The mount points of removable drives, in ascending order: block devices that the kernel marks
// removable or that are attached through USB or FireWire, each device once (at its first mount
// point), excluding network and memory file systems, optical and floppy drives, and bind mounts
// of part of a file system. Never throws.
std::vector<FilePath> getRemovableDrives();

// Bytes free to the calling user on the volume of the path (of its folder when it is a file).
// Exception "Assertion failed." for an empty path; FileException "Can't lookup free disk space
// for path " + path with errno.
uint64_t getFreeDiskSpace(const FilePath& path);

// The path relative to the mount point of its volume; empty for the mount point itself.
// Exception "Failed to get volume for path" (EINVAL) for a path that is not absolute.
FilePath getPathWithinVolume(const FilePath& path);

// The serial number of the path's volume in decimal: the FAT/exFAT serial or the low 32 bits of
// the file-system UUID. Empty, with a warning, when the volume has none. Never throws.
std::string getVolumeSerialNumber(const FilePath& path);

// The volume label of the drive mounted there: the name of the /dev/disk/by-label link to its
// device (udev's \xHH escapes decoded). Empty when it has none. Never throws.
std::string getVolumeLabel(const FilePath& mountPoint);

// True when the path's own file system is NFS, CIFS/SMB or FUSE. Never throws.
bool isNetworkDrive(const FilePath& path);

// The user's Downloads, Music, Pictures and Videos folders, in that order, from the XDG user
// folders ($XDG_CONFIG_HOME/user-dirs.dirs); a folder missing there is the default one in the
// home folder, a folder set to the home folder itself is switched off. Never throws.
std::vector<FilePath> getSpecialFolders();
// The same from the text of a user-dirs.dirs file (empty when there is none) and the home folder.
std::vector<FilePath> parseUserDirs(const std::string& text, const FilePath& home);
// The user's Documents, Pictures, Music and Desktop folders, in that order, read the same way:
// the first folders of the tree in which the user chooses what to back up. Never throws.
std::vector<FilePath> getTreeRootFolders();
std::vector<FilePath> parseTreeRootFolders(const std::string& text, const FilePath& home);

// A new random UUID: 36 characters, lower-case hexadecimal in groups of 8, 4, 4, 4 and 12.
// Exception "Can't create UUID. Return code: " + error when the system has no randomness.
std::string createUUID();

// The system proxy as host:port, from https_proxy, http_proxy, HTTPS_PROXY or HTTP_PROXY (the
// first that gives one); empty when none is set. A scheme, user name and password and a path are
// dropped; a missing port is 1080, libcurl's default. Never throws.
std::string getIEProxySetting();
// One proxy variable's value reduced to host:port; empty when it names no HTTP proxy.
std::string reduceProxySetting(const std::string& value);

// True when an interface other than loopback is up and has an address. Never throws.
bool isNetworkAlive();

} // namespace Platform
} // namespace Velmora
