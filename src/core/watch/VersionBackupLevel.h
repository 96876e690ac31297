#pragma once
// The backup manager's measure of how well one version is backed up: the lowest level over the
// version's chunks (0 when it has none), each chunk's level coming from its copies at the backup
// locations against the user's ideal and minimum scores. The clean-up of watched files asks it.

#include "watch/BackedUpLevel.h"

namespace Velmora {

class Version;
class WatchedFile;

class IGetVersionBackupLevel {
public:
    virtual ~IGetVersionBackupLevel() = default;
    virtual BackedUpLevel getVersionBackupLevel(const WatchedFile& file, const Version& version) = 0;
};

} // namespace Velmora
