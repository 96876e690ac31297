#pragma once
// Version: the record of one stored version of one of the local user's files, one row of the
// VERSIONS table. A cheap handle passed by value: copies share one immutable record of the columns
// that never change (path, run time, number, time, sizes, check values), filled once when the
// version is created or read. FILEDATA, ISCOMPRESSED and CREATIONTIME change while the version
// lives, so every read of them asks the database.
//
// FILEDATA, the local copy of the version's stored file in the archive:
//   created         the path of the delta or whole file the archiver wrote (FILEDATASIZE its size)
//   deleteLocalCache the empty text; the file is deleted once the transaction commits
//   setRestoredFile the path of a file rebuilt from chunks that came back from a location
// An empty FILEDATA means that no local copy exists.
//
// A version is identified in the database by its path, run time and number. Every operation runs
// on the calling thread's session of the main database and so joins its open transaction; every
// value reaches SQL as a bound parameter.

#include "database/DBSession.h"
#include "platform/FilePath.h"
#include "platform/TimeStamp.h"
#include "streams/Bytes.h"
#include "watch/KeptAttributes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velmora {

class WatchedFile;

class Version {
public:
    struct Fields {
        std::string file;    // WF_FILE, UTF-8
        int64_t runTime = 0; // WF_TIME
        uint32_t version = 0;
        TimeStamp time{0};
        uint64_t originalSize = 0;
        bytes check;
        uint64_t fileDataSize = 0; // FILEDATASIZE, the stored file's size
        bytes checkDelta;
        // MODE: the file's permission bits when the version was taken (st_mode & 0777); none
        // (stored as -1) for a version recorded before modes were kept.
        std::optional<uint16_t> mode;
        // ATTRIBUTES: the file's group and folders (KeptAttributes::toBytes in Base64, empty for
        // none); kept only with a mode.
        KeptAttributes attributes;
    };

    // A new, empty record.
    Version();

    // Writes the new VERSIONS row under the number given, which is the run's current version count,
    // and fills this version. Exception "Couldn't insert row" when the insert changed no row.
    void create(const WatchedFile& file, uint32_t number, const FilePath& dataFile, uint64_t storedSize,
                uint64_t originalSize, TimeStamp time, const bytes& check, const bytes& checkDelta,
                std::optional<uint16_t> mode = std::nullopt,
                const KeptAttributes& attributes = KeptAttributes());

    const std::string& getFileUTF8() const { return fields->file; }
    FilePath getFile() const;
    int64_t getRunTime() const { return fields->runTime; }
    uint32_t getVersionNumber() const { return fields->version; }
    TimeStamp getTimeStamp() const { return fields->time; }
    uint64_t getOriginalFileSize() const { return fields->originalSize; }
    uint64_t getFileDataSize() const { return fields->fileDataSize; }
    const bytes& getCheck() const { return fields->check; }
    const bytes& getCheckDelta() const { return fields->checkDelta; }
    // The permission bits recorded with the version; none for a version recorded without them.
    std::optional<uint16_t> getMode() const { return fields->mode; }
    // The group and folders recorded with the version; empty for a version recorded without them.
    const KeptAttributes& getAttributes() const { return fields->attributes; }
    // The run's watched file, found by path and run time (unbound when the row is gone).
    WatchedFile getWatchedFile() const;

    // FILEDATA, resolved against the current archive folder (resolveStoredFile); an empty text
    // gives an empty path. VersionNotFoundException when the row is gone.
    FilePath getFileData() const;
    bool isLocalCacheDeleted() const;
    // Points FILEDATA at a rebuilt file. The file must exist (the platform's error otherwise,
    // before anything changes); a row that is not updated gives a warning.
    void setRestoredFile(const FilePath& path) const;
    // Empties FILEDATA in an exclusive transaction and deletes the old local copy once that
    // transaction (or the thread's outer one) commits. Nothing happens when FILEDATA is empty.
    void deleteLocalCache() const;
    // The same with FILEDATA as the caller has just read it (the row's local data), not read again.
    void deleteLocalCache(const FilePath& stored) const;
    // Empties FILEDATA and deletes nothing: for a local copy that is gone, or one the caller
    // deletes itself.
    void forgetLocalCache() const;
    // VersionNotFoundException when the row is gone.
    TimeStamp getCreationTime() const;
    bool isCompressed() const;
    void setCompressed(bool compressed) const;
    static void clearAllCompressed();
    // Appends every version whose ISCOMPRESSED is set, in the database's order.
    static void getAllCompressed(std::vector<Version>& out);
    // Deletes the row and returns the FILEDATA it had; deleting that file is the caller's task.
    FilePath remove() const;

    // Reads the next row into the version; false at the end. With moreRowsAllowed false, a second
    // row raises InvalidArgException "Expected only one result".
    static bool readRow(Databases::ResultSet& results, Version& version, bool moreRowsAllowed);
    // As readRow, more rows allowed, with the row's FILEDATA too (the result must select it);
    // null leaves it unread.
    static bool readRow(Databases::ResultSet& results, Version& version, std::string* fileData);
    static void readAll(Databases::ResultSet& results, std::vector<Version>& out);
    // The calling thread's session of the main database.
    static Databases::DBSession getSession();

    // By number (unsigned), then run time (signed), then path.
    bool operator<(const Version& other) const;
    // "[file=<path> fileTimeStamp=<run time> version=<n> time=<ticks> origSize=<bytes>]"
    std::string toString() const;

private:
    // Binds path, run time and number as parameters 1 to 3 of the keyed statement.
    Databases::PreparedStatement keyedStatement(Databases::DBSession& session, const std::string& key,
                                                const std::string& sql, int firstIndex = 1) const;
    // The first column of this version's row as text; VersionNotFoundException without a row.
    std::string getStringColumn(const std::string& key, const std::string& sql) const;
    [[noreturn]] void throwNotFound() const;

    std::shared_ptr<const Fields> fields;
};

} // namespace Velmora
