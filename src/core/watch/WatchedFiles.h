#pragma once
// WatchedFiles: the queries over the WATCHEDFILES table. No state of its own; every query takes the
// calling thread's session of the main database. Lookups by path, by folder, by status and by
// backed-up level go through the fourteen keyed statements "1FW".."14FW", prepared on each
// connection at its first query; the few other queries are built from constants. Every outside
// value (a path, a pattern, a level, an encrypted path) is a bound parameter.
//
// Results are appended to the caller's vector, which is not cleared.

#include "database/DBSession.h"
#include "platform/FilePath.h"
#include "platform/Mutex.h"
#include "watch/BackedUpLevel.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFileRun.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace Velmora {

// Which watched files a query returns, by RECOVEREDSTATUS.
enum WatchedFilesType : int32_t {
    WFT_RECOVERED = 0,     // status 2
    WFT_NOT_RECOVERED = 1, // status other than 2
    WFT_LIVE = 2,          // status 0
    WFT_ALL = 3,
};

class WatchedFiles {
public:
    // A snapshot of every watched file, taken at construction; later changes are not seen.
    class Iterator {
    public:
        explicit Iterator(DBCacheValues flags);
        Iterator(Iterator&& other) noexcept;
        bool hasCurrent() const;
        WatchedFile getCurrent() const;
        void next();

    private:
        std::vector<WatchedFile> files;
        size_t cursor = 0;
        Mutex mutex;
    };

    // InvalidArgException "Unexpected type" for a type outside 0 to 3 (also in the two below).
    static void getWatchedFiles(std::vector<WatchedFile>& out, WatchedFilesType type, DBCacheValues flags);
    static void getAllWatchedFiles(std::vector<WatchedFile>& out, DBCacheValues flags);
    static void getWatchedFilesForPath(const FilePath& path, std::vector<WatchedFile>& out,
                                       WatchedFilesType type, DBCacheValues flags);
    // Every watched file at any depth below the folder, not the folder itself. Characters that
    // GLOB treats specially stand for themselves, so "a[1]" or "x*" selects only its own files.
    static void getWatchedFilesInDirectory(const FilePath& dir, std::vector<WatchedFile>& out,
                                           WatchedFilesType type, DBCacheValues flags);
    static bool getLiveWatchedFile(const FilePath& path, WatchedFile& out);
    // By ENCRYPTEDPATH and TIME; false when the run has no row.
    static bool getWatchedFileForRun(const WatchedFileRun& run, WatchedFile& out, DBCacheValues flags);
    // Not recovered, at the level; the second form newest TIME first.
    static void getWatchedFilesWithBackupStatus(std::vector<WatchedFile>& out, BackedUpLevel level,
                                                DBCacheValues flags);
    static void getWatchedFilesWithBackupStatusNewestFirst(std::vector<WatchedFile>& out, BackedUpLevel level,
                                                           DBCacheValues flags);
    // The files of the level that have at least one version (by their VERSIONS column), in the
    // same order, handed to visit one at a time as they are read; reading stops when visit returns
    // false, so that a caller wanting the first few reads no more rows than it needs and holds one
    // file at a time. visit runs in the calling thread's session and must not start this query
    // again.
    static void
    visitVersionedWatchedFilesWithBackupStatusNewestFirst(BackedUpLevel level, DBCacheValues flags,
                                                          const std::function<bool(WatchedFile&)>& visit);
    static void getRecoveredWatchedFilesWithBackupStatus(std::vector<WatchedFile>& out, int level,
                                                         DBCacheValues flags);
    // Recovered watched files with at least one version that has a local copy; a watched file
    // with several such versions appears once.
    static void getRecoveredWatchedFilesWithRestoredFiles(std::vector<WatchedFile>& out, DBCacheValues flags);
    // Not recovered, with no versions.
    static void getWatchedFilesWithNoVersions(std::vector<WatchedFile>& out, DBCacheValues flags);
    // The sum of the original sizes of all versions.
    static int64_t getTotalOriginalSize();
    static Iterator getIterator(DBCacheValues flags);

    // The row reader of every watched-file query: reads the next row into `file` (columns by
    // name; the mutable ones too with DBCV_COLUMNS); false at the end, leaving `file` unchanged.
    // With expectOnlyOne, a further row raises InvalidArgException
    // "Expected only result but got more than this".
    static bool readWatchedFile(Databases::ResultSet& results, WatchedFile& file, bool expectOnlyOne,
                                DBCacheValues flags);
    static void readWatchedFiles(Databases::ResultSet& results, std::vector<WatchedFile>& out,
                                 DBCacheValues flags);

    // The GLOB pattern of everything below a folder.
    static std::string patternBelow(const FilePath& dir);

private:
    static void runKeyed(const char* key, const std::string* text, const int32_t* number,
                         std::vector<WatchedFile>& out, DBCacheValues flags);
};

} // namespace Velmora
