#pragma once
// What the user's "delete the backups of these items" command needs of the backup sets: taking
// the items out of the live selection, without deleting backups (the command deletes them
// itself). The backup sets implement it.

#include "platform/FilePath.h"
#include "supernode/ActivityAndProgressCallback.h"

#include <vector>

namespace Velmora {

class BackupSelectionChanges {
public:
    virtual ~BackupSelectionChanges() = default;
    // Removes each file and each folder from the live selection and applies the change.
    virtual void deselect(const std::vector<FilePath>& files, const std::vector<FilePath>& dirs,
                          ActivityAndProgressCallback* progress) = 0;
};

} // namespace Velmora
