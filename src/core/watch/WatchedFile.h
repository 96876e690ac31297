#pragma once
// WatchedFile: the handle on one WATCHEDFILES row, one run of one local file of the own user. The
// row carries the path plain (FILE, UTF-8) and encrypted (ENCRYPTEDPATH), the run's start (TIME),
// its recovered status and time, its backup level, the time its original was found missing
// (ORIGDELETETIME, -1 for none) and the number of its versions; the versions are VERSIONS rows
// keyed by FILE and TIME.
//
// What the object holds: the row id (-1 while bound to no row) and, once needed, the columns that
// never change for a row (shared by every copy) and, after an insert or a read that asked for
// them, the four mutable columns (each copy owns its own). A copy therefore sees the same path and
// time as its original, but an update through one changes the row and that object's cached values
// only. Getters of mutable columns answer from the cached values when present, else ask the row.
//
// Every statement runs on the calling thread's session of the main database; insert, remove,
// setBackupStatus and addVersion open a transaction of their own (nested in the thread's open
// one). Every value reaches SQL as a bound parameter. An object is used by one thread at a time.

#include "platform/FilePath.h"
#include "platform/TimeStamp.h"
#include "streams/Bytes.h"
#include "watch/BackedUpLevel.h"
#include "watch/Version.h"
#include "watch/WatchedFileRun.h"
#include "watch/WatchedVersionID.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

class WatchedFiles;

// What the row reader loads besides the columns that never change.
enum DBCacheValues : int32_t {
    DBCV_NONE = 0,
    DBCV_COLUMNS = 1,  // the four mutable columns
    DBCV_VERSIONS = 2, // accepted, without effect
};
inline DBCacheValues operator|(DBCacheValues a, DBCacheValues b) {
    return static_cast<DBCacheValues>(static_cast<int32_t>(a) | static_cast<int32_t>(b));
}

class WatchedFile {
public:
    enum RecoveredStatus : int32_t {
        RS_LIVE = 0,      // the current record of a local file
        RS_NON_LIVE = 1,  // an earlier run, or one the consistency checker gave up
        RS_RECOVERED = 2, // made from backups
    };

    struct ImmutableFields {
        std::string file; // UTF-8
        TimeStamp time{0};
        std::string encryptedPath;
    };
    struct CachedFields {
        int64_t origDeleteTime = -1;
        int32_t recoveredStatus = RS_LIVE;
        int64_t recoveredTime = 0;
        int32_t backupStatus = BL_NOT;
    };

    // Unbound.
    WatchedFile();
    // Bound to the row with that FILE and TIME; unbound when there is none.
    WatchedFile(const FilePath& path, TimeStamp time);
    WatchedFile(const WatchedFile& other);
    WatchedFile& operator=(const WatchedFile& other);
    WatchedFile(WatchedFile&& other) noexcept = default;
    WatchedFile& operator=(WatchedFile&& other) noexcept = default;
    ~WatchedFile();

    // A new row, recorded in the directory status, and the object bound to it.
    static WatchedFile insert(const FilePath& path, TimeStamp time, BackedUpLevel level,
                              RecoveredStatus status);
    // WatchedFileNotFoundException "Failed to find unknown WF" when the run has no row.
    static WatchedFile fromRun(const WatchedFileRun& run);

    bool isBound() const { return rowId != -1; }
    int64_t getRowId() const { return rowId; }
    bool exists() const;
    // Deletes the versions and the row; appends the local files of the versions to the list,
    // which the caller deletes once the transaction has committed. The object keeps its id and
    // fields.
    void remove(std::vector<FilePath>& filesToDelete) const;
    // Forgets the cached mutable columns; with dropAll also the others, read again on next use.
    void clearCachedFields(bool dropAll);
    bool hasCachedFields() const { return fields && fields->cached; }

    FilePath getFile() const;
    const std::string& getFileUTF8() const;
    TimeStamp getTimeStamp() const;
    std::string getEncryptedPath() const;
    // {own user, ENCRYPTEDPATH, TIME}
    WatchedFileRun getWatchedFileRun() const;

    RecoveredStatus getRecoveredStatus() const;
    void setRecoveredStatus(RecoveredStatus status, TimeStamp time = Platform::getCurrentTime());
    BackedUpLevel getBackupStatus() const;
    void setBackupStatus(BackedUpLevel level);
    // False, leaving `time` alone, when there is none.
    bool getOrigDeleteTime(TimeStamp& time) const;
    void setOrigDeleteTime(std::optional<TimeStamp> time);
    // clear false: now; true: none.
    void setOrigDeleteTimeNow(bool clear);
    void setVersionCount(uint32_t count);

    uint32_t getVersionCount() const;
    bool getVersion(uint32_t index, Version& version) const;
    // The same, with the version's local data (its stored file's path; empty when it has none) read
    // in the same statement.
    bool getVersion(uint32_t index, Version& version, std::string& fileData) const;
    // VersionNotFoundException when the run has no such version.
    Version getVersion(uint32_t index) const;
    // The same, with the version's local data read in the same statement.
    Version getVersion(uint32_t index, std::string& fileData) const;
    // Every version, in number order, in one read. VersionNotFoundException for the first number
    // below the count of the run's versions that has none.
    std::vector<Version> getVersions() const;
    // The same read, telling also whether one of them has no local copy (hasVersionWithoutFileData).
    std::vector<Version> getVersions(bool& anyWithoutFileData) const;
    // The run's version rows as they are, in number order, numbers missing or not, each with its
    // FILEDATA text (empty: no local copy) in `fileData` at the same place.
    void readVersionRows(std::vector<Version>& versions, std::vector<std::string>& fileData) const;
    // The FILEDATA text of the version with this number (empty: no local copy), in one read by the
    // table's key; false when the run has no such version.
    bool readVersionFileData(uint32_t index, std::string& fileData) const;
    bool getLastVersion(Version& version) const;
    Version getLastVersion() const;
    // The CREATIONTIME of the last version, 0 without versions.
    TimeStamp getLastVersionTime() const;
    // Records a new version of the run, numbered with the current count. InvalidArgException
    // "Delta size didn't match actual file size" when the stored file's size differs. The mode is
    // the file's permission bits when the version was taken (none when they are not known).
    Version addVersion(const FilePath& storedFile, uint64_t originalSize, TimeStamp time, const bytes& check,
                       const bytes& checkDelta, uint64_t storedSize,
                       std::optional<uint16_t> mode = std::nullopt,
                       const KeptAttributes& attributes = KeptAttributes());
    // The same for a caller that has the run's current count already, read in the transaction it
    // holds open, or known from the versions it added itself to a run it created there: the new
    // version takes that number, and the count is not read again. A number already taken fails on
    // the table's unique key.
    Version addVersionAt(uint32_t number, const FilePath& storedFile, uint64_t originalSize, TimeStamp time,
                         const bytes& check, const bytes& checkDelta, uint64_t storedSize,
                         std::optional<uint16_t> mode = std::nullopt,
                         const KeptAttributes& attributes = KeptAttributes());
    WatchedVersionID getWatchedVersionID(uint32_t index) const;
    WatchedVersionID makeWatchedVersionID(const Version& version) const;
    // Lets every version drop its local copy.
    void clearRestoredFiles() const;
    // True as soon as one version has no local copy.
    bool hasVersionWithoutFileData() const;

    // By time (signed), then path by code point.
    bool operator<(const WatchedFile& other) const;

private:
    friend class WatchedFiles;

    struct Fields {
        std::shared_ptr<const ImmutableFields> immutable;
        std::unique_ptr<CachedFields> cached;
    };

    const ImmutableFields& immutableFields() const;
    // Binds the run's path and time as the statement's first two parameters: the key of the run's
    // rows in the VERSIONS table.
    void bindRunKey(Databases::PreparedStatement& statement) const;
    void requireBound() const;
    [[noreturn]] void throwNotFound() const;
    // Runs a statement whose only parameter is the row id and returns the first column of its
    // row; WatchedFileNotFoundException when there is none.
    int64_t readColumn(const std::string& key, const std::string& sql) const;
    // Runs an update keyed by the row id, bound last, after the given values.
    void updateColumns(const std::string& key, const std::string& sql,
                       const std::vector<int64_t>& values) const;

    int64_t rowId = -1;
    mutable std::unique_ptr<Fields> fields;
};

struct WatchedFileVersionPair {
    WatchedFile file;
    uint32_t version = 0;
    bool operator<(const WatchedFileVersionPair& other) const {
        if (file < other.file)
            return true;
        if (other.file < file)
            return false;
        return version < other.version;
    }
};

// Adds each watched file to the set of its path.
void groupWatchedFilesByPath(const std::vector<WatchedFile>& files,
                             std::map<FilePath, std::set<WatchedFile>>& out);
// The same, keeping only the paths that have more than one run.
void findPathsWithSeveralRuns(const std::vector<WatchedFile>& files,
                              std::map<FilePath, std::set<WatchedFile>>& out);

} // namespace Velmora
