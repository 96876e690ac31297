#pragma once
// Files of the local archive: fresh archive paths for stored versions, and copying a version's
// plain content out of the archive.

#include "platform/FilePath.h"

#include <cstdint>

namespace Velmora {
namespace ArchiveFiles {

// A fresh path in MY_FILES_DIR (a random two-digit sub-folder, created when missing, and a unique
// name), without the ".xd" suffix. The watched file and version are not part of it. Exception
// "Couldn't create an archive file path" + the cause when the sub-folder cannot be created.
FilePath getArchiveFilePath(const FilePath& watchedFile, uint32_t version);
// A version could not be stored at the path: when its sub-folder has gone (the archive removed
// under the running program), no sub-folder is taken as there any more, so that the versions
// after it make theirs again instead of failing in turn. Never throws.
void versionNotStoredAt(const FilePath& archivePath);

// Copies the file whole and forces the copy to the disk. A copy that fails part-way is deleted
// again: it may hold the plain content of a version.
void copyFile(const FilePath& from, const FilePath& to);

} // namespace ArchiveFiles
} // namespace Velmora
