/*
 * Reports the program's state in two forms: figures filled into a caller's StatusInfo, and a text
 * dump between BEGIN and END markers. Both read the services held by the root object and test
 * those pointers first, so they also work while some services do not exist. The dump is built in
 * groups, each run through a guard that turns its exceptions into log warnings, so one failing
 * part does not cost the others.
 */
#include "archive/AutoDeleteCache.h"
#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "database/Database.h"
#include "platform/Drives.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "root/StatusInfo.h"
#include "root/VelmoraClass.h"
#include "runtime/XmlWriter.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"
#include "watch/WatchedFiles.h"

#include <sstream>

namespace Velmora {

// Fields whose service is null are left as the caller set them, so the caller should initialise
// info beforehand.
void VelmoraClass::getStatusInformation(StatusInfo& info, bool quick) {
    if (backupManager)
        backupManager->getSimpleBackupStatus(&info.totalFilesBeingWatched, &info.totalFilesFullyBackedUp,
                                             &info.totalFilesMinimallyBackedUp);
    if (archiver) {
        // The two figures run in opposite directions: the first is this user's data held
        // elsewhere, the second is other people's data held here.
        info.diskSpaceBuddies = static_cast<int64_t>(archiver->getAmountOfMyDataStoredRemotely());
        info.spaceUsedByBuddies = static_cast<int64_t>(archiver->getAmountOfOthersDataStoredLocally());
    }
    // A quick call skips these totals and marks them with -1, which must not be read as a size.
    if (quick) {
        info.totalBeingWatched = info.diskSpaceMyComputer = info.totalSpaceUsed = -1;
    } else {
        info.totalBeingWatched = WatchedFiles::getTotalOriginalSize();
        info.diskSpaceMyComputer =
            fileWatcher ? static_cast<int64_t>(fileWatcher->getTotalStoredDataSize()) : 0;
        // Adds what is stored here for others to this user's own stored data: 300 and 200 bytes
        // give 500.
        info.totalSpaceUsed = info.spaceUsedByBuddies + info.diskSpaceMyComputer;
    }
    if (globalUser) {
        // The cast comes before the multiplication so that it runs in 64 bits: 5000 becomes
        // 5,242,880,000, which 32 bits cannot hold.
        info.totalBackupAllowance = uint64_t(globalUser->getTotalBackupAllowance()) * 1024 * 1024;
        info.totalSharedSpace = uint64_t(globalUser->getTotalSharedSpace()) * 1024 * 1024;
    }
}

std::string VelmoraClass::getFolderInfo(const char* label, FilePath path) {
    try {
        // A failed free space lookup is written into the line itself, so the existence and access
        // checks still follow.
        std::string line = std::string(label) + "\tpath=" + path.toUTF8() + "\tFree Space=";
        try {
            // The folder's own volume: an override folder may lie on another disk.
            line += std::to_string(Platform::getFreeDiskSpace(path));
        } catch (Exception& e) {
            line += "[Failed: " + e.getMessage() + "]";
        }
        line += std::string("\tDoesFolderExist=") + (Platform::doesFolderExist(path) ? "true" : "false");
        line += std::string("\thasReadAccess=") + (Platform::canOpenFile(path) ? "true" : "false");
        return line + "\n";
    } catch (ExceptionWithLine& e) {
        LOG_WARNING_EX("Failed to lookup details for " + path.toUTF8() + ": " + e.getMessage(), e);
    } catch (std::exception& e) {
        LOG_WARNING("Failed to lookup details for " + path.toUTF8() + ": " + e.what());
    }
    return "Failed!";
}

namespace {

// Runs one group of the dump; a failure becomes a warning and the dump goes on.
template <class Group> void dumpGroup(const std::string& failure, Group group) {
    // The groups append to the dump by reference, so whatever a group added before it threw stays
    // there.
    try {
        group();
    } catch (ExceptionWithLine& e) {
        LOG_WARNING_EX(failure + ": " + e.getMessage(), e);
    } catch (std::exception& e) {
        LOG_WARNING(failure + ": " + e.what());
    }
}

} // namespace

std::string VelmoraClass::getSystemStatusInfo() {
    std::string dump = "BEGIN_SystemStatusDump\n";
    dumpGroup("Failed to get file dir info", [&] {
        dump += getFolderInfo("ROOT_DIR", ROOT_DIR);
        const FilePath overrideFolder = globalUser ? globalUser->getBackupFileOverrideLoc() : FilePath();
        if (!overrideFolder.empty())
            dump += getFolderInfo("OverrideDir", overrideFolder);
        else
            dump += "OverrideDir=";
    });
    dumpGroup("Failed to get DB usage info", [&] {
        if (database)
            dump += database->getUsageInfo();
    });
    dumpGroup("Failed to get memory info", [&] {
        dump += "Memory Info: ";
        if (backupManager)
            dump += backupManager->getChooser().getMemoryInfo() + "\n";
        if (fileWatcher) {
            if (Snapshotter* snapshotter = fileWatcher->getOwnSnapshotter())
                dump += snapshotter->getMemoryInfo() + "\n";
            if (AutoDeleteCache* cache = fileWatcher->getAutoDeleteCache())
                dump += cache->getMemoryInfo() + "\n";
        }
    });
    dumpGroup("Failed to dump user info", [&] {
        dump += "\nUser XML:\n";
        if (!globalUser) {
            // This return leaves only the lambda; the data group still runs.
            dump += "(no user record is loaded)";
            return;
        }
        std::ostringstream text;
        {
            xmlw::XmlStream x(text);
            globalUser->_serialise(x, false);
        }
        dump += text.str();
    });
    dumpGroup("Failed to dump data info", [&] {
        dump += "\nData XML:\n";
        // The XML is collected apart from the dump, so a failure halfway leaves the heading but no
        // partial XML. The inner block destroys the XML stream before the text is read, so
        // anything its destructor writes is included.
        std::ostringstream text;
        {
            xmlw::XmlStream x(text);
            serialise(x);
        }
        dump += text.str();
    });
    return dump + "END_SystemStatusDump";
}

} // namespace Velmora
