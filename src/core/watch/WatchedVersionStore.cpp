/*
 * Stores and looks up backup chunks as rows of one of four SQL tables. Each operation takes a
 * session, gets a prepared statement from the connection's cache, binds the key and an optional
 * buddy, and runs it. Rows are turned back into chunks in one shared reader, used by the list
 * queries and by the iterator that streams rows. Statements are cached by name, so each different
 * SQL text needs its own cache key. The location store at the end is the same store with the buddy
 * fixed to one location.
 */
#include "watch/WatchedVersionStore.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Exceptions.h"
#include "streams/crypto/Base64.h"
#include "watch/LocalVersionFile.h"

#include <algorithm>
#include <utility>

namespace Velmora {

namespace {

// Table names are joined into the SQL text, where a parameter cannot stand for them, so the
// constructor accepts only the names listed here.
const char* const CHUNK_TABLES[] = {"STOREDFILES", "STOREDFILES_TEMP", "RECEIVEDFILES", "QUARANTINE"};

// By the tables' unique key (owner, path, time, version, chunk and, for STOREDFILES, the location):
// driven by the index on WF_TIME alone, each lookup also read every chunk of every file that the
// same millisecond of a scan found, tens of rows for one on a large first backup.
const std::string CHUNK_CONDITION =
    " WHERE WF_OWNER = ? AND WF_PATH = ? AND WF_TIME = ? AND VERSION = ? AND CHUNK = ? ";
// Selects all versions and chunks of one run. Its three parameters are the first three of
// CHUNK_CONDITION, which lets bindRun serve both.
const std::string RUN_CONDITION = " WHERE WF_OWNER = ? AND WF_PATH = ? AND WF_TIME = ? ";
// Appended after either condition, so its parameter always comes after the key's: the fourth for a
// run, the sixth for a chunk.
const std::string BUDDY_CONDITION = " AND BUDDY=?";

// The columns hold signed 64-bit integers. The bits are kept, so the cast back to uint64_t in
// readChunk returns the original size even above the signed range.
int64_t asSigned(uint64_t value) {
    return static_cast<int64_t>(value);
}

// Binds owner, path, first time stamp (1 to 3), and from 4 on the version and chunk index.
void bindRun(Databases::PreparedStatement& statement, const WatchedFileRun& run) {
    statement.bindString(1, run.owner.toString());
    statement.bindString(2, run.path.toString());
    statement.bindInt64(3, run.firstTimestamp.getTicks());
}

// Fits the parameter order of CHUNK_CONDITION only. In the insert of putChunk the fifth column is
// the version's time, so that method binds its values itself after bindRun.
void bindChunk(Databases::PreparedStatement& statement, const Chunk& chunk) {
    bindRun(statement, chunk.id.run);
    statement.bindInt64(4, chunk.id.version);
    statement.bindInt64(5, chunk.chunk);
}

// The key columns and their condition: a run's three, or a chunk's five. bindKey returns the number
// of the parameter after them.
int bindKey(Databases::PreparedStatement& statement, const WatchedFileRun& run) {
    bindRun(statement, run);
    return 4;
}

// Which bindKey and conditionOf are used follows from the key's type, so a condition and its
// bindings cannot be mixed up. A new key type needs an overload of both.
int bindKey(Databases::PreparedStatement& statement, const Chunk& chunk) {
    bindChunk(statement, chunk);
    return 6;
}

const std::string& conditionOf(const WatchedFileRun&) {
    return RUN_CONDITION;
}

const std::string& conditionOf(const Chunk&) {
    return CHUNK_CONDITION;
}

// The statement "<start> <the key's condition>", restricted to the buddy when one is given, taken
// from the connection's cache under the cache key, with the key's values and then the buddy bound.
template <class Key>
Databases::PreparedStatement keyedStatement(Databases::DBSession& db, const std::string& cacheKey,
                                            const std::string& start, const Key& key,
                                            const std::optional<std::string>& buddy) {
    // The buddy changes the SQL text, so callers must pass a different cache key with and without
    // one; otherwise the cache could hand back a statement with the wrong number of parameters.
    Databases::PreparedStatement statement =
        db.getOrPrepareStatement(cacheKey, start + conditionOf(key) + (buddy ? BUDDY_CONDITION : ""));
    const int next = bindKey(statement, key);
    if (buddy)
        statement.bindString(next, *buddy);
    return statement;
}

// The statement "<start>" over the whole table, or over the buddy's rows when one is given, taken
// from the connection's cache under the cache key, with the buddy bound.
Databases::PreparedStatement tableStatement(Databases::DBSession& db, const std::string& cacheKey,
                                            const std::string& start,
                                            const std::optional<std::string>& buddy) {
    // Without a buddy there is no WHERE at all, so a DELETE started this way empties the table.
    Databases::PreparedStatement statement =
        db.getOrPrepareStatement(cacheKey, start + (buddy ? " WHERE BUDDY = ?" : ""));
    if (buddy)
        statement.bindString(1, *buddy);
    return statement;
}

// No buddy and an empty buddy are different things: the first leaves the column out of the insert,
// the second would store a row under a nameless location and is refused.
void checkBuddy(const std::optional<std::string>& buddy) {
    if (buddy && buddy->empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
}

// The first row of a counting query; DatabaseException "Expected result from count(*)" when the
// query gives none.
Databases::Row firstCountRow(Databases::ResultSet& results) {
    // COUNT without GROUP BY gives one row even for an empty table, so a missing row means that
    // the query itself went wrong, not that the count is 0.
    Databases::Row row = results.nextRow();
    if (row.isEmpty())
        THROW_EXCEPTION(Databases::DatabaseException("Expected result from count(*)"));
    return row;
}

} // namespace

// ----- ChunkDBIterator -----

ChunkDBIterator::ChunkDBIterator(Databases::DBSession querySession, const std::string& key,
                                 const std::string& sql, const std::vector<std::string>& parameters)
    : session(std::move(querySession)) {
    statement = session.getOrPrepareStatement(key, sql);
    // SQL parameters are numbered from 1, so parameters[0] is bound as number 1.
    for (size_t i = 0; i < parameters.size(); ++i)
        statement.bindString(static_cast<int>(i + 1), parameters[i]);
    results = statement.executeQuery();
}

// Nothing may be thrown out of a destructor, so failures are only logged. The two closes have
// separate try blocks, so that the session is closed even if closing the rows fails.
ChunkDBIterator::~ChunkDBIterator() {
    // The result set first, then the statement's reset, then the session and its transaction.
    try {
        results.close();
    } catch (Exception& e) {
        LOG_WARNING_EX("Couldn't close the chunk rows", e);
    }
    statement = Databases::PreparedStatement();
    try {
        session.close();
    } catch (Exception& e) {
        LOG_WARNING_EX("Couldn't close the session of the chunk rows", e);
    }
}

// Reads one row per call, so a large table never has to be in memory at once. At the end it
// returns false and leaves item as it was.
bool ChunkDBIterator::fetchNext(Chunk& item) {
    Databases::Row row = results.nextRow();
    if (row.isEmpty())
        return false;
    WatchedVersionStore::readChunk(row, item);
    return true;
}

// ----- WatchedVersionStore -----

WatchedVersionStore::WatchedVersionStore(const std::string& tableName, Databases::Database* db)
    : table(tableName), database(db) {
    bool known = false;
    for (const char* name : CHUNK_TABLES)
        known = known || tableName == name;
    if (!known)
        THROW_EXCEPTION(InvalidArgException("Unknown chunk table " + tableName));
    // These four keys belong to findChunk, one for each combination of wanting the file or not and
    // having a buddy or not. The other methods build their keys at each call.
    key1 = "1WVS_" + table;
    key2 = "2WVS_" + table;
    key3 = "3WVS_" + table;
    key4 = "4WVS_" + table;
}

// The constructor above refuses an empty name, since it is not in the list, so this concerns a
// store that was not given a table.
void WatchedVersionStore::requireTable() const {
    if (table.empty())
        THROW_EXCEPTION(InvalidArgException("The chunk store is bound to no table"));
}

// For number "7", table STOREDFILES and a buddy this gives "7WVS_STOREDFILES_B"; without the buddy
// the ending is missing. The table is part of the key because stores for different tables can
// share a connection.
std::string WatchedVersionStore::statementKey(const char* number,
                                              const std::optional<std::string>& buddy) const {
    return number + ("WVS_" + table) + (buddy ? "_B" : "");
}

// A store created without a database uses the main one, looked up at each call rather than kept.
Databases::DBSession WatchedVersionStore::session() const {
    requireTable();
    return database ? database->getSession() : Databases::getMainDatabase().getSession();
}

// Adds the chunk's row, or replaces the row that has the same unique key, so storing a chunk twice
// leaves one row with the latest values. The location of the actual file and the buddy are
// optional, which makes four different inserts.
void WatchedVersionStore::putChunk(const Chunk& chunk, const ActualFile* actual,
                                   const std::optional<std::string>& buddy) const {
    checkBuddy(buddy);
    Databases::DBSession db = session();
    // Names the insert's shape in the cache key: "AB" has 17 parameters, "A" 16, "B" 15, and the
    // empty variant 14.
    const std::string variant = std::string(actual ? "A" : "") + (buddy ? "B" : "");
    std::string columns =
        "WF_OWNER, WF_PATH, WF_TIME, VERSION, TIME, ORIGSIZE, _CHECK, CHECKDELTA, DELTASIZE, "
        "CHUNK, MAXCHUNKS, CHUNKSIZE, MODE, ATTRIBUTES";
    std::string marks = "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
    // The optional columns must be added in the order in which their values are bound below: the
    // actual file first, then the buddy.
    if (actual) {
        columns += ", ACTUALFILE, ACTUALSIZE";
        marks += ", ?, ?";
    }
    if (buddy) {
        columns += ", BUDDY";
        marks += ", ?";
    }
    auto insert =
        db.getOrPrepareStatement("6WVS_" + table + "_" + variant, "INSERT OR REPLACE INTO " + table + " (" +
                                                                      columns + ") VALUES (" + marks + ")");
    const WatchedVersionID& id = chunk.id;
    bindRun(insert, id.run);
    insert.bindInt64(4, id.version);
    insert.bindInt64(5, id.time.getTicks());
    insert.bindInt64(6, asSigned(id.originalSize));
    insert.bindString(7, Cryptography::base64Encode(id.check));
    insert.bindString(8, Cryptography::base64Encode(id.checkDelta));
    insert.bindInt64(9, asSigned(id.deltaSize));
    insert.bindInt64(10, chunk.chunk);
    insert.bindInt64(11, chunk.maxChunks);
    insert.bindInt64(12, chunk.chunkSize);
    // -1: a version record without a mode.
    insert.bindInt64(13, id.mode ? static_cast<int64_t>(*id.mode) : -1);
    insert.bindString(14, id.attributes.toColumn());
    // The first number after the 14 fixed columns. The buddy is bound as 17 when an actual file is
    // given and as 15 when not.
    int next = 15;
    if (actual) {
        insert.bindString(next++, actual->path.toUTF8());
        insert.bindInt64(next++, asSigned(actual->size));
    }
    if (buddy)
        insert.bindString(next, *buddy);
    insert.executeQuery().close();
}

// Matches on the key columns only: sizes, check values, mode and attributes are not compared, so
// true means that a row exists for this chunk, not that its other fields agree. When there is
// none, actual is left untouched.
bool WatchedVersionStore::findChunk(const Chunk& chunk, ActualFile* actual,
                                    const std::optional<std::string>& buddy) const {
    Databases::DBSession db = session();
    const std::string columns = actual ? "SELECT ACTUALFILE, ACTUALSIZE FROM " : "SELECT WF_OWNER FROM ";
    // The choice must mirror the column list above and the buddy condition, as each of the four
    // combinations is a different statement.
    const std::string& key = actual ? (buddy ? key1 : key2) : (buddy ? key3 : key4);
    Databases::PreparedStatement lookup = keyedStatement(db, key, columns + table, chunk, buddy);
    Databases::ResultSet results = lookup.executeQuery();
    Databases::Row row = results.nextRow();
    if (row.isEmpty())
        return false;
    if (actual) {
        // Columns are read by position here: 1 and 2 are ACTUALFILE and ACTUALSIZE in the order of
        // the SELECT.
        actual->path = resolveChunkFile(row.getString(1));
        actual->size = static_cast<uint64_t>(row.getInt64(2));
    }
    return true;
}

// Both results line up with the input: entry i belongs to chunks[i]. Earlier contents of actuals
// are discarded, and a chunk that is not found keeps a default ActualFile, so check the flag
// before using it.
std::vector<bool> WatchedVersionStore::findChunks(const std::vector<Chunk>& chunks,
                                                  std::vector<ActualFile>& actuals,
                                                  const std::optional<std::string>& buddy) const {
    Databases::DBSession db = session();
    std::vector<bool> found(chunks.size(), false);
    actuals.assign(chunks.size(), ActualFile());
    for (size_t i = 0; i < chunks.size(); ++i)
        found[i] = findChunk(chunks[i], &actuals[i], buddy);
    return found;
}

bool WatchedVersionStore::hasChunk(const Chunk& chunk, const std::optional<std::string>& buddy) const {
    return findChunk(chunk, nullptr, buddy);
}

// Removes only the table row; the chunk's file is not touched here. Without a buddy the rows of
// this chunk go for all locations. Deleting a chunk that has no row is not an error.
void WatchedVersionStore::deleteChunk(const Chunk& chunk, const std::optional<std::string>& buddy) const {
    Databases::DBSession db = session();
    keyedStatement(db, statementKey("7", buddy), "DELETE FROM " + table, chunk, buddy).executeQuery().close();
}

void WatchedVersionStore::deleteChunksOfWatchedFile(const WatchedFileRun& run,
                                                    const std::optional<std::string>& buddy) const {
    Databases::DBSession db = session();
    keyedStatement(db, statementKey("8", buddy), "DELETE FROM " + table, run, buddy).executeQuery().close();
}

// With no buddy this clears the whole table, whoever the rows belong to.
void WatchedVersionStore::deleteAllForBuddy(const std::optional<std::string>& buddy) const {
    Databases::DBSession db = session();
    tableStatement(db, statementKey("9", buddy), "DELETE FROM " + table, buddy).executeQuery().close();
}

uint32_t WatchedVersionStore::countForBuddy(const std::optional<std::string>& buddy) const {
    Databases::DBSession db = session();
    Databases::PreparedStatement count =
        tableStatement(db, statementKey("10", buddy), "SELECT COUNT(*) FROM " + table, buddy);
    Databases::ResultSet results = count.executeQuery();
    return static_cast<uint32_t>(firstCountRow(results).getInt64(1));
}

// COUNT and SUM both skip rows whose CHUNKSIZE is NULL, so the count and the total describe the
// same rows. With no rows the count is 0 and the SUM is NULL.
int64_t WatchedVersionStore::getChunkCountAndSize(uint32_t& count,
                                                  const std::optional<std::string>& buddy) const {
    Databases::DBSession db = session();
    Databases::PreparedStatement query = tableStatement(
        db, statementKey("11", buddy), "SELECT COUNT(CHUNKSIZE), SUM(CHUNKSIZE) FROM " + table, buddy);
    Databases::ResultSet results = query.executeQuery();
    Databases::Row row = firstCountRow(results);
    count = static_cast<uint32_t>(row.getInt64(1));
    return row.getInt64(2);
}

// Appends to chunks, and to actuals if given, without clearing them. The query has no ORDER BY, so
// callers must not rely on versions or chunks arriving in sequence.
void WatchedVersionStore::getChunksOfWatchedFile(const WatchedFileRun& run, std::vector<Chunk>& chunks,
                                                 std::vector<ActualFile>* actuals,
                                                 const std::optional<std::string>& buddy) const {
    Databases::DBSession db = session();
    Databases::PreparedStatement query =
        keyedStatement(db, statementKey("12", buddy), "SELECT * FROM " + table, run, buddy);
    Databases::ResultSet results = query.executeQuery();
    readChunks(results, chunks, actuals, nullptr);
}

void WatchedVersionStore::getChunksForBuddy(std::vector<Chunk>& chunks, std::vector<ActualFile>* actuals,
                                            const std::optional<std::string>& buddy,
                                            ProgressCallback* progress) const {
    Databases::DBSession db = session();
    Databases::PreparedStatement query =
        tableStatement(db, statementKey("13", buddy), "SELECT * FROM " + table, buddy);
    Databases::ResultSet results = query.executeQuery();
    readChunks(results, chunks, actuals, progress);
}

void WatchedVersionStore::getChunksOfOwner(const UniqueID& owner, std::vector<Chunk>& chunks,
                                           std::vector<ActualFile>* actuals,
                                           ProgressCallback* progress) const {
    Databases::DBSession db = session();
    // iterateChunksOfOwner uses the same cache key, "14WVS_" and the table, so the SQL text in
    // both places has to stay identical.
    auto query = db.getOrPrepareStatement("14WVS_" + table, "SELECT * FROM " + table + " WHERE WF_OWNER = ?");
    query.bindString(1, owner.toString());
    Databases::ResultSet results = query.executeQuery();
    readChunks(results, chunks, actuals, progress);
}

// The iterator takes over the session and keeps it open until it is destroyed, so it should not
// live longer than the reading takes.
ChunkDBIterator WatchedVersionStore::iterateChunksOfOwner(const UniqueID& owner) const {
    return ChunkDBIterator(session(), "14WVS_" + table, "SELECT * FROM " + table + " WHERE WF_OWNER = ?",
                           {owner.toString()});
}

// The table has a row per chunk, and the set merges them: a run with 3 versions of 4 chunks each
// gives 12 rows but one entry. Runs already in the set stay.
void WatchedVersionStore::getWatchedFileRuns(std::set<WatchedFileRun>& runs) const {
    Databases::DBSession db = session();
    auto query =
        db.getOrPrepareStatement("15WVS_" + table, "SELECT WF_OWNER, WF_PATH, WF_TIME FROM " + table);
    Databases::ResultSet results = query.executeQuery();
    for (Databases::Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow()) {
        WatchedFileRun run;
        readWatchedFileRun(row, run);
        runs.insert(run);
    }
}

void WatchedVersionStore::getOwners(std::vector<UniqueID>& owners) const {
    Databases::DBSession db = session();
    auto query = db.getOrPrepareStatement("16WVS_" + table, "SELECT DISTINCT WF_OWNER FROM " + table);
    Databases::ResultSet results = query.executeQuery();
    for (Databases::Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow())
        owners.push_back(UniqueID(row.getString(1)));
}

int64_t WatchedVersionStore::getTotalActualSize() const {
    Databases::DBSession db = session();
    auto query = db.getOrPrepareStatement("17WVS_" + table, "SELECT SUM(ACTUALSIZE) FROM " + table);
    Databases::ResultSet results = query.executeQuery();
    Databases::Row row = results.nextRow();
    if (row.isEmpty())
        THROW_EXCEPTION(Exception("Expected a DB result"));
    return row.getInt64(1);
}

// Adds up ACTUALSIZE, the size recorded for the stored file, whereas getChunkCountAndSize adds up
// CHUNKSIZE, so the two totals need not agree.
int64_t WatchedVersionStore::getOwnerCountAndSize(const UniqueID& owner, uint32_t& count) const {
    Databases::DBSession db = session();
    auto query = db.getOrPrepareStatement(
        "18WVS_" + table, "SELECT COUNT(ACTUALSIZE), SUM(ACTUALSIZE) FROM " + table + " WHERE WF_OWNER = ?");
    query.bindString(1, owner.toString());
    Databases::ResultSet results = query.executeQuery();
    Databases::Row row = firstCountRow(results);
    count = static_cast<uint32_t>(row.getInt64(1));
    return row.getInt64(2);
}

// Reads by column name, so it works both for SELECT * and for the three-column query of
// getWatchedFileRuns; any query using it must return these three columns.
void WatchedVersionStore::readWatchedFileRun(const Databases::Row& row, WatchedFileRun& run) {
    run.owner = UniqueID(row.getString("WF_OWNER"));
    run.path = FilePathEncrypted(row.getString("WF_PATH"));
    run.firstTimestamp = TimeStamp(row.getInt64("WF_TIME"));
}

// The inverse of the binding in putChunk: a column added there must be read here too, or chunks
// read back will no longer equal the ones stored.
void WatchedVersionStore::readChunk(const Databases::Row& row, Chunk& chunk) {
    WatchedVersionID& id = chunk.id;
    readWatchedFileRun(row, id.run);
    id.version = static_cast<uint32_t>(row.getInt64("VERSION"));
    id.time = TimeStamp(row.getInt64("TIME"));
    id.originalSize = static_cast<uint64_t>(row.getInt64("ORIGSIZE"));
    id.check = Cryptography::base64Decode(row.getString("_CHECK"));
    id.checkDelta = Cryptography::base64Decode(row.getString("CHECKDELTA"));
    id.deltaSize = static_cast<uint64_t>(row.getInt64("DELTASIZE"));
    id.marker = 0;
    // A row's mode is what the location's record said; one with bits a version never keeps
    // cannot be any version's and is read as such, so the chunk matches no chunk file.
    const int64_t mode = row.getInt64("MODE");
    // The value is capped before it is narrowed: 65536 cut to 16 bits would turn into 0, a
    // believable mode, while the cap makes it 65535.
    if (mode < 0)
        id.mode.reset();
    else
        id.mode = static_cast<uint16_t>(std::min<int64_t>(mode, 0xFFFF));
    // Attributes that do not read back are no version's either: the impossible mode keeps the
    // chunk from matching any chunk file.
    try {
        // Must come after the mode has been set, because the failure branch overwrites the mode;
        // in the other order the row's own mode would replace the impossible one.
        id.attributes = KeptAttributes::fromColumn(row.getString("ATTRIBUTES"));
    } catch (ExceptionWithLine&) {
        id.attributes = KeptAttributes();
        id.mode = 0xFFFF;
    }
    chunk.chunk = static_cast<uint32_t>(row.getInt64("CHUNK"));
    chunk.maxChunks = static_cast<uint32_t>(row.getInt64("MAXCHUNKS"));
    chunk.chunkSize = static_cast<uint32_t>(row.getInt64("CHUNKSIZE"));
}

// If both vectors have the same length at the start, they stay in step, so the same index gives a
// chunk and its file. Progress is reported before the 100th, 200th and each further hundredth
// fetch.
void WatchedVersionStore::readChunks(Databases::ResultSet& results, std::vector<Chunk>& chunks,
                                     std::vector<ActualFile>* actuals, ProgressCallback* progress) {
    for (uint64_t rowNumber = 1;; ++rowNumber) {
        if (progress && rowNumber % 100 == 0)
            progress->progressUnknown();
        Databases::Row row = results.nextRow();
        if (row.isEmpty())
            return;
        Chunk chunk;
        readChunk(row, chunk);
        chunks.push_back(std::move(chunk));
        if (actuals)
            actuals->push_back({resolveChunkFile(row.getString("ACTUALFILE")),
                                static_cast<uint64_t>(row.getInt64("ACTUALSIZE"))});
    }
}

// ----- LocationWatchedVersionStore -----

LocationWatchedVersionStore::LocationWatchedVersionStore(const std::string& id, const std::string& tableName,
                                                         Databases::Database* db)
    : WatchedVersionStore(tableName, db), locationId(id) {
    // Every method below passes this id as the buddy. A string always makes a filled optional, so
    // no call from here can fall into the form without a buddy that covers the whole table.
    if (locationId.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
}

// The base method is called by its qualified name because the method of the same name here hides
// it.
void LocationWatchedVersionStore::putChunk(const Chunk& chunk, const ActualFile* actual) const {
    WatchedVersionStore::putChunk(chunk, actual, locationId);
}

bool LocationWatchedVersionStore::findChunk(const Chunk& chunk, ActualFile* actual) const {
    return WatchedVersionStore::findChunk(chunk, actual, locationId);
}

std::vector<bool> LocationWatchedVersionStore::findChunks(const std::vector<Chunk>& chunks,
                                                          std::vector<ActualFile>& actuals) const {
    return WatchedVersionStore::findChunks(chunks, actuals, locationId);
}

bool LocationWatchedVersionStore::hasChunk(const Chunk& chunk) const {
    return WatchedVersionStore::hasChunk(chunk, locationId);
}

void LocationWatchedVersionStore::deleteChunk(const Chunk& chunk) const {
    WatchedVersionStore::deleteChunk(chunk, locationId);
}

void LocationWatchedVersionStore::deleteChunksOfWatchedFile(const WatchedFileRun& run) const {
    WatchedVersionStore::deleteChunksOfWatchedFile(run, locationId);
}

// Removes this location's rows only; other locations in the same table keep theirs.
void LocationWatchedVersionStore::deleteAll() const {
    WatchedVersionStore::deleteAllForBuddy(locationId);
}

uint32_t LocationWatchedVersionStore::count() const {
    return WatchedVersionStore::countForBuddy(locationId);
}

// The total is the sum of the chunk sizes in the records, not of the sizes recorded for the stored
// files.
int64_t LocationWatchedVersionStore::getStoredChunksSize(uint32_t& count) const {
    return WatchedVersionStore::getChunkCountAndSize(count, locationId);
}

void LocationWatchedVersionStore::getChunksOfWatchedFile(const WatchedFileRun& run,
                                                         std::vector<Chunk>& chunks,
                                                         std::vector<ActualFile>* actuals) const {
    WatchedVersionStore::getChunksOfWatchedFile(run, chunks, actuals, locationId);
}

// Loads all rows of the location into memory at once, which is why it accepts a progress callback.
void LocationWatchedVersionStore::getChunks(std::vector<Chunk>& chunks, std::vector<ActualFile>* actuals,
                                            ProgressCallback* progress) const {
    WatchedVersionStore::getChunksForBuddy(chunks, actuals, locationId, progress);
}

} // namespace Velmora
