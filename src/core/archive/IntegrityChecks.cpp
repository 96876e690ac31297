/*
 * Decides how thoroughly the archive's records and files are checked at a start, and runs those
 * checks. Two marker files and the caller's requested mode are combined into one mode, which then
 * selects the steps called on ConsistencyChecks. Apart from that path, a setting stored in the
 * database can ask for a single rebuild of the auto-delete flags, done in its own transaction.
 */
#include "archive/IntegrityChecks.h"

#include "archive/PartialRestoreFiles.h"
#include "database/ConsistencyChecks.h"
#include "database/Database.h"
#include "database/DatabaseSettings.h"
#include "database/MainDatabase.h"
#include "platform/Conversions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Utilities.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "watch/UIProgressCallback.h"

#include <algorithm>

namespace Velmora {

int32_t integrityCheckModeOfOption(const std::string& option) {
    if (option == "-clean" || option == "-clean2")
        return INTEGRITY_CHECKS_FULL;
    if (option == "-clean1")
        return INTEGRITY_CHECKS_BASIC;
    if (option == "-clean3")
        return INTEGRITY_CHECKS_FULL_VERIFY;
    // The comparison is exact, so any other text, a different case included, gives -1, which is no
    // mode.
    return -1;
}

// The markers set a minimum and the request can only raise it. Without the clean-shutdown marker
// the mode is basic, or full if the check marker was already there: a basic request then still
// gives full.
int32_t integrityCheckMode(int32_t requested, bool cleanShutdownMarker, bool checkRunMarker) {
    int32_t mode = INTEGRITY_CHECKS_NONE;
    if (!cleanShutdownMarker)
        mode = checkRunMarker ? INTEGRITY_CHECKS_FULL : INTEGRITY_CHECKS_BASIC;
    return std::max(mode, requested);
}

bool refreshAutoDeleteFlagsIfRequested(ConsistencyChecks& checks) {
    Databases::Database& database = Databases::getMainDatabase();
    Databases::TransactionScope transaction = database.beginTransaction(true);
    bool ran = false;
    try {
        Databases::DBSession session = database.getSession();
        if (Databases::getDBSetting(Databases::SETTING_VERSIONS_AUTODELETE_REFRESH, session) == "1") {
            checks.rebuildVersionAutoDeleteFlag();
            // The request is removed in the same transaction as the rebuild, so a failure rolls
            // both back and the next call tries again.
            Databases::deleteDBSetting(Databases::SETTING_VERSIONS_AUTODELETE_REFRESH, session);
            ran = true;
        }
    } catch (...) {
        database.setRollbackOnly();
        throw;
    }
    transaction.close();
    return ran;
}

int32_t doIntegrityChecks(int32_t requested, ConsistencyChecks& checks,
                          ActivityAndProgressCallback* callback) {
    // Whatever the mode: a restore cut short leaves its partial file beside the user's file.
    removeLeftoverPartialRestoreFiles();
    const bool cleanShutdown = doesFileExistNoThrow(CLEANSHUTDOWN_FLAG_FILE);
    // Must be read before the marker is created below, or every unclean start would find its own
    // marker and go straight to the full checks.
    const bool checkedLastTime = doesFileExistNoThrow(CHECK_RUN_LAST_TIME);
    if (!cleanShutdown)
        createFlagFile(CHECK_RUN_LAST_TIME);
    const int32_t mode = integrityCheckMode(requested, cleanShutdown, checkedLastTime);
    if (mode >= INTEGRITY_CHECKS_BASIC) {
        if (DEBUG_LEVEL >= 2)
            debugF("About to do integrity checks. Mode = " + itos(mode), 2, __FILE__, __LINE__);
        if (callback)
            callback->activity(ActivityType::CHECKING_DATA_CONSISTENCY);
        // Also listed among the program's current activities, so that its status tells what it
        // does while the files wait: a hidden start has no busy dialog to show the callback's.
        UIProgressCallback listed(ActivityType::CHECKING_DATA_CONSISTENCY, true, std::string());
        // A full run does these steps in addition to the basic ones below; verify changes only the
        // three file scans.
        if (mode >= INTEGRITY_CHECKS_FULL) {
            const bool verify = mode == INTEGRITY_CHECKS_FULL_VERIFY;
            LOG_DEBUG(3, "Doing full integrity checks");
            checks.checkLocalFilesFullScan(verify);
            checks.checkOthersFilesFullScan(verify);
            checks.checkQuarantineFiles(verify);
            checks.rebuildWatchedFilesAnyVersionField();
            checks.rebuildFileAndDirTables();
            LOG_DEBUG(3, "Finished doing full integrity checks");
        }
        LOG_DEBUG(3, "Doing basic integrity checks");
        checks.checkLocalFilesQuickCheck();
        checks.checkOthersFilesQuickCheck();
        checks.rebuildVersionAutoDeleteFlag();
        LOG_DEBUG(3, "Finished basic integrity checks");
        if (callback)
            callback->activity(ActivityType::NONE);
    }
    // Removed whatever the mode was, so the marker counts for one start only: unless it is made
    // again, the next start is treated as unclean.
    tryDeleteFile(CLEANSHUTDOWN_FLAG_FILE);
    return mode;
}

} // namespace Velmora
