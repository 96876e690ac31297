#pragma once
// DirectoryStatus: per-folder counts of how many watched files below each folder are fully,
// minimally and not backed up, so that a folder's state costs one row read. One row per folder
// above at least one counted file, up to the root row, whose PATH is empty and which counts every
// file. The chain of a path's folders follows FilePath's parents: a file "/home/me/a.txt" counts in
// "/home/me", "/home", "/" and the root row "".
//
// Two variants: "DIRECTORIES" leaves out recovered files, "DIRECTORIES_ALL" includes them; each is
// a process-wide singleton paired with the WatchedFilePaths of the same variant, which is the only
// writer (inside its exclusive transaction). Every path is a bound parameter.

#include "database/DBSession.h"
#include "platform/FilePath.h"
#include "watch/BackedUpLevel.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velmora {

class DirectoryStatus {
    struct BatchRows; // the pending rows of an open BatchScope, by variant

public:
    struct Status {
        FilePath path;
        BackedUpLevel level = BL_NOT; // 0 while anything below is not backed up, else 1 while
                                      // anything is minimally, else 2
        uint32_t notCount = 0;
        uint32_t minimallyCount = 0;
        uint32_t fullyCount = 0;
    };

    // While open, the folder counts that the calling thread changes (in either variant) are kept in
    // memory and each changed folder's row is written once, at flush() or at the end of the scope,
    // instead of a read and a write of every folder up to the root for every file. Open it inside
    // the transaction that must hold the rows; the rows written are the same as without it. A
    // scope opened inside another one on the same thread adds nothing. When the writing fails,
    // the thread's transaction is marked to roll back, so files and counts never part.
    class BatchScope {
    public:
        BatchScope();
        ~BatchScope();
        BatchScope(const BatchScope&) = delete;
        BatchScope& operator=(const BatchScope&) = delete;
        void flush();

    private:
        std::unique_ptr<BatchRows> owned;
    };

    // The singleton of the variant, made on first use (the database must be open). Two threads
    // asking at once get the same object.
    static DirectoryStatus* instance(bool allFiles);
    // Drops both singletons; at the end of the process, when no thread uses them any more.
    static void releaseInstances();

    bool getDirectory(const FilePath& folder, Status& status);
    // The folders whose parent is the folder; the root row is never its own child.
    void getChildDirectoriesShallow(const FilePath& folder, std::vector<Status>& out);
    // The root row's counts as last written by this process.
    void getCounts(uint32_t* notCount, uint32_t* minimallyCount, uint32_t* fullyCount) const;
    // Reads the root row's counts again (after a transaction that wrote them rolled back).
    void reloadRootCounts();

    // A file of the level below the folder: counted in the folder and every folder above it.
    void addFile(const FilePath& folder, int level);
    // Warns "Expected to find item" and stops when the folder has no row.
    void removeFile(const FilePath& folder, int level);
    // Exception "Expected to find item" when the folder has no row.
    void changeLevel(const FilePath& folder, int oldLevel, int newLevel);
    void clearTable();

    const std::string& getTableName() const { return tableName; }

private:
    struct Counts {
        uint32_t fully = 0;
        uint32_t minimally = 0;
        uint32_t notBackedUp = 0;
        bool empty() const { return fully == 0 && minimally == 0 && notBackedUp == 0; }
    };

    // A folder's row as the open batch last left it: present with counts, or deleted.
    struct PendingRow {
        Counts counts;
        bool present = false;
        bool changed = false;
    };
    using PendingRows = std::map<FilePath, PendingRow>;

    // The batch open on this thread; other threads write through as before.
    static thread_local BatchRows* activeBatch;

    explicit DirectoryStatus(bool allFiles);
    // The calling thread's pending rows of this variant, or null when it has no batch open.
    PendingRows* batchRows();
    static void flushBatch();
    void writePendingRows(PendingRows& rows);
    // readCounts, writeCounts and deleteRow through the open batch, if any.
    bool loadCounts(Databases::DBSession& db, const FilePath& folder, Counts& counts);
    void storeCounts(Databases::DBSession& db, const FilePath& folder, const Counts& counts);
    void dropRow(Databases::DBSession& db, const FilePath& folder);
    void setRootCounts(const Counts& counts);
    Databases::DBSession session();
    bool readCounts(Databases::DBSession& db, const FilePath& folder, Counts& counts);
    void writeCounts(Databases::DBSession& db, const FilePath& folder, const Counts& counts);
    void deleteRow(Databases::DBSession& db, const FilePath& folder);
    static void adjustCount(int level, Counts& counts, bool increment);
    static Status makeStatus(const FilePath& path, const Counts& counts);

    const std::string tableName;
    const std::string readKey;   // "0DS" + n
    const std::string writeKey;  // "1DS" + n
    const std::string deleteKey; // "2DS" + n
    const std::string childKey;  // "3DS" + n
    std::atomic<uint32_t> rootMinimally{0};
    std::atomic<uint32_t> rootFully{0};
    std::atomic<uint32_t> rootNot{0};
};

} // namespace Velmora
