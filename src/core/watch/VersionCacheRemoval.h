#pragma once
// What the deletion of watched files needs of the version archive: a deleted version leaves the
// auto-delete cache's per-location records, and its decompressed copy leaves the decompression
// cache. The archive's caches implement them.

namespace Velmora {

class Version;
class WatchedVersionID;

class AutoDeleteVersionRemoval {
public:
    virtual ~AutoDeleteVersionRemoval() = default;
    // Removes the version from every per-location record.
    virtual void removeVersion(const Version& version) = 0;
};

class DecompressedVersionRemoval {
public:
    virtual ~DecompressedVersionRemoval() = default;
    // Drops the cached decompressed file of the version, if there is one.
    virtual void remove(const WatchedVersionID& id) = 0;
};

} // namespace Velmora
