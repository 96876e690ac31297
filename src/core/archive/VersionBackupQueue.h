#pragma once
// What the version archive needs of the backup manager: a newly archived version, or the chunks
// of a watched file whose stored version was rebuilt, queued for every backup location. The
// backup manager implements it; the root object points globalVersionBackupQueue at it once it is
// made, before the snapshot work starts, and the pointer is read without a lock afterwards. While
// it is null, nothing is queued.

#include "watch/Version.h"
#include "watch/WatchedFile.h"

#include <utility>
#include <vector>

namespace Velmora {

class VersionBackupQueue {
public:
    virtual ~VersionBackupQueue() = default;
    // Refreshes the file's backup status and puts the version's chunks at the front of every
    // location's queue, then makes the backups due.
    virtual void queueNewVersionForBackup(const WatchedFile& file, const Version& version) = 0;
    // The versions that one transaction recorded, in their order: the same as queueing each in
    // turn, which is what this default does.
    virtual void queueNewVersionsForBackup(const std::vector<std::pair<WatchedFile, Version>>& versions) {
        for (const auto& [file, version] : versions)
            queueNewVersionForBackup(file, version);
    }
    // Puts the file's chunks into the locations' queues and makes the backups due.
    virtual void queueChunksForBackup(const WatchedFile& file) = 0;
};

extern VersionBackupQueue* globalVersionBackupQueue;

} // namespace Velmora
