#pragma once
// WatchedVersionStore: the reader and writer of one table of chunk records, one row per chunk:
//   STOREDFILES       the own user's chunks that each backup location holds (BUDDY: the location)
//   STOREDFILES_TEMP  the same for the import and export drives, emptied at every start
//   RECEIVEDFILES     other users' chunks stored here (ACTUALFILE, ACTUALSIZE: the file on disk)
//   QUARANTINE        the own user's chunks that a restore downloaded and holds
// The owner of a store decides what its records mean; the store only maps chunks to rows.
//
// Every operation works on the calling thread's session of the store's database and joins its
// open transaction; every value reaches SQL as a bound parameter of a statement cached on the
// connection. The four chunk lookups keep their keys "1WVS_" .. "4WVS_" + table. A store holds
// no state but its table name and keys, so it may be used from any thread.

#include "database/DBSession.h"
#include "platform/FilePath.h"
#include "runtime/UniqueID.h"
#include "streams/IteratorOneOff.h"
#include "streams/ProgressCallback.h"
#include "watch/Chunk.h"
#include "watch/WatchedFileRun.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

namespace Databases {
class Database;
}

// Where a chunk file is kept and how large it is (ACTUALFILE, ACTUALSIZE).
struct ActualFile {
    FilePath path;
    uint64_t size = 0;
    bool operator==(const ActualFile& other) const = default;
};

// Reads the chunk rows of one query one at a time; holds the query's session (and so the
// thread's transaction) until it is destroyed, on the thread that made it. Neither copied nor
// moved: the one handle of its cached statement must live as long as its rows are read.
class ChunkDBIterator : public IteratorOneOff<Chunk> {
public:
    // Runs the cached statement of the key (prepared from the SQL on first use) with the texts
    // bound in order.
    ChunkDBIterator(Databases::DBSession session, const std::string& key, const std::string& sql,
                    const std::vector<std::string>& parameters);
    ChunkDBIterator(const ChunkDBIterator&) = delete;
    ChunkDBIterator& operator=(const ChunkDBIterator&) = delete;
    ~ChunkDBIterator() override;

protected:
    bool fetchNext(Chunk& item) override;

private:
    Databases::DBSession session;
    Databases::PreparedStatement statement;
    Databases::ResultSet results;
};

class WatchedVersionStore {
public:
    // An unbound store: every operation fails.
    WatchedVersionStore() = default;
    // InvalidArgException "Unknown chunk table " + name for a table outside the four above.
    // database null: the main database at each call.
    explicit WatchedVersionStore(const std::string& table, Databases::Database* database = nullptr);

    const std::string& getTableName() const { return table; }

    // Writes the record, replacing the one with the same chunk (and location). Exception
    // "Assertion failed." when a buddy is given as the empty text.
    void putChunk(const Chunk& chunk, const ActualFile* actual = nullptr,
                  const std::optional<std::string>& buddy = std::nullopt) const;
    // True when a record exists; then the output (when given) gets its file and size.
    bool findChunk(const Chunk& chunk, ActualFile* actual = nullptr,
                   const std::optional<std::string>& buddy = std::nullopt) const;
    // findChunk for each chunk in one session, so one transaction, where each alone would open and
    // commit its own: found[i] tells of chunks[i], whose file and size are then in actuals[i].
    std::vector<bool> findChunks(const std::vector<Chunk>& chunks, std::vector<ActualFile>& actuals,
                                 const std::optional<std::string>& buddy = std::nullopt) const;
    bool hasChunk(const Chunk& chunk, const std::optional<std::string>& buddy = std::nullopt) const;
    void deleteChunk(const Chunk& chunk, const std::optional<std::string>& buddy = std::nullopt) const;
    // Every version and chunk of the run.
    void deleteChunksOfWatchedFile(const WatchedFileRun& run,
                                   const std::optional<std::string>& buddy = std::nullopt) const;
    // Without a buddy: every row of the table.
    void deleteAllForBuddy(const std::optional<std::string>& buddy = std::nullopt) const;
    uint32_t countForBuddy(const std::optional<std::string>& buddy = std::nullopt) const;
    // The byte total of the records, and their number in count.
    int64_t getChunkCountAndSize(uint32_t& count,
                                 const std::optional<std::string>& buddy = std::nullopt) const;

    // Chunks (and, when asked, their files, element for element) are appended.
    void getChunksOfWatchedFile(const WatchedFileRun& run, std::vector<Chunk>& chunks,
                                std::vector<ActualFile>* actuals = nullptr,
                                const std::optional<std::string>& buddy = std::nullopt) const;
    void getChunksForBuddy(std::vector<Chunk>& chunks, std::vector<ActualFile>* actuals = nullptr,
                           const std::optional<std::string>& buddy = std::nullopt,
                           ProgressCallback* progress = nullptr) const;
    void getChunksOfOwner(const UniqueID& owner, std::vector<Chunk>& chunks,
                          std::vector<ActualFile>* actuals = nullptr,
                          ProgressCallback* progress = nullptr) const;
    // The same rows, read one at a time by the iterator, which takes the query's session over.
    ChunkDBIterator iterateChunksOfOwner(const UniqueID& owner) const;
    void getWatchedFileRuns(std::set<WatchedFileRun>& runs) const;
    void getOwners(std::vector<UniqueID>& owners) const;
    // The byte total of ACTUALSIZE over the table (0 when empty).
    int64_t getTotalActualSize() const;
    int64_t getOwnerCountAndSize(const UniqueID& owner, uint32_t& count) const;

    // The row-to-record mapping. An owner text that is no valid identifier raises UniqueID's error.
    static void readChunk(const Databases::Row& row, Chunk& chunk);
    static void readWatchedFileRun(const Databases::Row& row, WatchedFileRun& run);
    // Every remaining row; progressUnknown before reading rows 100, 200, ...
    static void readChunks(Databases::ResultSet& results, std::vector<Chunk>& chunks,
                           std::vector<ActualFile>* actuals, ProgressCallback* progress);

private:
    Databases::DBSession session() const;
    void requireTable() const;
    // "<number>WVS_" + table, with "_B" for the form restricted to one buddy.
    std::string statementKey(const char* number, const std::optional<std::string>& buddy) const;

    std::string table;
    std::string key1, key2, key3, key4; // the four chunk lookups
    Databases::Database* database = nullptr;
};

// A store bound to one backup location: every record it writes and reads carries the location's
// identifier as BUDDY.
class LocationWatchedVersionStore : public WatchedVersionStore {
public:
    LocationWatchedVersionStore() = default;
    // Exception "Assertion failed." for an empty identifier.
    LocationWatchedVersionStore(const std::string& locationId, const std::string& table,
                                Databases::Database* database = nullptr);

    const std::string& getLocationId() const { return locationId; }

    void putChunk(const Chunk& chunk, const ActualFile* actual = nullptr) const;
    bool findChunk(const Chunk& chunk, ActualFile* actual = nullptr) const;
    std::vector<bool> findChunks(const std::vector<Chunk>& chunks, std::vector<ActualFile>& actuals) const;
    bool hasChunk(const Chunk& chunk) const;
    void deleteChunk(const Chunk& chunk) const;
    void deleteChunksOfWatchedFile(const WatchedFileRun& run) const;
    void deleteAll() const;
    uint32_t count() const;
    int64_t getStoredChunksSize(uint32_t& count) const;
    void getChunksOfWatchedFile(const WatchedFileRun& run, std::vector<Chunk>& chunks,
                                std::vector<ActualFile>* actuals = nullptr) const;
    void getChunks(std::vector<Chunk>& chunks, std::vector<ActualFile>* actuals = nullptr,
                   ProgressCallback* progress = nullptr) const;

private:
    std::string locationId;
};

} // namespace Velmora
