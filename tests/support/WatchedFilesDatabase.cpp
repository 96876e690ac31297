#include "support/WatchedFilesDatabase.h"

#include "database/MainDatabase.h"
#include "database/SQLiteDatabase.h"
#include "runtime/SettingsLoader.h"
#include "watch/WatchedFilePaths.h"

#include <fstream>

namespace Velmora::Testing {

const char* const WatchedFilesDatabase::SCHEMA[] = {
    "CREATE TABLE WATCHEDFILES (FILE TEXT, TIME INTEGER, ENCRYPTEDPATH TEXT, RECOVEREDSTATUS INTEGER, "
    "RECOVEREDTIME INTEGER, ORIGDELETETIME INTEGER, BACKUPSTATUS INTEGER, VERSIONS INTEGER NOT NULL DEFAULT "
    "0)",
    "CREATE INDEX IDX_WATCHEDFILES_TIME ON WATCHEDFILES(TIME)",
    "CREATE INDEX IDX_WATCHEDFILES_FILE ON WATCHEDFILES(FILE)",
    "CREATE INDEX IDX_WATCHEDFILES_VERSIONS ON WATCHEDFILES(VERSIONS)",
    "CREATE TABLE VERSIONS (WF_FILE TEXT, WF_TIME INTEGER, VERSION INTEGER, TIME INTEGER, ORIGINALSIZE "
    "INTEGER, "
    "_CHECK TEXT, CHECKDELTA TEXT, FILEDATA TEXT, FILEDATASIZE INTEGER, ISCOMPRESSED INTEGER, CREATIONTIME "
    "INTEGER, "
    "UNIQUE (WF_FILE, WF_TIME, VERSION))",
    "CREATE INDEX IDX_VERSIONS_WFTIME ON VERSIONS(WF_TIME)",
    "CREATE INDEX IDX_VERSIONS_ISCOMPRESSED ON VERSIONS(ISCOMPRESSED)",
    "CREATE TABLE WATCHEDFILEPATHS (PATH TEXT PRIMARY KEY, BACKUPSTATUS INTEGER, PARENTDIR TEXT)",
    "CREATE INDEX IDX_WATCHEDFILEPATHS_PARENTDIR ON WATCHEDFILEPATHS(PARENTDIR)",
    "CREATE TABLE WATCHEDFILEPATHS_ALL (PATH TEXT PRIMARY KEY, BACKUPSTATUS INTEGER, PARENTDIR TEXT)",
    "CREATE INDEX IDX_WATCHEDFILEPATHS_ALL_PARENTDIR ON WATCHEDFILEPATHS_ALL(PARENTDIR)",
    "CREATE TABLE DIRECTORIES (PATH TEXT PRIMARY KEY, PARENTDIR TEXT, FULLY INTEGER, MINIMALLY INTEGER, "
    "_NOT INTEGER)",
    "CREATE INDEX IDX_DIRECTORIES_PARENTDIR ON DIRECTORIES(PARENTDIR)",
    "CREATE TABLE DIRECTORIES_ALL (PATH TEXT PRIMARY KEY, PARENTDIR TEXT, FULLY INTEGER, MINIMALLY INTEGER, "
    "_NOT INTEGER)",
    "CREATE INDEX IDX_DIRECTORIES_ALL_PARENTDIR ON DIRECTORIES_ALL(PARENTDIR)",
    nullptr,
};

WatchedFilesDatabase::WatchedFilesDatabase() {
    Settings::setDefaultSettings();
    Databases::initSQLite();
    FilePath path((dir.path() / "corvane.db").string());
    std::ofstream(path.toUTF8()).close(); // an empty file is an empty database
    db = std::make_unique<Databases::Database>(new Databases::SQLiteDatabase(path),
                                               Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::ConnectionHolder connection = db->createConnection();
    for (const char* const* sql = SCHEMA; *sql; ++sql)
        Databases::executeOnConnection(connection, *sql);
    Databases::releaseConnection(connection);
    Databases::setMainDatabase(db.get());
    setLocalUser(&user);
}

WatchedFilesDatabase::~WatchedFilesDatabase() {
    // The singletons hold this database's root counts.
    WatchedFilePaths::releaseInstances();
    setLocalUser(nullptr);
    Databases::setMainDatabase(nullptr);
    db.reset();
}

FilePath WatchedFilesDatabase::file(const std::string& name, size_t length) const {
    return FilePath(dir.write(name, std::string(length, 'x')).string());
}

FilePath WatchedFilesDatabase::file(const std::string& prefix, int number, size_t length) const {
    std::string name = prefix;
    name.append(std::to_string(number));
    return file(name, length);
}

std::vector<std::string> WatchedFilesDatabase::column(const std::string& sql) {
    std::vector<std::string> values;
    Databases::DBSession session = db->getSession();
    Databases::ResultSet results = session.executeQuery(sql);
    for (Databases::Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow())
        values.push_back(row.getString(1));
    return values;
}

int64_t WatchedFilesDatabase::number(const std::string& sql) {
    Databases::DBSession session = db->getSession();
    Databases::ResultSet results = session.executeQuery(sql);
    Databases::Row row = results.nextRow();
    return row.isEmpty() ? -1 : row.getInt64(1);
}

} // namespace Velmora::Testing
