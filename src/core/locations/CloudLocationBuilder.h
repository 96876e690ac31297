#pragma once
// What the backup location collection needs of the cloud store: its location built empty, bound
// to the own user and not in sync, to be read from the saved location list. The cloud location
// implements it; the backup manager hands the builder to the collection.

#include <memory>

namespace Velmora {

class BackupLocation;

class CloudLocationBuilder {
public:
    virtual ~CloudLocationBuilder() = default;
    virtual std::unique_ptr<BackupLocation> buildEmptyCloudLocation() = 0;
};

} // namespace Velmora
