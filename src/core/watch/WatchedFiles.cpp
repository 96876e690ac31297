/*
 * Runs the queries on the watched-file records and turns their rows into WatchedFile objects.
 * Queries that depend on a type pick a statement by its position in a table and go through
 * runKeyed; the others bring their own SQL text. Either way the rows end in readWatchedFile, where
 * the flags decide whether the changeable columns are kept with the object. Functions that fill a
 * vector append to it and leave emptying it to the caller.
 */
#include "watch/WatchedFiles.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Constants.h"
#include "platform/Exceptions.h"

#include <string>
#include <utility>

namespace Velmora {

namespace {

// KEYED_STATEMENTS is addressed by position as well as by key: entry 0 is "1FW", entry 1 is "2FW"
// and so on. The first twelve form three groups of four, for a folder, a path and the whole table,
// each in the order of WatchedFilesType. An entry put in between would make keyForType choose the
// wrong query.
struct KeyedStatement {
    const char* key;
    std::string sql;
};

// WF_SQL_SELECT, the condition, and where the Part has one, a number and a second text.
const KeyedStatement KEYED_STATEMENTS[] = {
    {"1FW", std::string(WF_SQL_SELECT) + "WHERE FILE GLOB ? AND RECOVEREDSTATUS = 2"},
    {"2FW", std::string(WF_SQL_SELECT) + "WHERE FILE GLOB ? AND RECOVEREDSTATUS != 2"},
    {"3FW", std::string(WF_SQL_SELECT) + "WHERE FILE GLOB ? AND RECOVEREDSTATUS = 0"},
    {"4FW", std::string(WF_SQL_SELECT) + "WHERE FILE GLOB ?"},
    {"5FW", std::string(WF_SQL_SELECT) + "WHERE FILE = ? AND +RECOVEREDSTATUS = 2"},
    {"6FW", std::string(WF_SQL_SELECT) + "WHERE FILE = ? AND +RECOVEREDSTATUS != 2"},
    {"7FW", std::string(WF_SQL_SELECT) + "WHERE FILE = ? AND +RECOVEREDSTATUS = 0"},
    {"8FW", std::string(WF_SQL_SELECT) + "WHERE FILE = ?"},
    {"9FW", std::string(WF_SQL_SELECT) + "WHERE RECOVEREDSTATUS = 2"},
    {"10FW", std::string(WF_SQL_SELECT) + "WHERE RECOVEREDSTATUS != 2"},
    {"11FW", std::string(WF_SQL_SELECT) + "WHERE RECOVEREDSTATUS = 0"},
    {"12FW", std::string(WF_SQL_SELECT)},
    {"13FW", std::string(WF_SQL_SELECT) + "WHERE RECOVEREDSTATUS != 2 AND BACKUPSTATUS = ?"},
    {"14FW",
     std::string(WF_SQL_SELECT) + "WHERE RECOVEREDSTATUS != 2 AND BACKUPSTATUS = ? ORDER BY TIME DESC"},
};

// The run's owner is not part of the condition. The plus keeps SQLite from using an index on
// ENCRYPTEDPATH, so only TIME can narrow the search by index.
const std::string SQL_FOR_RUN = std::string(WF_SQL_SELECT) + " WHERE +ENCRYPTEDPATH = ? AND TIME = ?";
const std::string SQL_RECOVERED_WITH_LEVEL =
    std::string(WF_SQL_SELECT) + "WHERE RECOVEREDSTATUS = 2 AND       BACKUPSTATUS = ?";
// A version belongs to the record that matches both its WF_FILE and its WF_TIME; the path alone
// would also join versions of other runs of the same path.
const std::string SQL_RECOVERED_WITH_RESTORED_FILES =
    std::string("SELECT ") + WF_SQL_COLUMNS_FULL +
    " FROM VERSIONS V, WATCHEDFILES WHERE   V.FILEDATA != '' AND   WATCHEDFILES.RECOVEREDSTATUS = 2 AND   "
    "V.WF_FILE = WATCHEDFILES.FILE AND   V.WF_TIME = WATCHEDFILES.TIME";
// The queue refill's walk: during a first backup most files of the lowest level have no version
// yet, and each would cost a read of its versions only to offer no chunk. The plus keeps the
// backed-up level's index, which gives the order, in use.
const std::string SQL_WITH_VERSIONS_NEWEST_FIRST =
    std::string(WF_SQL_SELECT) +
    "WHERE RECOVEREDSTATUS != 2 AND BACKUPSTATUS = ? AND +VERSIONS > 0 ORDER BY TIME DESC";
// The plus keeps an index on RECOVEREDSTATUS out of play, so that the search can go by VERSIONS.
const std::string SQL_NO_VERSIONS = std::string("SELECT ") + WF_SQL_COLUMNS +
                                    " FROM WATCHEDFILES WHERE VERSIONS = 0 AND +RECOVEREDSTATUS != 2";

// The session, with the fourteen keyed statements prepared on its connection.
Databases::DBSession session() {
    Databases::DBSession db = Databases::getMainDatabase().getSession();
    if (!db.hasPreparedStatement("1FW"))
        for (const KeyedStatement& statement : KEYED_STATEMENTS)
            db.prepareStatement(statement.key, statement.sql);
    return db;
}

// The keyed statement of the type among four consecutive keys (types 0 to 3 in order).
const char* keyForType(WatchedFilesType type, int first) {
    // Without this check a type outside the range would reach into the neighbouring group or past
    // the table.
    if (type < WFT_RECOVERED || type > WFT_ALL)
        THROW_EXCEPTION(InvalidArgException("Unexpected type"));
    // For a path (first 5) and type 3 the index is 5 - 1 + 3 = 7, which is "8FW", the query
    // without a condition on the status. For the whole table (first 9) and type 0 it is 8, which
    // is "9FW".
    return KEYED_STATEMENTS[first - 1 + static_cast<int>(type)].key;
}

void runStatement(Databases::PreparedStatement& statement, std::vector<WatchedFile>& out,
                  DBCacheValues flags) {
    Databases::ResultSet results = statement.executeQuery();
    WatchedFiles::readWatchedFiles(results, out, flags);
}

} // namespace

// Text and number are both bound to parameter 1, so a caller gives at most one of them, and gives
// neither for a statement without parameters.
void WatchedFiles::runKeyed(const char* key, const std::string* text, const int32_t* number,
                            std::vector<WatchedFile>& out, DBCacheValues flags) {
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getPreparedStatement(key);
    if (text)
        statement.bindString(1, *text);
    if (number)
        statement.bindInt(1, *number);
    runStatement(statement, out, flags);
}

void WatchedFiles::getWatchedFiles(std::vector<WatchedFile>& out, WatchedFilesType type,
                                   DBCacheValues flags) {
    runKeyed(keyForType(type, 9), nullptr, nullptr, out, flags);
}

void WatchedFiles::getAllWatchedFiles(std::vector<WatchedFile>& out, DBCacheValues flags) {
    getWatchedFiles(out, WFT_ALL, flags);
}

void WatchedFiles::getWatchedFilesForPath(const FilePath& path, std::vector<WatchedFile>& out,
                                          WatchedFilesType type, DBCacheValues flags) {
    const char* key = keyForType(type, 5);
    std::string text = path.toUTF8();
    runKeyed(key, &text, nullptr, out, flags);
}

std::string WatchedFiles::patternBelow(const FilePath& dir) {
    FilePath escaped(escapeGlobSpecialChars(dir));
    if (!escaped.empty() && escaped.back() == PATH_SEP)
        escaped.pop_back();
    return (escaped + L"/*").toUTF8();
}

void WatchedFiles::getWatchedFilesInDirectory(const FilePath& dir, std::vector<WatchedFile>& out,
                                              WatchedFilesType type, DBCacheValues flags) {
    const char* key = keyForType(type, 1);
    std::string pattern = patternBelow(dir);
    runKeyed(key, &pattern, nullptr, out, flags);
}

// Loads no changeable columns, and takes the first record should the query return several. The
// output stays untouched when there is none.
bool WatchedFiles::getLiveWatchedFile(const FilePath& path, WatchedFile& out) {
    std::vector<WatchedFile> files;
    getWatchedFilesForPath(path, files, WFT_LIVE, DBCV_NONE);
    if (files.empty())
        return false;
    out = std::move(files.front());
    return true;
}

bool WatchedFiles::getWatchedFileForRun(const WatchedFileRun& run, WatchedFile& out, DBCacheValues flags) {
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement("0FWR", SQL_FOR_RUN);
    statement.bindString(1, run.path.toString());
    statement.bindTimeStamp(2, run.firstTimestamp);
    Databases::ResultSet results = statement.executeQuery();
    // Asking for exactly one row turns a second record with the same encrypted path and time into
    // an InvalidArgException instead of an arbitrary choice.
    return readWatchedFile(results, out, true, flags);
}

void WatchedFiles::getWatchedFilesWithBackupStatus(std::vector<WatchedFile>& out, BackedUpLevel level,
                                                   DBCacheValues flags) {
    int32_t value = level;
    runKeyed("13FW", nullptr, &value, out, flags);
}

void WatchedFiles::getWatchedFilesWithBackupStatusNewestFirst(std::vector<WatchedFile>& out,
                                                              BackedUpLevel level, DBCacheValues flags) {
    int32_t value = level;
    runKeyed("14FW", nullptr, &value, out, flags);
}

// Hands over one row at a time instead of collecting them, so a visitor that returns false early
// saves reading the rest. The result set stays open while visit runs.
void WatchedFiles::visitVersionedWatchedFilesWithBackupStatusNewestFirst(
    BackedUpLevel level, DBCacheValues flags, const std::function<bool(WatchedFile&)>& visit) {
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement("0FWV", SQL_WITH_VERSIONS_NEWEST_FIRST);
    statement.bindInt(1, level);
    Databases::ResultSet results = statement.executeQuery();
    for (;;) {
        // A new object for each row, because the visitor gets a changeable reference and may move
        // the file away.
        WatchedFile file;
        if (!readWatchedFile(results, file, false, flags) || !visit(file))
            return;
    }
}

void WatchedFiles::getRecoveredWatchedFilesWithBackupStatus(std::vector<WatchedFile>& out, int level,
                                                            DBCacheValues flags) {
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement("15FW", SQL_RECOVERED_WITH_LEVEL);
    statement.bindInt(1, level);
    runStatement(statement, out, flags);
}

void WatchedFiles::getRecoveredWatchedFilesWithRestoredFiles(std::vector<WatchedFile>& out,
                                                             DBCacheValues flags) {
    // The rows are collected separately, so the session and its results are closed before
    // duplicates are dropped.
    std::vector<WatchedFile> rows;
    {
        Databases::DBSession db = session();
        Databases::ResultSet results = db.executeQuery(SQL_RECOVERED_WITH_RESTORED_FILES);
        readWatchedFiles(results, rows, flags);
    }
    // One row per restored version: consecutive rows of one run become one.
    for (WatchedFile& file : rows) {
        // The comparison is with the last entry of the output, not with the previous row, which
        // may already have been moved from. Rows A, A, B leave A, B.
        if (!out.empty() && out.back().getTimeStamp() == file.getTimeStamp() &&
            out.back().getFileUTF8() == file.getFileUTF8())
            continue;
        out.push_back(std::move(file));
    }
}

void WatchedFiles::getWatchedFilesWithNoVersions(std::vector<WatchedFile>& out, DBCacheValues flags) {
    Databases::DBSession db = session();
    Databases::ResultSet results = db.executeQuery(SQL_NO_VERSIONS);
    readWatchedFiles(results, out, flags);
}

int64_t WatchedFiles::getTotalOriginalSize() {
    Databases::DBSession db = session();
    Databases::ResultSet results = db.executeQuery("SELECT SUM(ORIGINALSIZE) FROM VERSIONS");
    Databases::Row row = results.nextRow();
    // SUM without GROUP BY returns one row even for an empty table, so a missing row means that
    // the query itself gave no result.
    if (row.isEmpty())
        THROW_EXCEPTION(Exception("Couldn't get size of table"));
    return row.getInt64(1);
}

WatchedFiles::Iterator WatchedFiles::getIterator(DBCacheValues flags) {
    return Iterator(flags);
}

// Reads the next row into the file and returns false at the end of the results, leaving the file
// as it was. Path, time and encrypted path go into a shared block that is complete before it is
// attached; rowId and fields are set last.
bool WatchedFiles::readWatchedFile(Databases::ResultSet& results, WatchedFile& file, bool expectOnlyOne,
                                   DBCacheValues flags) {
    {
        Databases::Row row = results.nextRow();
        if (row.isEmpty())
            return false;
        auto fields = std::make_unique<WatchedFile::Fields>();
        auto immutable = std::make_shared<WatchedFile::ImmutableFields>();
        immutable->file = row.getString("FILE");
        immutable->time = TimeStamp(row.getInt64("TIME"));
        immutable->encryptedPath = row.getString("ENCRYPTEDPATH");
        fields->immutable = std::move(immutable);
        // Without this flag the cached columns stay unset, although the query has delivered them.
        if (flags & DBCV_COLUMNS)
            fields->cached = std::make_unique<WatchedFile::CachedFields>(
                WatchedFile::CachedFields{row.getInt64("ORIGDELETETIME"), row.getInt("RECOVEREDSTATUS"),
                                          row.getInt64("RECOVEREDTIME"), row.getInt("BACKUPSTATUS")});
        file.rowId = row.getInt64("ROWID");
        file.fields = std::move(fields);
    }
    // This check uses up a row, so loops must pass false or they would lose rows. The file is
    // already filled when the exception is thrown.
    if (expectOnlyOne && !results.nextRow().isEmpty())
        THROW_EXCEPTION(InvalidArgException("Expected only result but got more than this"));
    return true;
}

// The same object can be reused after the move, since readWatchedFile sets both its rowId and its
// fields for each row.
void WatchedFiles::readWatchedFiles(Databases::ResultSet& results, std::vector<WatchedFile>& out,
                                    DBCacheValues flags) {
    WatchedFile file;
    while (readWatchedFile(results, file, false, flags))
        out.push_back(std::move(file));
}

// The query runs before the lock is taken, so the mutex is not held during database work. The
// iterator walks a snapshot: records added or removed later do not show.
WatchedFiles::Iterator::Iterator(DBCacheValues flags) {
    std::vector<WatchedFile> all;
    getAllWatchedFiles(all, flags);
    FunctionMutexLock lock(mutex);
    files = std::move(all);
}

// Takes over list and position but not the mutex, and locks neither side, so the source must not
// be in use by another thread.
WatchedFiles::Iterator::Iterator(Iterator&& other) noexcept
    : files(std::move(other.files)), cursor(other.cursor) {}

bool WatchedFiles::Iterator::hasCurrent() const {
    FunctionMutexLock lock(mutex);
    return cursor < files.size();
}

// Returns a copy made under the lock. hasCurrent and getCurrent lock separately, so on a shared
// iterator another thread's next can come between them and lead to this exception.
WatchedFile WatchedFiles::Iterator::getCurrent() const {
    FunctionMutexLock lock(mutex);
    if (cursor >= files.size())
        THROW_EXCEPTION(InvalidArgException("The iterator has no current watched file"));
    return files[cursor];
}

void WatchedFiles::Iterator::next() {
    FunctionMutexLock lock(mutex);
    // The cursor stops at the size of the list: with three files it stays at 3 however often next
    // is called.
    if (cursor < files.size())
        ++cursor;
}

} // namespace Velmora
