#pragma once
// The start-up of the local database and its SETTINGS table, a small store of named text values
// (SETTING the primary key, VALUE the text).
//
// The settings operations run on the given session, inside whatever transaction the caller
// holds; key and value are always bound parameters.

#include "database/DBSession.h"
#include "database/Database.h"
#include "platform/FilePath.h"

#include <memory>
#include <string>
#include <vector>

namespace Velmora {
class ConsistencyChecks;
}

namespace Velmora::Databases {

class SQLiteDatabase;

// The file name of the local database, in the data folder and (as the template) in the program
// folder.
inline constexpr const char* LOCAL_DATABASE_NAME = "corvane.db";
// Keys of the SETTINGS table.
inline constexpr const char* SETTING_VERSION = "VERSION";
inline constexpr const char* SETTING_VERSIONS_AUTODELETE_REFRESH = "VERSIONS_AUTODELETE_REFRESH";

// The value stored for the key, or the empty text when there is none.
std::string getDBSetting(const std::string& key, DBSession& session);
// Stores the value, replacing an earlier one.
void setDBSetting(const std::string& key, const std::string& value, DBSession& session);
// Removes the key; a missing key is no error.
void deleteDBSetting(const std::string& key, DBSession& session);

// Copies the program folder's template into the data folder when the data folder has no database
// file; returns the data folder's database path. A log, index or journal left beside a database
// that is gone belongs to that database and would be played into the copy: it is removed first.
FilePath prepareLocalDatabaseFile(const FilePath& dataFolder, const FilePath& programFolder);
// The files SQLite keeps beside a database file: its write-ahead log, the log's shared index and
// the rollback journal ("-wal", "-shm", "-journal" after the file's name). Whatever copies, moves
// or deletes the main database must do the same with these.
std::vector<FilePath> companionFilesOf(const FilePath& databaseFile);
// The back end of the main database: the write-ahead log (in shared-cache mode), else the
// truncated rollback journal. Tests that stand in for the main database open theirs with it.
SQLiteDatabase* makeLocalDatabaseBackEnd(const FilePath& databaseFile);
// The main Database over the file, with the main database's pool limits.
std::unique_ptr<Database> openLocalDatabase(const FilePath& databaseFile);

// The database's first step at start-up: on a connection outside the pool the default page cache
// size (DB_DEFAULT_CACHE_SIZE) and the temporary store (DB_TEMP_STORE, only when it is one of
// SQLite's values); then, in the thread's session, the optional ANALYZE (DB_ANALYZE_STARTUP), the
// migrations and "VERSION" := SOFTWARE_VERSION. Any failure marks the transaction to roll back and
// goes on to the caller.
void initDatabase(Database& database, ConsistencyChecks& checks);

} // namespace Velmora::Databases
