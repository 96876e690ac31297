#pragma once
// Opening files with a sharing rule. Linux has no share modes, so "deny writers" and "deny
// everyone" are advisory whole-file locks (flock) that all of Corvane's own opens take: readers
// that deny writers share a lock, while writers and exclusive readers take it alone. A conflicting
// open fails at once with EBUSY. Programs outside Corvane do not take these locks; readers that
// must notice such a writer compare the file's FileState before and after reading it.

#include "platform/FilePath.h"

#include <cstdint>
#include <cstdio>

namespace Velmora {
namespace Platform {

enum class ShareMode {
    DenyWriters, // other readers allowed, writers refused
    DenyAll      // no other reader or writer
};

// Opens like fopen with a binary mode "rb", "wb" or "ab" (a "+" is allowed). A "w" open truncates
// only once the lock is held, so a refused writer never destroys the file of the stream that
// holds it. Only regular files are opened, and opening never blocks: folders are refused with
// EISDIR, anything else that is not a regular file (a FIFO, a socket, a device) with EINVAL.
// Returns null with errno set on failure.
FILE* sharedOpen(const FilePath& path, const char* mode, ShareMode share);

// The same for a bare descriptor; flags as for open(2) (O_TRUNC is applied after locking).
// Returns -1 with errno set on failure.
int sharedOpenDescriptor(const FilePath& path, int flags, ShareMode share);

// Lets go of the share lock of a descriptor from sharedOpen or sharedOpenDescriptor, just before
// it is closed. A lock belongs to the open file, which a child process being started at that
// moment also holds until it runs its program (the descriptor copied into it is closed only
// then): a close alone would leave the file locked for that while, and Corvane's next open of it,
// on any thread, would be refused with EBUSY.
void releaseShareLock(int descriptor);
// fclose of a stream from sharedOpen, its lock released first; fclose's result.
int sharedClose(FILE* file);
// close of a descriptor from sharedOpenDescriptor, its lock released first; close's result (0 for
// a negative descriptor). Every share-locked file is closed through this routine or sharedClose.
int sharedCloseDescriptor(int descriptor);

// What identifies the content of an open file for a change check: the file itself (device and
// inode), its size and modification time, and its status-change time, which no program can set:
// a rewrite that restores the modification time (cp -p, rsync, touch -r) still moves it.
struct FileState {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;

    bool operator==(const FileState& other) const = default;
};

// fstat of an open descriptor; false with errno set when it fails.
bool getFileState(int descriptor, FileState& state);
// As getFileState, also telling whether the descriptor is a regular file: one fstat where a caller
// needs both.
bool getFileState(int descriptor, FileState& state, bool& regular);

} // namespace Platform
} // namespace Velmora
