#pragma once
// What the backup manager needs of the user record to grade backups: the wanted number of copies
// of every chunk ("idealBackupScore") and the number below which a file counts as not backed up
// ("minimumBackupScore"). The user record implements it; without one the compiled defaults
// (DEFAULT_IDEAL_BACKUP_SCORE, DEFAULT_MINIMUM_BACKUP_SCORE) apply.

#include <cstdint>

namespace Velmora {

class BackupScores {
public:
    virtual ~BackupScores() = default;
    virtual uint32_t getIdealBackupScore() const = 0;
    virtual uint32_t getMinimumBackupScore() const = 0;
};

} // namespace Velmora
