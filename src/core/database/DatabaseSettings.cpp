/*
 * Brings the local database from a file on disk to a usable Database, and reads and writes its
 * named settings. The path from prepareLocalDatabaseFile goes to openLocalDatabase, and
 * initDatabase then works on the opened result. The settings functions need the SETTINGS table,
 * which the migrations create, so at start-up the version is written after them.
 */
#include "database/DatabaseSettings.h"

#include "database/DatabaseUpdates.h"
#include "database/SQLiteDatabase.h"
#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

namespace Velmora::Databases {

std::string getDBSetting(const std::string& key, DBSession& session) {
    PreparedStatement statement =
        session.getOrPrepareStatement("1DBS", "SELECT VALUE FROM SETTINGS WHERE SETTING = ?");
    statement.bindString(1, key);
    ResultSet results = statement.executeQuery();
    Row row = results.nextRow();
    // A missing key and a stored empty text look the same to the caller.
    return row.isEmpty() ? std::string() : row.getString(1);
}

void setDBSetting(const std::string& key, const std::string& value, DBSession& session) {
    PreparedStatement statement = session.getOrPrepareStatement(
        "2DBS", "INSERT OR REPLACE INTO SETTINGS (SETTING, VALUE) VALUES (?, ?)");
    statement.bindString(1, key);
    statement.bindString(2, value);
    // The statement has already run when executeQuery returns; closing ends the result set and
    // keeps the cached statement for the next call.
    statement.executeQuery().close();
}

void deleteDBSetting(const std::string& key, DBSession& session) {
    PreparedStatement statement =
        session.getOrPrepareStatement("3DBS", "DELETE FROM SETTINGS WHERE SETTING = ?");
    statement.bindString(1, key);
    statement.executeQuery().close();
}

std::vector<FilePath> companionFilesOf(const FilePath& databaseFile) {
    std::vector<FilePath> files;
    for (const wchar_t* suffix : {L"-wal", L"-shm", L"-journal"})
        files.push_back(databaseFile + suffix);
    return files;
}

FilePath prepareLocalDatabaseFile(const FilePath& dataFolder, const FilePath& programFolder) {
    FilePath file = dataFolder / FilePath(LOCAL_DATABASE_NAME);
    // An existing database keeps its companions: its write-ahead log can hold committed changes
    // not yet in the main file.
    if (!Platform::doesFileExist(file)) {
        for (const FilePath& left : companionFilesOf(file))
            if (Platform::doesFileExist(left)) {
                LOG_WARNING("Removing " + Platform::pathForMessage(left) + " left beside a missing database");
                Platform::deleteFile(left);
            }
        // Copied last, so a start that stops during the removal still finds no database next time
        // and repeats it.
        Platform::copyFile(programFolder / FilePath(LOCAL_DATABASE_NAME), file, true);
    }
    return file;
}

// The caller owns the returned back end until a Database takes it over.
SQLiteDatabase* makeLocalDatabaseBackEnd(const FilePath& databaseFile) {
    auto* file = new SQLiteDatabase(databaseFile);
    file->setUsesWriteAheadLog(true);
    file->setKeepsJournalFile(true);
    return file;
}

std::unique_ptr<Database> openLocalDatabase(const FilePath& databaseFile) {
    return std::make_unique<Database>(makeLocalDatabaseBackEnd(databaseFile), MAIN_DATABASE_POOL_LIMITS);
}

void initDatabase(Database& database, ConsistencyChecks& checks) {
    LOG_DEBUG(3, "BEGIN initDatabase");
    {
        ConnectionHolder connection = database.createConnection();
        // SQLite stores this size in the database file, so it outlasts this short-lived
        // connection.
        executeOnConnection(connection, "PRAGMA default_cache_size=" + itos(DB_DEFAULT_CACHE_SIZE));
        // The mode is joined into the SQL as text, so only a recognised value may reach the
        // statement.
        if (isTempStoreMode(DB_TEMP_STORE))
            executeOnConnection(connection, "PRAGMA temp_store=" + DB_TEMP_STORE);
        else
            LOG_WARNING(
                "DB_TEMP_STORE is not one of SQLite's temporary-store modes - keeping SQLite's default");
        releaseConnection(connection);
    }
    DBSession session = database.getSession();
    try {
        if (DB_ANALYZE_STARTUP) {
            LOG_DEBUG(3, "Beginning DB analysis...");
            session.executeQuery("ANALYZE");
            LOG_DEBUG(3, "Finished DB analysis");
        }
        databaseUpdates(session, checks);
        setDBSetting(SETTING_VERSION, SOFTWARE_VERSION, session);
    } catch (...) {
        // Marked while the session is still open, so that its close during unwinding undoes the
        // migrations and the version together.
        database.setRollbackOnly();
        throw;
    }
    session.close();
    LOG_DEBUG(3, "FINSHED initDatabase");
}

} // namespace Velmora::Databases
