#pragma once
// What the user record and the central-server client ask of the root object and the front end:
// saving the user file, the orderly shutdown before the process ends, the time of the user's
// last activity, the guest flag, the work manager, and the two notices that precede the end of
// the program (a protocol the server no longer speaks, a blocked account). The root object
// installs it once it exists; until then nothing is saved, nothing is shown, the user counts as
// active now and there is no work manager.

#include "platform/TimeStamp.h"

namespace Velmora {

class WorkManager;

class RootObjectRequests {
public:
    virtual ~RootObjectRequests() = default;
    // Writes the loaded user to USER_FILEPATH; false when nothing was written.
    virtual bool saveUser() = 0;
    // The short orderly shutdown (both flags false).
    virtual void shutdown() = 0;
    virtual TimeStamp getLastUserActivityTime() = 0;
    virtual bool isGuestMode() = 0;
    virtual WorkManager* getWorkManager() = 0;
    virtual void needLatestVersionMessage() = 0;
    virtual void blockedAccountWarning() = 0;
};

// Null: no root object. The object must outlive its use.
void setRootObjectRequests(RootObjectRequests* requests);
RootObjectRequests* getRootObjectRequests();

} // namespace Velmora
