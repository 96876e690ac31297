#pragma once
// What the file watcher needs of the user record: whether large files get the size-based snapshot
// back-off ("fileSizeBasedBackoff" of User.xml). The user record implements it and installs itself
// once it is loaded; until then there is no back-off.

namespace Velmora {

class SnapshotUserSettings {
public:
    virtual ~SnapshotUserSettings() = default;
    virtual bool getFileSizeBasedBackoff() const = 0;
};

// Null: no user loaded. The object must outlive its use.
void setSnapshotUserSettings(SnapshotUserSettings* settings);
// False while no user is loaded.
bool isFileSizeBasedBackoff();

} // namespace Velmora
