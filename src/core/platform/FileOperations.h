#pragma once
// File operations of the platform layer: existence tests, sizes and times, copies and moves,
// creating and removing folders, deleting files, the checked form of a path, and forcing data to
// the disk. Each failure is a FileException carrying errno and a message that names the path in
// UTF-8; the yes-or-no queries never throw.
//
// Paths are followed through symbolic links (stat), as opening them would: a link to a folder is a
// folder, a dangling link exists as nothing. Deleting and removing act on a link itself.

#include "platform/FilePath.h"
#include "platform/TimeStamp.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace Velmora {
namespace Platform {

// The path in UTF-8 for a message, with '?' for a code point that UTF-8 cannot carry. Never throws.
std::string pathForMessage(const FilePath& path);
// A file name as the kernel gave it (bytes that need not be UTF-8) for a message: its valid UTF-8
// kept, every other byte, and every control character, written as \xNN. Never throws.
std::string nameBytesForMessage(const std::string& bytes);

// True when the path names something that is not a folder.
bool doesFileExist(const FilePath& path);
// True when the path names a folder.
bool doesFolderExist(const FilePath& path);
// Opens a file or folder for reading (never blocking, close-on-exec) and returns the descriptor,
// or -1 with errno set.
int openDirectoryHandle(const FilePath& path);
// True when the path can be opened for reading; the descriptor is closed again at once.
bool canOpenFile(const FilePath& path);

// Which file a path names (its device and inode): two paths name the same file, through links or
// other spellings, when their identities are equal.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
// False when the path is empty or cannot be looked at.
bool getFileIdentity(const FilePath& path, FileIdentity& identity);

// "Couldn't get file size of " + path; a folder has no size and fails (EISDIR).
uint64_t getFileSize(const FilePath& path);
TimeStamp getFileModifiedTime(const FilePath& path);
// The size, last-write time, permission bits (st_mode & 0777) and group of a file from one look:
// what getFileSize and getFileModifiedTime give, without a second stat (a per-file decision asks
// for both). Fails as getFileSize does.
struct FileSizeAndTime {
    uint64_t size = 0;
    TimeStamp modified{0};
    uint16_t mode = 0;
    uint32_t group = 0;
};
FileSizeAndTime getFileSizeAndTime(const FilePath& path);
TimeStamp getFileAccessedTime(const FilePath& path);
// The last-access time when accessed is set, else the last-write time. "Can't do CreateFile for "
// + path when the file cannot be reached or is a folder.
TimeStamp getFileTimeHelper(const FilePath& path, bool accessed);
// Sets the last-write time only, to the tick. "Can't do SetFileTime for " + path.
void setFileModifiedTime(const FilePath& path, const TimeStamp& time);

// Copies a regular file over any existing target, keeping the source's permission bits and
// modification time. "Couldn't copy file: " + from + " to " + to; a copy onto the source itself
// is refused, and a failed copy leaves no partial target behind.
void copyFile(const FilePath& from, const FilePath& to, bool createParents);
void osCopyFile(const FilePath& from, const FilePath& to);
// Renames over any existing target, written through to the disk while ALLOW_HARD_FLUSHES is set.
// Never copies: a move to another file system fails (EXDEV). "Couldn't move file: " + from + " to
// " + to.
void moveFile(const FilePath& from, const FilePath& to, bool createParents);
// With writeThrough, the file is flushed before the rename and its folder (and the source folder)
// after it, so that the move is on the disk when this returns.
void osMoveFile(const FilePath& from, const FilePath& to, bool writeThrough);
// Moves each file to its new name as moveFile does (no folders made), with the flushes of a
// batch: while ALLOW_HARD_FLUSHES is set every file's data is flushed before the first rename and
// each folder involved once after the last, so that all the moves are on the disk when this
// returns. A file that cannot be moved stays where it was and its FileException ("Couldn't move
// file: ...") is at its place in the result; the others move all the same.
// How a batch reaches the disk. EACH_FILE flushes every file and folder of its own. FILE_SYSTEM
// writes every file's data and waits for it (each file's write errors its own), then syncs each
// file system involved once before the first rename and once after the last: two waits for the
// disk instead of one for every file, at the price of also writing whatever else those file
// systems hold unwritten. For batches of many files while nothing else is written meanwhile; a
// batch of only a few files is flushed file by file all the same.
enum class BatchFlush { EACH_FILE, FILE_SYSTEM };
std::vector<std::exception_ptr> moveFiles(const std::vector<FilePath>& from, const std::vector<FilePath>& to,
                                          BatchFlush flush = BatchFlush::EACH_FILE);

// A folder's permission bits (st_mode & 0777) and last-write time. getFolderState is false when the
// path names no folder that can be looked at. setFolderState gives the folder exactly that mode
// (never set-user-ID, set-group-ID or sticky) and time: "Can't set the permissions of " + path.
struct FolderState {
    uint16_t mode = 0;
    TimeStamp modified{0};
};
bool getFolderState(const FilePath& path, FolderState& state);
void setFolderState(const FilePath& path, const FolderState& state);

void createParentDirectories(const FilePath& path);
// Creates the folder and every missing ancestor.
void createDirectoryRecursive(const FilePath& path);
// Creates one folder; one that exists already is success, anything else in the way is not.
// "Can't create directory " + path.
void createDirectory(const FilePath& path);
// A folder private to the user: a missing one is made with mode 0700 whatever the umask (its
// missing ancestors as createDirectoryRecursive makes them); one that exists already is left as it
// is. "Can't create directory " + path.
void createPrivateDirectory(const FilePath& path);
// A missing file is success, but a missing folder on the way is not. "Can't delete file " + path.
void deleteFile(const FilePath& path);
// Removes an empty folder; a drive root is left alone. "Can't remove directory " + path.
void removeDirectory(const FilePath& path);

// The path in normal form when it exists, checked against the file system without resolving
// links (lexical only, so a file keeps its identity); unchanged when it does not exist or is
// longer than PATH_MAX. Never throws.
FilePath normalisePath(const FilePath& path);

// Flushes the stdio buffers of the file, then asks the kernel to write its data to the disk
// (fsync). Failures are logged as warnings, never thrown.
void hardFlush(FILE* file);
// hardFlush while the setting ALLOW_HARD_FLUSHES is true, else nothing.
void hardFlushIfAllowed(FILE* file);
// Asks the kernel to start writing the closed file's data to the disk and returns at once, so
// that a later flushFileToDisk of it finds little left to wait for. Never throws; a failure is a
// debug line.
void startWritingToDisk(const FilePath& path);
// Returns once the file's data and size are on the disk (fsync). FileException "Couldn't hard
// flush file " + path, with the errno.
void flushFileToDisk(const FilePath& path);

} // namespace Platform
} // namespace Velmora
