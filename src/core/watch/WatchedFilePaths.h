#pragma once
// WatchedFilePaths: one row per watched file path with its backed-up level and its folder, and
// the writer of the paired DirectoryStatus counts. Two variants: "WATCHEDFILEPATHS" leaves out
// files that are only recovered, "WATCHEDFILEPATHS_ALL" includes them. The rows change only
// through updatePath, which the watched-file records call when a watched file is inserted,
// removed or re-levelled, and which the snapshotter calls when a path starts or stops waiting for
// a snapshot (such a path shows level 0).
//
// Every change runs in one exclusive transaction of the calling thread, so two threads never
// interleave their read-modify-write of the counts; each changed row is reported to the root
// object's file-changed callback. Every path is a bound parameter.

#include "database/DBSession.h"
#include "platform/FilePath.h"
#include "watch/BackedUpLevel.h"
#include "watch/DirectoryStatus.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Velmora {

class WatchedFilePaths {
public:
    // The singleton of the variant, made on first use with the DirectoryStatus of the same
    // variant (the database must be open). Two threads asking at once get the same object.
    static WatchedFilePaths* instance(bool allFiles);
    // Drops both singletons and those of DirectoryStatus; at the end of the process.
    static void releaseInstances();

    // Brings the path's row and the folder counts up to date with the path's watched files. The
    // flags say what the caller did: with a row and a watched file the levels are compared; a row
    // without a watched file must come from a removal, a watched file without a row from an
    // addition, else Exception "Assertion failed." with nothing changed.
    void updatePath(const FilePath& path, bool added, bool removed, bool levelChanged);
    // updatePath on the variant without recovered files (unless the status is recovered), then on
    // the variant with all files.
    static void addPathToTables(int recoveredStatus, const FilePath& path);
    static void removePathFromTables(int recoveredStatus, const FilePath& path);
    static void updatePathInTables(int recoveredStatus, const FilePath& path);

    // False when the path has no row.
    bool getCachedBackedUpLevel(const FilePath& path, BackedUpLevel& level);
    // The paths of the level, at most `limit` of them (below 0: all), in the database's order.
    void getWatchedFilePaths(int level, std::vector<FilePath>& out, int limit);
    // Every file row directly in the folder.
    void getWatchedFilePathsInDirShallow(const FilePath& folder, std::map<FilePath, BackedUpLevel>& out);
    // Empties this table and the paired folder table.
    void clearTable();

    bool isAllFiles() const { return allFiles; }
    const std::string& getTableName() const { return tableName; }
    DirectoryStatus* getDirectoryStatus() const { return directoryStatus; }

private:
    WatchedFilePaths(bool allFiles, DirectoryStatus* directoryStatus);
    Databases::DBSession session();
    // The level of the path's watched files; false when it has none.
    bool computeLevel(const FilePath& path, BackedUpLevel& level);
    void writeRow(Databases::DBSession& db, const FilePath& path, BackedUpLevel level);

    const bool allFiles;
    const std::string tableName;
    DirectoryStatus* const directoryStatus;
    const std::string writeKey;       // "0WFP" + n
    const std::string readKey;        // "1WFP" + n
    const std::string deleteKey;      // "2WFP" + n
    const std::string levelKey;       // "3WFP" + n
    const std::string folderKey;      // "4WFP" + n
    const std::string filesKey;       // "5WFP" + n
    const std::string levelUpdateKey; // "6WFP" + n
};

} // namespace Velmora
