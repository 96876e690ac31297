/*
 * Keeps the location's table of chunks and their file paths in an SQLite database under the root.
 * Single operations go through withDatabase, which opens the file, runs the work in one session
 * and closes it. A batch uses IndexEntriesInDB instead, whose session stays open from
 * beginIndexEntries until commit or destruction. INDEX_DATABASE_CALL turns database errors into
 * NetworkException, so that callers see an unusable index as a failure of the location. Rows that
 * listIndex and lookupIndexPath read are checked, and a bad one is passed over with a warning.
 */
#include "locations/IndexStorageUsingDB.h"

#include "database/DBSession.h"
#include "database/Database.h"
#include "database/SQLiteDatabase.h"
#include "locations/BackupStorageUsingFileSystem.h"
#include "locations/FileSystemLocationData.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "streams/FileStreams.h"
#include "streams/crypto/Base64.h"

#include <memory>

namespace Velmora {

namespace {

// One connection per call on the calling thread, closed when the call ends.
constexpr PoolLimits INDEX_POOL_LIMITS{0, POOL_UNLIMITED, 1, 0, 10000, 0};

// The primary key on chunk is what lets "insert or replace" overwrite a chunk's row instead of
// adding a second one.
const char* const CREATE_TABLE =
    "create table if not exists chunks (chunk TEXT, path TEXT, PRIMARY KEY(chunk))";
const char* const CREATE_INDEX = "create index if not exists chunks_idx on chunks (chunk)";

// A path from the index that may be used under the root; a warning for one that may not.
bool acceptIndexPath(const std::string& text) {
    if (BackupStorageUsingFileSystem::isValidChunkFilePath(FilePath(text)))
        return true;
    LOG_WARNING("Refused chunk path in location index: " + text);
    return false;
}

// The chunk of a stored key; a warning for one that does not decode, which is then passed over as
// a bad path is: one damaged row must not hide every good one.
bool decodeIndexKey(const std::string& key, const std::string& path, Chunk& chunk) {
    try {
        chunk = IndexStorageUsingDB::chunkFromKey(key);
        return true;
    } catch (Exception& e) {
        LOG_WARNING("Skipped chunk in location index whose key doesn't decode (" + e.getMessage() +
                    "): " + path);
        return false;
    }
}

} // namespace

FilePath IndexStorageUsingDB::getDatabasePath() const {
    return rootDir->getRootDir() / FSL_INDEX_FILENAME;
}

// Rows are found by comparing this text for equality, so a change in how a chunk is encoded would
// make the existing rows unfindable. chunkFromKey reverses the two steps.
std::string IndexStorageUsingDB::chunkKey(const Chunk& chunk) {
    return Cryptography::base64Encode(ValueCodec<Chunk>::toBytes(chunk));
}

Chunk IndexStorageUsingDB::chunkFromKey(const std::string& key) {
    const std::string data = Cryptography::base64Decode(key);
    return ValueCodec<Chunk>::fromBytes(data);
}

// The body is one macro argument, so a comma in it must stand inside parentheses; braces alone
// don't protect it. Exceptions other than DatabaseException pass through unchanged.
#define INDEX_DATABASE_CALL(body)                                                                            \
    try {                                                                                                    \
        body                                                                                                 \
    } catch (Databases::DatabaseException & e) {                                                             \
        THROW_EXCEPTION(                                                                                     \
            NetworkException("Failed to read from database - probably file missing: " + e.getMessage(), 0)); \
    }

// Either all the work is kept or none of it: an exception marks the database for rollback before
// the session is unwound. On success the session is closed explicitly, so that an error while
// committing reaches the caller.
template <class Work> void IndexStorageUsingDB::withDatabase(Work&& work) {
    auto* file = new Databases::SQLiteDatabase(getDatabasePath());
    file->setUntrustedReadOnly(untrusted);
    Databases::Database database(file, INDEX_POOL_LIMITS);
    Databases::DBSession session = database.getSession();
    try {
        work(session);
    } catch (...) {
        database.setRollbackOnly();
        throw;
    }
    session.close();
}

namespace {

// The rows of one batch, written in one transaction of a connection of their own while the batch's
// files are written, and committed once the files are durable.
class IndexEntriesInDB : public IndexEntries {
public:
    explicit IndexEntriesInDB(Databases::SQLiteDatabase* file) : database(file, INDEX_POOL_LIMITS) {
        // Opened in the constructor, so an index that can't be opened is reported before the batch
        // adds its first row.
        INDEX_DATABASE_CALL(session = database.getSession();)
    }
    ~IndexEntriesInDB() override {
        // An empty session means that commit has taken it, and there is nothing left to roll back.
        // Otherwise the batch was abandoned and its rows are dropped. Errors are logged, since an
        // exception leaving a destructor would end the program.
        if (session.isEmpty())
            return;
        try {
            database.setRollbackOnly();
            session.close();
        } catch (Exception& e) {
            LOG_WARNING_EX("Couldn't drop the index entries of a batch that was not stored", e);
        }
    }
    // Adding a chunk that already has a row replaces its path, so the last one added wins.
    void add(const Chunk& chunk, const FilePath& path) override {
        INDEX_DATABASE_CALL({
            auto statement =
                session.getOrPrepareStatement("IDXADD", "insert or replace into chunks (chunk, path) values (?, ?)");
            statement.bindString(1, IndexStorageUsingDB::chunkKey(chunk));
            statement.bindString(2, path.toUTF8());
            statement.executeQuery();
        })
    }
    // The session is moved out before it is closed. If close throws, the destructor then finds the
    // member empty and doesn't try to close it again.
    void commit() override {
        INDEX_DATABASE_CALL({
            Databases::DBSession ending = std::move(session);
            ending.close();
        })
    }

private:
    // Declared before the session, so that it is destroyed after it.
    Databases::Database database;
    Databases::DBSession session;
};

} // namespace

// The caller owns the batch and has to call commit; destroying the object without it discards the
// rows.
std::unique_ptr<IndexEntries> IndexStorageUsingDB::beginIndexEntries() {
    auto* file = new Databases::SQLiteDatabase(getDatabasePath());
    file->setUntrustedReadOnly(untrusted);
    return std::make_unique<IndexEntriesInDB>(file);
}

void IndexStorageUsingDB::createIndexDatabase() {
    {
        // The stream is closed before withDatabase starts, so no other handle is open on the file
        // when SQLite opens it.
        FileOutputStream file(getDatabasePath(), false, true);
        file.close();
    }
    withDatabase([](Databases::DBSession& session) {
        session.executeQuery(CREATE_TABLE);
        session.executeQuery(CREATE_INDEX);
    });
}

void IndexStorageUsingDB::checkIndexDatabase() {
    int32_t tables = 0;
    try {
        withDatabase([&](Databases::DBSession& session) {
            // SQLite opens a zero-length file as a valid empty database, so opening alone proves
            // little. Asking the schema for the table shows the difference: 0 for an emptied file,
            // 1 for a usable index.
            Databases::ResultSet rows = session.executeQuery(
                "select count(*) from sqlite_master where type = 'table' and name = 'chunks'");
            const Databases::Row row = rows.nextRow();
            if (!row.isEmpty())
                tables = row.getInt(1);
        });
    } catch (Databases::DatabaseException& e) {
        // Translated here and not by the macro, so that the message can name the index file.
        THROW_EXCEPTION(NetworkException(
            "Location index " + getDatabasePath().toUTF8() + " can't be opened: " + e.getMessage(), 0));
    }
    if (tables == 0)
        THROW_EXCEPTION(NetworkException(
            "Location index " + getDatabasePath().toUTF8() + " has no chunk table (emptied or replaced)", 0));
}

// All deletions share one session, so a failure part-way undoes the earlier ones too. A chunk
// without a row is no error; its delete simply matches nothing.
void IndexStorageUsingDB::removeIndexEntry(const std::vector<Chunk>& chunks) {
    INDEX_DATABASE_CALL(withDatabase([&](Databases::DBSession& session) {
                            for (const Chunk& chunk : chunks) {
                                auto statement = session.getOrPrepareStatement(
                                    "IDXDEL", "delete from chunks where chunk = ?");
                                statement.bindString(1, chunkKey(chunk));
                                statement.executeQuery();
                            }
                        });)
}

// Deletes the rows but keeps the table, so checkIndexDatabase still accepts the index afterwards.
void IndexStorageUsingDB::clearIndex() {
    INDEX_DATABASE_CALL(
        withDatabase([](Databases::DBSession& session) { session.executeQuery("delete from chunks"); });)
}

void IndexStorageUsingDB::addIndexEntries(const std::vector<Chunk>& chunks,
                                          const std::vector<FilePath>& paths) {
    // The lists are paired by position; unequal lengths would give chunks the wrong path or read
    // past the end.
    if (chunks.size() != paths.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    // One batch for the whole list: if the third of five adds throws, the batch is destroyed
    // uncommitted and the first two are dropped as well.
    std::unique_ptr<IndexEntries> entries = beginIndexEntries();
    for (size_t i = 0; i < chunks.size(); ++i)
        entries->add(chunks[i], paths[i]);
    entries->commit();
}

void IndexStorageUsingDB::listIndex(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                                    ProgressCallback*) {
    // For callers that don't need the number of rows passed over; the count is discarded.
    uint32_t refused = 0;
    listIndex(chunks, paths, refused);
}

// Appends to both lists and adds to refused without resetting any of them, so the caller sets the
// starting values. With five rows, one with a bad path and one with a bad key, each list grows by
// 3 and refused by 2.
void IndexStorageUsingDB::listIndex(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                                    uint32_t& refused) {
    INDEX_DATABASE_CALL(withDatabase([&](Databases::DBSession& session) {
                            Databases::ResultSet rows =
                                session.executeQuery("select chunk, path from chunks");
                            for (Databases::Row row = rows.nextRow(); !row.isEmpty(); row = rows.nextRow()) {
                                const std::string path = row.getString(2);
                                if (!acceptIndexPath(path)) {
                                    ++refused;
                                    continue;
                                }
                                // Decoded before either list grows, so that they stay paired.
                                Chunk chunk;
                                if (!decodeIndexKey(row.getString(1), path, chunk)) {
                                    ++refused;
                                    continue;
                                }
                                paths.push_back(FilePath(path));
                                chunks.push_back(chunk);
                            }
                        });)
}

// Gives the paths as stored, including those of rows that listIndex would pass over. Chunks that
// share a path yield one entry.
std::set<std::string> IndexStorageUsingDB::listIndexedPaths() {
    std::set<std::string> paths;
    INDEX_DATABASE_CALL(withDatabase([&](Databases::DBSession& session) {
                            Databases::ResultSet rows = session.executeQuery("select path from chunks");
                            for (Databases::Row row = rows.nextRow(); !row.isEmpty(); row = rows.nextRow())
                                paths.insert(row.getString(1));
                        });)
    return paths;
}

void IndexStorageUsingDB::lookupIndexPath(const std::vector<Chunk>& chunks,
                                          std::map<Chunk, FilePath>& paths) {
    // Emptied before the database is opened, so no old entries remain even if the lookup throws.
    paths.clear();
    INDEX_DATABASE_CALL(withDatabase([&](Databases::DBSession& session) {
                            for (const Chunk& chunk : chunks) {
                                auto statement = session.getOrPrepareStatement(
                                    "IDXGET", "select path from chunks where chunk = ?");
                                statement.bindString(1, chunkKey(chunk));
                                Databases::ResultSet rows = statement.executeQuery();
                                Databases::Row row = rows.nextRow();
                                // A chunk without a row, or with a refused path, gets no entry. Of
                                // three chunks, one unknown and one refused, the map holds one, so
                                // callers must test for presence.
                                if (row.isEmpty())
                                    continue;
                                const std::string path = row.getString(1);
                                if (acceptIndexPath(path))
                                    paths[chunk] = FilePath(path);
                            }
                        });)
}

} // namespace Velmora
