#include "backup/BackupManager.h"
#include "backup/RemovableDriveEvents.h"
#include "backup/UserInterface.h"
#include "locations/BackupLocation.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Utilities.h"
#include "root/VelmoraClass.h"
#include "root/VelmoraClassShared.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"

namespace Velmora {

void VelmoraClass::__uninstall(bool removeAll, ActivityAndProgressCallback* progress) {
    if (!userInterface || !userInterface->askAboutUninstall()) {
        // A running program ends through its orderly shutdown, its files saved.
        shutdown(false, false);
        endProcessWithCode(0);
    }
    if (progress) {
        progress->activity(ActivityType::WAITING_FOR_WORK_TO_FINISH);
        progress->progressUnknown();
    }
    if (driveEvents)
        driveEvents->stop();
    Thread::cleanShutdown(10000);
    // The router must not keep forwarding the buddy ports to a program that is going away.
    logStep("Removing UPNP mapping...");
    if (backupManager)
        backupManager->eraseUPnPPortMapping();
    logStep("Done Removing UPNP mapping");
    if (!removeAll)
        endProcessWithCode(0);
    if (progress)
        progress->activity(ActivityType::DELETING_FILES);
    tellCentralServerOfUninstall();
    std::vector<FilePath> files;
    for (const FilePath& folder :
         {MY_FILES_DIR, OTHER_PEOPLES_FILES_DIR, QUARANTINE_DIR, TEMP_DIR, DECOMP_CACHE}) {
        if (!Platform::doesFolderExist(folder))
            continue;
        if (!isOwnFolder(folder)) {
            LOG_WARNING("Not emptying " + folder.toUTF8() + ": it was not made by this program");
            continue;
        }
        listOwnFolderFiles(folder, files);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (i % 50 == 0 && progress)
            progress->progress(ActivityProgress::of(i, files.size()));
        tryDeleteFile(files[i]);
    }
    tellBuddiesOfUninstall(progress);
    endProcessWithCode(0);
}

void VelmoraClass::tellCentralServerOfUninstall() {
    if (!superNode)
        return;
    for (;;) {
        try {
            superNode->indicateUninstalled();
            return;
        } catch (NetworkException& e) {
            LOG_WARNING_EX("Couldn't tell the central server of the uninstall", e);
            // True: the user wants to try again; false: uninstall all the same.
            if (!userInterface || !userInterface->askAboutUninstallNoConnection())
                return;
        } catch (ExceptionWithLine& e) {
            // A refusal is no connection problem: asking again would not help, and the files
            // here are removed all the same.
            LOG_WARNING_EX("The central server refused the uninstall notice", e);
            return;
        }
    }
}

void VelmoraClass::tellBuddiesOfUninstall(ActivityAndProgressCallback* progress) {
    if (!globalUser || !backupManager)
        return;
    // The buddies that back up here learn that nothing of theirs is held any more.
    for (const auto& [buddy, allowed] : globalUser->getBackupPermissions()) {
        if (!allowed)
            continue;
        try {
            backupManager->sendNoChunksHeldMessage(buddy, progress);
        } catch (NetworkException& e) {
            LOG_WARNING_EX("Couldn't tell buddy " + buddy.toString() + " that its files are gone", e);
        }
    }
    // The buddies that hold this user's backups are asked to delete them; without a connection
    // the rest would fail too.
    std::vector<BackupLocation*> locations;
    backupManager->getCollection().getBackupLocations(locations);
    try {
        for (BackupLocation* location : locations)
            if (location->getType() == BACKUP_LOCATION_BUDDY)
                backupManager->sendDeleteAllMyFilesMessage(location->getUniqueID(), progress);
    } catch (NetworkException& e) {
        LOG_WARNING_EX("Couldn't ask the buddies to delete this user's backups", e);
    }
}

} // namespace Velmora
