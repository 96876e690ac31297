#include "database/DatabaseUpdates.h"

#include "database/ConsistencyChecks.h"
#include "database/DatabaseSettings.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace Velmora::Databases {

namespace {

void run(DBSession& session, const std::string& sql) {
    session.executeQuery(sql).close();
}

// Whether the statement runs; a DatabaseException says it does not (a probe of a missing column).
bool probe(DBSession& session, const std::string& sql) {
    try {
        run(session, sql);
        return true;
    } catch (DatabaseException&) {
        return false;
    }
}

void runLoggingFailure(DBSession& session, const std::string& sql, const std::string& warning) {
    try {
        run(session, sql);
    } catch (DatabaseException& e) {
        LOG_WARNING_EX(warning, e);
    }
}

std::vector<std::string> splitVersion(const std::string& version) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            return parts;
        start = dot + 1;
    }
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

int comparePart(const std::string& a, const std::string& b) {
    if (allDigits(a) && allDigits(b)) {
        // Numbers of any length: without leading zeros, the longer is the larger.
        std::string x = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        std::string y = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Permission bits of the versions: databases made before modes were kept get the column, and their
// rows hold -1, no mode, so that those versions restore as they always did.
void addModeColumn(DBSession& session, const std::string& table) {
    if (!probe(session, "SELECT MODE FROM " + table + " WHERE 0=1")) {
        run(session, "ALTER TABLE " + table + " ADD COLUMN MODE INTEGER NOT NULL DEFAULT -1");
        run(session, "SELECT MODE FROM " + table + " WHERE 0=1");
    }
}

// The group and folders of the versions: databases made before they were kept get the column, and
// their rows hold '', none, so that those versions restore their group and folders as before.
void addAttributesColumn(DBSession& session, const std::string& table) {
    if (!probe(session, "SELECT ATTRIBUTES FROM " + table + " WHERE 0=1")) {
        run(session, "ALTER TABLE " + table + " ADD COLUMN ATTRIBUTES TEXT NOT NULL DEFAULT ''");
        run(session, "SELECT ATTRIBUTES FROM " + table + " WHERE 0=1");
    }
}

} // namespace

int compareVersionNumbers(const std::string& a, const std::string& b) {
    std::vector<std::string> x = splitVersion(a);
    std::vector<std::string> y = splitVersion(b);
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        if (int order = comparePart(x[i], y[i]))
            return order;
    if (x.size() == y.size())
        return 0;
    return x.size() < y.size() ? -1 : 1;
}

bool needsAutoDeleteRefresh(const std::string& storedVersion) {
    return storedVersion.empty() ||
           compareVersionNumbers(storedVersion, AUTODELETE_REFRESH_UP_TO_VERSION) <= 0;
}

void createStoredFilesIndexes(DBSession& session, const std::string& table) {
    if (table != "STOREDFILES" && table != "STOREDFILES_TEMP")
        THROW_EXCEPTION(InvalidArgException("Not a stored-chunk table: " + table));
    run(session, "CREATE INDEX IF NOT EXISTS IDX_" + table + "_BUDDY ON " + table + "(BUDDY);");
    run(session, "CREATE INDEX IF NOT EXISTS IDX_" + table + "_WFTIME ON " + table + "(WF_TIME);");
}

void databaseUpdates(DBSession& session, ConsistencyChecks& checks) {
    LOG_DEBUG(3, "BEGIN databaseUpdates");
    run(session, "CREATE TABLE IF NOT EXISTS SETTINGS (SETTING TEXT, VALUE TEXT, PRIMARY KEY(SETTING));");
    createStoredFilesIndexes(session, "STOREDFILES");
    // Before the copy below, which takes the columns of STOREDFILES.
    for (const char* table : {"STOREDFILES", "RECEIVEDFILES", "QUARANTINE"}) {
        addModeColumn(session, table);
        addAttributesColumn(session, table);
    }

    // The records of temporarily opened locations (the drives of import and export) start empty.
    // A copy of the columns carries no constraint, so the key of STOREDFILES is given back as a
    // unique index: a rewritten record replaces its row instead of adding a second one.
    run(session, "DROP TABLE IF EXISTS STOREDFILES_TEMP");
    run(session, "CREATE TABLE STOREDFILES_TEMP AS SELECT * FROM STOREDFILES WHERE 0=1");
    run(session, "CREATE UNIQUE INDEX IDX_STOREDFILES_TEMP_KEY ON STOREDFILES_TEMP"
                 "(WF_OWNER, WF_PATH, WF_TIME, VERSION, CHUNK, BUDDY);");
    createStoredFilesIndexes(session, "STOREDFILES_TEMP");

    run(session, "DROP INDEX IF EXISTS IDX_RECEIVEDFILES_WFPATH");
    run(session, "DROP INDEX IF EXISTS IDX_QUARANTINE_WFPATH");
    run(session, "DROP INDEX IF EXISTS IDX_STOREDFILES_WFOWNER");
    run(session, "DROP INDEX IF EXISTS IDX_STOREDFILES_WFPATH");

    std::string version;
    try {
        version = getDBSetting(SETTING_VERSION, session);
    } catch (DatabaseException& e) {
        LOG_WARNING_EX("Couldn't lookup DB version - DB exception", e);
    }

    if (!probe(session, "SELECT VERSIONS FROM WATCHEDFILES WHERE 0=1")) {
        runLoggingFailure(session, "ALTER TABLE WATCHEDFILES ADD COLUMN VERSIONS INTEGER NOT NULL DEFAULT 0",
                          "Failed to create versions column");
        runLoggingFailure(session, "CREATE INDEX IDX_WATCHEDFILES_VERSIONS ON WATCHEDFILES(VERSIONS)",
                          "Failed to create versions index");
        checks.rebuildWatchedFilesAnyVersionField();
        run(session, "SELECT VERSIONS FROM WATCHEDFILES WHERE 0=1");
    }

    run(session, "CREATE INDEX IF NOT EXISTS IDX_VERSIONS_ISCOMPRESSED ON VERSIONS(ISCOMPRESSED);");
    // The backup queues' refill by backed-up level; older templates lack it, and without it every
    // refill reads the whole table.
    run(session,
        "CREATE INDEX IF NOT EXISTS IDX_WATCHEDFILES_BACKUPSTATUS ON WATCHEDFILES(BACKUPSTATUS, TIME);");

    if (needsAutoDeleteRefresh(version)) {
        run(session, "UPDATE VERSIONS SET ISCOMPRESSED=0");
        setDBSetting(SETTING_VERSIONS_AUTODELETE_REFRESH, "1", session);
    }

    if (!probe(session, "SELECT CREATIONTIME FROM VERSIONS WHERE 0=1")) {
        run(session, "ALTER TABLE VERSIONS ADD COLUMN CREATIONTIME INTEGER");
        run(session, "UPDATE VERSIONS SET CREATIONTIME = TIME");
        run(session, "SELECT CREATIONTIME FROM VERSIONS WHERE 0=1");
    }
    // After CREATIONTIME: a version's row is written by position, MODE and then ATTRIBUTES last.
    addModeColumn(session, "VERSIONS");
    addAttributesColumn(session, "VERSIONS");

    if (!probe(session, "SELECT ID FROM OFFLINE_MESSAGES WHERE 0 = 1")) {
        run(session, "ALTER TABLE OFFLINE_MESSAGES ADD COLUMN ID TEXT");
        run(session, "UPDATE OFFLINE_MESSAGES SET ID=''");
    }
    LOG_DEBUG(3, "FINISHED databaseUpdates");
}

} // namespace Velmora::Databases
