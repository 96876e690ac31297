#pragma once
// IndexStorageUsingDB: the chunk index of a disk location, the SQLite database "index.db" in the
// location's root folder, one row per stored chunk:
//   create table if not exists chunks (chunk TEXT, path TEXT, PRIMARY KEY(chunk))
// The key is the Base64 of the chunk's record; the path is the chunk file's path relative to the
// root ("HH/name"), as BackupStorageUsingFileSystem wrote it.
//
// Every call opens the database, runs its statements in one transaction of the calling thread and
// closes it again, so nothing stays open between calls and an unplugged disk shows at the next
// call. A database failure is reported as NetworkException "Failed to read from database -
// probably file missing: " + the reason, which the location takes as being unreachable; a call
// that fails part-way changes no row.
//
// The file travels with the disk and may have been written by anyone: a path read from it that
// is not a valid relative chunk path is refused with a warning, as if the row were not there.

#include "locations/BackupStorage.h"

#include <set>
#include <string>

namespace Velmora {

namespace Databases {
class DBSession;
}

class IndexStorageUsingDB : public IndexStorage {
public:
    // untrusted: the index of a folder that another installation wrote, only ever read (the
    // import of another user's backups): the database is opened read-only, never through a link,
    // defensively and with its schema untrusted.
    explicit IndexStorageUsingDB(const IStorageRootDir* rootDir, bool untrusted = false)
        : rootDir(rootDir), untrusted(untrusted) {}

    // Makes an empty "index.db" with its table and index, emptying a file that is already there.
    // FileException and DatabaseException pass unchanged.
    void createIndexDatabase();

    // Whether "index.db" opens as a database and holds the chunk table; NetworkException "Location
    // index " + the path + " can't be opened: " + the reason, or + " has no chunk table (emptied or
    // replaced)" otherwise (a file emptied to 0 bytes opens as a database without tables).
    void checkIndexDatabase();

    void removeIndexEntry(const std::vector<Chunk>& chunks) override;
    void clearIndex() override;
    // Exception "Assertion failed." when the lengths differ, before any row changes.
    void addIndexEntries(const std::vector<Chunk>& chunks, const std::vector<FilePath>& paths) override;
    // A row whose key does not decode is skipped with a warning, as a row with a refused path is;
    // the two lists stay paired.
    void listIndex(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                   ProgressCallback* progress) override;
    // The same, adding the number of rows passed over to refused.
    void listIndex(std::vector<Chunk>& chunks, std::vector<FilePath>& paths, uint32_t& refused);
    void lookupIndexPath(const std::vector<Chunk>& chunks, std::map<Chunk, FilePath>& paths) override;
    // One transaction on a connection of its own, held open until the commit or the end: rows are
    // written as they come and none is kept unless committed.
    std::unique_ptr<IndexEntries> beginIndexEntries() override;
    // The path text of every row as stored, refused and undecodable rows included: what the index
    // still names, so that no file a row names is taken for an orphan.
    std::set<std::string> listIndexedPaths();

    // root / "index.db"
    FilePath getDatabasePath() const;

    // The text form of a chunk in the index, and back.
    static std::string chunkKey(const Chunk& chunk);
    static Chunk chunkFromKey(const std::string& key);

private:
    template <class Work> void withDatabase(Work&& work);

    const IStorageRootDir* rootDir; // not owned
    bool untrusted;
};

} // namespace Velmora
