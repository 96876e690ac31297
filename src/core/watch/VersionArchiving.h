#pragma once
// What the snapshotter asks of the version archive: whether a file's next version fits on the
// disk, and storing that version, in one step or in three (prepared and recorded on the
// snapshotter's thread, encoded on a worker's), or storing version 0 again when its stored file
// has gone. The version archive implements it; the root object installs the process's archive
// once it has made it, and a snapshotter given no archive of its own uses that one.

#include "platform/FilePath.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Velmora {

class Version;
class WatchedFile;

// A version on its way into the archive, held by the caller between the steps; only the archive
// that prepared it looks inside. One that is never recorded takes its stored file with it.
class PreparedVersion {
public:
    virtual ~PreparedVersion() = default;
    // The watched file the version is stored for, as the archive prepared it.
    virtual const WatchedFile& getPreparedFile() const = 0;

    // The chosen folder the file is backed up under, set by the caller before the encoding: the
    // version keeps the modes and times of the folders from the file's own up to it. Empty: none.
    FilePath keptFoldersUpTo;
};

class VersionArchiving {
public:
    virtual ~VersionArchiving() = default;
    // True when the bytes and the archive's margin fit in the free space of the data volume.
    virtual bool checkFreeDiskSpace(uint64_t bytes) = 0;
    // Stores the watched file's next version in one step.
    virtual Version archiveNewVersion(WatchedFile& file) = 0;
    // The three steps: the first and the last on the caller's thread, which has just counted the
    // run's versions in the transaction it holds open; the encoding on any thread. checkOpenFile,
    // when given, is asked about the file's read handle as soon as it is open.
    virtual std::unique_ptr<PreparedVersion> prepareVersion(WatchedFile& file, uint32_t versionCount) = 0;
    virtual void encodeVersion(PreparedVersion& version,
                               const std::function<void(int descriptor)>& checkOpenFile) = 0;
    virtual Version recordVersion(PreparedVersion& version) = 0;
    // Stores version 0 again from the watched file; true when the version has a stored file after.
    virtual bool rebuildZerothVersion(Version& version) = 0;
};

// Null: no archive yet. The archive must outlive its use.
void setVersionArchiving(VersionArchiving* archiving);
VersionArchiving* getVersionArchiving();

} // namespace Velmora
