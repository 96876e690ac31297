#pragma once
// The root object's answers to what the lower folders ask of it: made by the constructor and
// installed there, and handed to the backup manager at start-up.

#include "backup/RecoverFilesRequests.h"
#include "backup/UserInterface.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "runtime/DataFileSaving.h"
#include "runtime/RootObjectRequests.h"

namespace Velmora {

// What the user record, the central-server client and a restore ask of the root object.
class VelmoraClass::Requests : public RootObjectRequests, public RecoverFilesRequests {
public:
    explicit Requests(VelmoraClass& root) : root(root) {}
    bool saveUser() override { return root.saveUser(USER_FILEPATH); }
    void shutdown() override { root.shutdown(false, false); }
    TimeStamp getLastUserActivityTime() override { return root.getLastUserActivityTime(); }
    bool isGuestMode() override { return root.isGuestMode(); }
    WorkManager* getWorkManager() override { return root.getWorkManager(); }
    UserInterface* getUserInterface() override { return userInterface; }
    void needLatestVersionMessage() override {
        if (userInterface)
            userInterface->needLatestVersionMessage();
    }
    void blockedAccountWarning() override {
        if (userInterface)
            userInterface->blockedAccountWarning();
    }

private:
    VelmoraClass& root;
};

// The backup manager's recurring save.
class VelmoraClass::Saver : public DataFileSaving {
public:
    explicit Saver(VelmoraClass& root) : root(root) {}
    void saveUser() override { root.saveUser(USER_FILEPATH); }
    void saveData() override { root.saveData(DATA_FILEPATH); }

private:
    VelmoraClass& root;
};

} // namespace Velmora
