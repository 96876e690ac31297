#pragma once
// The backed-up level of watched files from the levels of their chunks, and the status cache's
// rewrite of those levels. The backup manager's level queries and refreshes are built on these,
// with itself as the chunk levels; a stand-in for the manager uses the same code with its own.

#include "locations/ChunkBackupLevels.h"
#include "watch/BackedUpLevel.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFileRun.h"

#include <cstddef>
#include <functional>
#include <set>
#include <vector>

namespace Velmora {

// The files of one transaction of the status cache's rewrite.
inline constexpr size_t STATUS_BATCH_FILES = 200;

// Not backed up when the version has no chunks or one chunk is not backed up; minimally when one
// is only minimally backed up; else fully.
BackedUpLevel computeVersionBackupLevel(ChunkBackupLevels& levels, const WatchedFile& file,
                                        const Version& version);
// The lowest level of the file's versions; not backed up without versions or when a number below
// their count has none. The versions are read in one statement.
BackedUpLevel computeWatchedFileBackupLevel(ChunkBackupLevels& levels, const WatchedFile& file);
// Sets the level of each file, STATUS_BATCH_FILES files to a transaction, each folder's count row
// written once per transaction. beforeBatch, when set, is called with the index of the batch's
// first file before its transaction opens (progress, interruption).
void writeWatchedFileBackupLevels(ChunkBackupLevels& levels, const std::vector<WatchedFile>& files,
                                  const std::function<void(size_t)>& beforeBatch);
// The watched files of the runs that are still recorded, with their mutable columns.
std::vector<WatchedFile> findWatchedFilesOfRuns(const std::set<WatchedFileRun>& runs);

} // namespace Velmora
