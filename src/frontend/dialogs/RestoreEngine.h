#pragma once
// What the restore dialogs need of the core's restore engine: one restore made from lists of
// files and folders, from an edited selection, or for one version of one file; asked whether its
// targets are too long for the system, then run once on the busy dialog's thread. The core's
// RecoverFiles provides these; the dialogs hold only this narrow seam.

#include "platform/FilePath.h"
#include "platform/TimeStamp.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "watch/BackupSets.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velmora {
class WatchedFile;
}

namespace Velmora::Frontend {

// One problem of a restore: the file's original path, the problem's code (0 a file problem, 1 a
// failed integrity check, 2 the data exists on no location, others) and its text.
struct RestoreProblem {
    FilePath originalPath;
    uint32_t code = 3;
    std::string text;
};

class RestoreRun {
public:
    virtual ~RestoreRun() = default;
    // True when a target is longer than the system allows.
    virtual bool checkForMaxPathIssues() const = 0;
    // The problems met (empty: everything came back); a cancel ends it early with those so far.
    virtual std::vector<RestoreProblem> run(ActivityAndProgressCallback* progress) = 0;
};

class RestoreEngine {
public:
    virtual ~RestoreEngine() = default;
    // An empty target restores in place; an empty source root keeps whole paths below the target.
    virtual std::unique_ptr<RestoreRun> fromLists(const std::vector<FilePath>& files,
                                                  const std::vector<FilePath>& folders,
                                                  const FilePath& sourceRoot, const FilePath& target,
                                                  TimeStamp pointInTime,
                                                  ActivityAndProgressCallback* progress) = 0;
    virtual std::unique_ptr<RestoreRun> fromSelection(BackupSets::Changes& selection,
                                                      const FilePath& sourceRoot, const FilePath& target,
                                                      TimeStamp pointInTime,
                                                      ActivityAndProgressCallback* progress) = 0;
    // Exactly that version of the watched file to that full path.
    virtual std::unique_ptr<RestoreRun> oneVersion(const WatchedFile& file, uint32_t version,
                                                   const FilePath& target,
                                                   ActivityAndProgressCallback* progress) = 0;
};

} // namespace Velmora::Frontend
