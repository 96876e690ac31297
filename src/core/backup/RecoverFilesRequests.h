#pragma once
// What a restore takes from the root object when its caller gave it none of its own: the work
// manager whose backup and snapshot work it pauses, and the user interface whose activities it
// relays while it waits for downloads. The root object installs it once it exists; until then a
// restore has neither and pauses nothing.

namespace Velmora {

class UserInterface;
class WorkManager;

class RecoverFilesRequests {
public:
    virtual ~RecoverFilesRequests() = default;
    virtual WorkManager* getWorkManager() = 0;
    virtual UserInterface* getUserInterface() = 0;
};

// Null: no root object. The object must outlive its use.
void setRecoverFilesRequests(RecoverFilesRequests* requests);
RecoverFilesRequests* getRecoverFilesRequests();

} // namespace Velmora
