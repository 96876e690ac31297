/*
 * Represents one run of a watched file, a row of WATCHEDFILES reached by its ROWID or by path and
 * time. The fixed columns load on first need and are then shared by copies; the status columns
 * come from the object's own cache if it has one, else from the row, and setters write the row
 * first and the cache after it. Versions belong to a run by path and time and are numbered from 0,
 * so the count of their rows is the next free number. Inserting or removing a run, or changing its
 * backup level, updates the path tables in the same transaction.
 */
#include "watch/WatchedFile.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "streams/crypto/AES.h"
#include "supernode/LocalUser.h"
#include "watch/LocalVersionFile.h"
#include "watch/WatchedFilePaths.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <utility>

namespace Velmora {

namespace {

// Runs and versions are looked up by their tables' unique keys (FILE and TIME; WF_FILE, WF_TIME and
// VERSION): the time alone is shared by every file that the same millisecond of a scan found, and
// a lookup driven by it read all of their rows for one.
const std::string SQL_BY_PATH_AND_TIME = std::string(WF_SQL_SELECT) + " WHERE FILE = ? AND TIME = ?";
constexpr const char* SQL_VERSION =
    "SELECT * FROM VERSIONS WHERE WF_FILE = ? AND WF_TIME = ? AND VERSION = ?";
// The row reader needs ROWID among the columns, which "SELECT *" leaves out.
const std::string SQL_LOAD = std::string(WF_SQL_SELECT) + "WHERE ROWID=?";
// Every version of a run, by the table's key: the run's time alone is shared by every file that
// the same millisecond of a scan found.
constexpr const char* SQL_VERSIONS_OF_RUN =
    "SELECT * FROM VERSIONS WHERE WF_FILE = ? AND WF_TIME = ? ORDER BY VERSION";
// One version's local copy, by the table's key: a batch of small files asks for it for each of its
// chunks, every one of another run.
constexpr const char* SQL_VERSION_FILEDATA =
    "SELECT FILEDATA FROM VERSIONS WHERE WF_FILE = ? AND WF_TIME = ? AND VERSION = ?";
constexpr const char* SQL_COUNT_VERSIONS = "SELECT COUNT(*) FROM VERSIONS WHERE WF_FILE = ? AND WF_TIME = ?";
constexpr const char* SQL_BACKUPSTATUS = "SELECT BACKUPSTATUS FROM WATCHEDFILES WHERE ROWID = ?";
constexpr const char* SQL_EXISTS = "SELECT ROWID FROM WATCHEDFILES WHERE ROWID = ?";
constexpr const char* SQL_RECOVEREDSTATUS = "SELECT RECOVEREDSTATUS FROM WATCHEDFILES WHERE ROWID = ?";
constexpr const char* SQL_SET_RECOVERED =
    "UPDATE WATCHEDFILES SET RECOVEREDSTATUS = ?, RECOVEREDTIME = ? WHERE ROWID = ?";
constexpr const char* SQL_ORIGDELETETIME = "SELECT ORIGDELETETIME FROM WATCHEDFILES WHERE ROWID = ?";
constexpr const char* SQL_SET_ORIGDELETETIME = "UPDATE WATCHEDFILES SET ORIGDELETETIME = ? WHERE ROWID = ?";
constexpr const char* SQL_SET_VERSIONS = "UPDATE WATCHEDFILES SET VERSIONS = ? WHERE ROWID = ?";
constexpr const char* SQL_SET_BACKUPSTATUS = "UPDATE WATCHEDFILES SET BACKUPSTATUS = ? WHERE ROWID = ?";
constexpr const char* SQL_DELETE = "DELETE FROM WATCHEDFILES WHERE ROWID = ?";
constexpr const char* SQL_INSERT =
    "INSERT INTO WATCHEDFILES (FILE, TIME , ENCRYPTEDPATH, RECOVEREDSTATUS, RECOVEREDTIME, ORIGDELETETIME, "
    "BACKUPSTATUS, VERSIONS) VALUES(?, ?, ?, ?, ?, -1, ?, 0)";
constexpr const char* SQL_ROWID_BY_PATH_AND_TIME =
    "SELECT ROWID FROM WATCHEDFILES WHERE FILE = ? AND TIME = ?";

// Statements belong to the session they were prepared on, so each method takes a session first and
// then asks it for the statement by name; one name must stay with one SQL text.
Databases::DBSession session() {
    return Databases::getMainDatabase().getSession();
}

} // namespace

WatchedFile::WatchedFile() = default;

// The reader's result is not checked: when no row matches, the object stays unbound and raises
// nothing here. Callers can find out later, as requireBound throws on such an object.
WatchedFile::WatchedFile(const FilePath& path, TimeStamp time) {
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement("1W", SQL_BY_PATH_AND_TIME);
    statement.bindString(1, path.toUTF8());
    statement.bindTimeStamp(2, time);
    Databases::ResultSet results = statement.executeQuery();
    WatchedFiles::readWatchedFile(results, *this, true, DBCV_NONE);
}

// The immutable columns are shared with the source, while the cached ones are duplicated. A setter
// called on the copy therefore changes the row and its own cache, and the source keeps the values
// it had cached.
WatchedFile::WatchedFile(const WatchedFile& other) : rowId(other.rowId) {
    if (other.fields) {
        fields = std::make_unique<Fields>();
        fields->immutable = other.fields->immutable;
        if (other.fields->cached)
            fields->cached = std::make_unique<CachedFields>(*other.fields->cached);
    }
}

// Copies first and moves the result in, so an exception during the copying leaves this object as
// it was.
WatchedFile& WatchedFile::operator=(const WatchedFile& other) {
    if (this != &other) {
        WatchedFile copy(other);
        *this = std::move(copy);
    }
    return *this;
}

WatchedFile::~WatchedFile() = default;

// Adds a run with no versions and no deletion time and returns it bound to its new row, with the
// cache already filled. Row and path tables change in one transaction, so a failure in either step
// is not left half recorded by a commit.
WatchedFile WatchedFile::insert(const FilePath& path, TimeStamp time, BackedUpLevel level,
                                RecoveredStatus status) {
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    auto immutable = std::make_shared<ImmutableFields>();
    immutable->file = path.toUTF8();
    immutable->time = time;
    immutable->encryptedPath =
        Cryptography::encryptFilePath(path, getLocalUser().getFilenameKey()).toString();
    // The time of recovery is recorded for RS_RECOVERED alone; other statuses store 0.
    int64_t recoveredTime = status == RS_RECOVERED ? Platform::getCurrentTime().getTicks() : 0;

    WatchedFile file;
    {
        Databases::DBSession db = session();
        {
            Databases::PreparedStatement statement = db.getOrPrepareStatement("14W", SQL_INSERT);
            statement.bindString(1, immutable->file);
            statement.bindTimeStamp(2, time);
            statement.bindString(3, immutable->encryptedPath);
            statement.bindInt(4, status);
            statement.bindInt64(5, recoveredTime);
            // Parameter 6 is BACKUPSTATUS, the seventh column listed, because ORIGDELETETIME
            // before it is a literal -1 in the SQL.
            statement.bindInt(6, level);
            Databases::ResultSet results = statement.executeQuery();
            if (results.getChangeCount() != 1)
                THROW_EXCEPTION(Exception("Couldn't insert row"));
        }
        file.fields = std::make_unique<Fields>();
        file.fields->immutable = immutable;
        // These are the values just written, the -1 being the literal ORIGDELETETIME, so the
        // getters of the returned object need no query.
        file.fields->cached = std::make_unique<CachedFields>(CachedFields{-1, status, recoveredTime, level});

        // The ROWID is not known from the insert, so the row is looked up again by its unique key.
        // No row, or a second one, means that key does not hold, and the insert is abandoned by an
        // exception.
        Databases::PreparedStatement find = db.getOrPrepareStatement("15W", SQL_ROWID_BY_PATH_AND_TIME);
        find.bindString(1, immutable->file);
        find.bindTimeStamp(2, time);
        Databases::ResultSet results = find.executeQuery();
        {
            Databases::Row row = results.nextRow();
            if (row.isEmpty())
                THROW_EXCEPTION(Exception("Assertion failed."));
            file.rowId = row.getInt64(1);
        }
        if (!results.nextRow().isEmpty())
            THROW_EXCEPTION(Exception("Assertion failed."));
    }
    WatchedFilePaths::addPathToTables(status, path);
    transaction.close();
    return file;
}

// Throws where the constructor from path and time would leave the object unbound.
WatchedFile WatchedFile::fromRun(const WatchedFileRun& run) {
    WatchedFile file;
    if (!WatchedFiles::getWatchedFileForRun(run, file, DBCV_NONE))
        THROW_EXCEPTION(WatchedFileNotFoundException("Failed to find unknown WF"));
    return file;
}

// Row -1 marks an object that was never bound to a row. Checking first gives the caller a distinct
// error in place of a failed lookup.
void WatchedFile::requireBound() const {
    if (rowId == -1)
        THROW_EXCEPTION(Exception("Tried to load data for unitialised WF"));
}

// Uses the path and time only if they are already loaded. Asking getFile for them could start the
// very load that has just failed and end up here again.
void WatchedFile::throwNotFound() const {
    std::string where =
        fields && fields->immutable
            ? " file=" + fields->immutable->file + " time: " + i64tos(fields->immutable->time.getTicks())
            : " (no file/time)";
    THROW_EXCEPTION(WatchedFileNotFoundException("Failed to find WF. Row=" + i64tos(rowId) + where));
}

// Loads the fixed columns by ROWID once and serves later calls from memory, even after the row has
// been deleted. The reference points into this object's shared record, so it must not be used
// after clearCachedFields(true) unless a copy still holds that record.
const WatchedFile::ImmutableFields& WatchedFile::immutableFields() const {
    if (fields && fields->immutable)
        return *fields->immutable;
    requireBound();
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement("3W", SQL_LOAD);
    statement.bindInt64(1, rowId);
    Databases::ResultSet results = statement.executeQuery();
    // The reader replaces the fields; the cached columns of this object survive the load.
    std::unique_ptr<CachedFields> cached = fields ? std::move(fields->cached) : nullptr;
    WatchedFile loaded;
    if (!WatchedFiles::readWatchedFile(results, loaded, true, DBCV_NONE))
        throwNotFound();
    fields = std::move(loaded.fields);
    fields->cached = std::move(cached);
    return *fields->immutable;
}

// Asks the database even when the fields are loaded, since loaded fields outlive the row.
bool WatchedFile::exists() const {
    requireBound();
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement("6W", SQL_EXISTS);
    statement.bindInt64(1, rowId);
    Databases::ResultSet results = statement.executeQuery();
    return !results.nextRow().isEmpty();
}

// The SQL must select one integer column and take the ROWID as its single parameter. There is no
// check for an unbound object here; callers that want that error call requireBound first.
int64_t WatchedFile::readColumn(const std::string& key, const std::string& sql) const {
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement(key, sql);
    statement.bindInt64(1, rowId);
    Databases::ResultSet results = statement.executeQuery();
    Databases::Row row = results.nextRow();
    if (row.isEmpty())
        throwNotFound();
    return row.getInt64(1);
}

// The values fill the parameters in order and the ROWID follows: for setRecoveredStatus the status
// is 1, the time 2 and the ROWID 3. The SQL must list its columns in that order with ROWID last.
// The object's cache is left for the setter to update.
void WatchedFile::updateColumns(const std::string& key, const std::string& sql,
                                const std::vector<int64_t>& values) const {
    requireBound();
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement(key, sql);
    int index = 1;
    for (int64_t value : values)
        statement.bindInt64(index++, value);
    statement.bindInt64(index, rowId);
    statement.executeQuery();
}

// Deletes the run with its versions and appends the paths of their stored files. The files
// themselves are not touched: the caller deletes them, and should do so after the transaction has
// committed, while a rollback could still bring the rows back.
void WatchedFile::remove(std::vector<FilePath>& filesToDelete) const {
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    // Counted once: each removal lowers the count.
    const uint32_t count = getVersionCount();
    for (uint32_t index = 0; index < count; ++index) {
        Version version;
        // A number without a row is passed over, so a gap does not stop the removal.
        if (!getVersion(index, version))
            continue;
        FilePath data = version.remove();
        if (!data.empty())
            filesToDelete.push_back(data);
    }
    // Read before the row is deleted, since without a cache it comes from that row.
    RecoveredStatus status = getRecoveredStatus();
    int changed = 0;
    {
        Databases::DBSession db = session();
        Databases::PreparedStatement statement = db.getOrPrepareStatement("13W", SQL_DELETE);
        statement.bindInt64(1, rowId);
        changed = statement.executeQuery().getChangeCount();
    }
    // The path tables are adjusted only if this call removed the row, so a run that was already
    // gone is not taken out of them twice. getFile still works here: counting the versions loaded
    // the path before the delete.
    if (changed == 1)
        WatchedFilePaths::removePathFromTables(status, getFile());
    else
        LOG_WARNING("Expected to delete 1 row");
    transaction.close();
}

// Dropping the cache makes the status getters read the row again. With dropAll the path and time
// go too and are reloaded by ROWID on next use, which needs the row to exist.
void WatchedFile::clearCachedFields(bool dropAll) {
    if (!fields)
        return;
    if (dropAll)
        fields.reset();
    else
        fields->cached.reset();
}

FilePath WatchedFile::getFile() const {
    return FilePath(immutableFields().file);
}

const std::string& WatchedFile::getFileUTF8() const {
    return immutableFields().file;
}

TimeStamp WatchedFile::getTimeStamp() const {
    return immutableFields().time;
}

std::string WatchedFile::getEncryptedPath() const {
    return immutableFields().encryptedPath;
}

// The run is identified by the local user's ID, the encrypted path and the time, so the plain path
// does not enter it.
WatchedFileRun WatchedFile::getWatchedFileRun() const {
    const ImmutableFields& immutable = immutableFields();
    return WatchedFileRun(getLocalUser().getUniqueID(), FilePathEncrypted(immutable.encryptedPath),
                          immutable.time);
}

WatchedFile::RecoveredStatus WatchedFile::getRecoveredStatus() const {
    if (hasCachedFields())
        return static_cast<RecoveredStatus>(fields->cached->recoveredStatus);
    requireBound();
    return static_cast<RecoveredStatus>(readColumn("7W", SQL_RECOVEREDSTATUS));
}

// The row is written first; if that throws, the cache still agrees with the row.
void WatchedFile::setRecoveredStatus(RecoveredStatus status, TimeStamp time) {
    updateColumns("8W", SQL_SET_RECOVERED, {status, time.getTicks()});
    if (hasCachedFields()) {
        fields->cached->recoveredStatus = status;
        fields->cached->recoveredTime = time.getTicks();
    }
}

BackedUpLevel WatchedFile::getBackupStatus() const {
    if (hasCachedFields())
        return static_cast<BackedUpLevel>(fields->cached->backupStatus);
    // An unbound object asks for row -1, which finds nothing.
    return static_cast<BackedUpLevel>(readColumn("5W", SQL_BACKUPSTATUS));
}

// An unchanged level costs no transaction and no update of the path tables. The comparison uses
// the cached level when there is one, so a stale cache can make a needed write look unnecessary;
// clear it first if another object may have changed the row.
void WatchedFile::setBackupStatus(BackedUpLevel level) {
    if (getBackupStatus() == level)
        return;
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    updateColumns("12W", SQL_SET_BACKUPSTATUS, {level});
    // The directory status reads the new level from the row.
    if (hasCachedFields())
        fields->cached->backupStatus = level;
    // Must follow the update and stay inside the transaction, so that the directories and the
    // run's row are committed together.
    WatchedFilePaths::updatePathInTables(getRecoveredStatus(), getFile());
    transaction.close();
}

bool WatchedFile::getOrigDeleteTime(TimeStamp& time) const {
    int64_t ticks = 0;
    if (hasCachedFields()) {
        ticks = fields->cached->origDeleteTime;
    } else {
        requireBound();
        ticks = readColumn("9W", SQL_ORIGDELETETIME);
    }
    // -1 stands for no deletion time, and the caller's time is then left untouched. Any other
    // value, 0 included, counts as a time.
    if (ticks == -1)
        return false;
    time = TimeStamp(ticks);
    return true;
}

// No time is stored as -1, the value that getOrigDeleteTime reads as none.
void WatchedFile::setOrigDeleteTime(std::optional<TimeStamp> time) {
    int64_t ticks = time ? time->getTicks() : -1;
    updateColumns("10W", SQL_SET_ORIGDELETETIME, {ticks});
    if (hasCachedFields())
        fields->cached->origDeleteTime = ticks;
}

// With clear true the deletion time is removed; otherwise it becomes the present moment.
void WatchedFile::setOrigDeleteTimeNow(bool clear) {
    setOrigDeleteTime(clear ? std::nullopt : std::optional<TimeStamp>(Platform::getCurrentTime()));
}

// Writes the VERSIONS column of the run's row. getVersionCount does not read that column but
// counts the version rows, so this call adds or removes no version.
void WatchedFile::setVersionCount(uint32_t count) {
    updateColumns("11W", SQL_SET_VERSIONS, {count});
}

// Binds path and time as parameters 1 and 2, so SQL used with it must begin with those two; a
// version number, where needed, is parameter 3. The first call on an object may load its fixed
// columns.
void WatchedFile::bindRunKey(Databases::PreparedStatement& statement) const {
    const ImmutableFields& immutable = immutableFields();
    statement.bindString(1, immutable.file);
    statement.bindTimeStamp(2, immutable.time);
}

// COUNT(*) returns a row even when nothing matches, so a run without versions gives 0 and no
// exception.
uint32_t WatchedFile::getVersionCount() const {
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement("4W", SQL_COUNT_VERSIONS);
    bindRunKey(statement);
    Databases::ResultSet results = statement.executeQuery();
    Databases::Row row = results.nextRow();
    if (row.isEmpty())
        throwNotFound();
    return static_cast<uint32_t>(row.getInt64(1));
}

bool WatchedFile::getVersion(uint32_t index, Version& version) const {
    std::string fileData;
    return getVersion(index, version, fileData);
}

// False means that no row has this number. A second row would break the table's unique key and
// raises an exception, by which time both outputs have been filled.
bool WatchedFile::getVersion(uint32_t index, Version& version, std::string& fileData) const {
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement("2W", SQL_VERSION);
    bindRunKey(statement);
    statement.bindInt64(3, index);
    Databases::ResultSet results = statement.executeQuery();
    if (!Version::readRow(results, version, &fileData))
        return false;
    if (!results.nextRow().isEmpty())
        THROW_EXCEPTION(InvalidArgException("Expected only one result"));
    return true;
}

Version WatchedFile::getVersion(uint32_t index) const {
    std::string fileData;
    return getVersion(index, fileData);
}

// For callers that expect the version to exist: the missing number becomes an exception that names
// path, time and number.
Version WatchedFile::getVersion(uint32_t index, std::string& fileData) const {
    Version version;
    if (!getVersion(index, version, fileData))
        THROW_EXCEPTION(VersionNotFoundException(getFileUTF8(), getTimeStamp().getTicks(), index));
    return version;
}

// Fills two parallel lists, fileData[i] belonging to versions[i], in order of number. Gaps in the
// numbering are not checked here; getVersions does that.
void WatchedFile::readVersionRows(std::vector<Version>& versions, std::vector<std::string>& fileData) const {
    versions.clear();
    fileData.clear();
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement("16W", SQL_VERSIONS_OF_RUN);
    bindRunKey(statement);
    Databases::ResultSet results = statement.executeQuery();
    Version version;
    std::string data;
    while (Version::readRow(results, version, &data)) {
        versions.push_back(version);
        fileData.push_back(data);
    }
}

// True with an empty text means that the version exists without a local copy; false means that it
// has no row, and the caller's text is then unchanged.
bool WatchedFile::readVersionFileData(uint32_t index, std::string& fileData) const {
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getOrPrepareStatement("17W", SQL_VERSION_FILEDATA);
    bindRunKey(statement);
    statement.bindInt64(3, index);
    Databases::ResultSet results = statement.executeQuery();
    Databases::Row row = results.nextRow();
    if (row.isEmpty())
        return false;
    fileData = resolveStoredFileText(row.getString(1));
    return true;
}

// With rows numbered 0, 1 and 3, the place 2 holds number 3 and the exception names version 2. A
// run without rows gives an empty list and a false flag. On an exception the flag is not set.
std::vector<Version> WatchedFile::getVersions(bool& anyWithoutFileData) const {
    std::vector<Version> versions;
    std::vector<std::string> fileData;
    readVersionRows(versions, fileData);
    // The rows are in number order: with n rows, numbers 0 to n-1 are all there exactly when the
    // row at place i has number i; else the first place that differs is the first number missing.
    for (uint32_t index = 0; index < versions.size(); ++index)
        if (versions[index].getVersionNumber() != index)
            THROW_EXCEPTION(VersionNotFoundException(getFileUTF8(), getTimeStamp().getTicks(), index));
    anyWithoutFileData =
        std::any_of(fileData.begin(), fileData.end(), [](const std::string& data) { return data.empty(); });
    return versions;
}

std::vector<Version> WatchedFile::getVersions() const {
    bool anyWithoutFileData = false;
    return getVersions(anyWithoutFileData);
}

// Numbers start at 0, so with three rows the last is number 2. If that row is missing although the
// count says otherwise, the numbering has a gap and an exception is raised; false is kept for a
// run with no versions.
bool WatchedFile::getLastVersion(Version& version) const {
    uint32_t count = getVersionCount();
    if (count == 0)
        return false;
    if (!getVersion(count - 1, version))
        THROW_EXCEPTION(VersionNotFoundException(getFileUTF8(), getTimeStamp().getTicks(), count - 1));
    return true;
}

// Treats a run without versions as an error and reports number 0 as the one not found.
Version WatchedFile::getLastVersion() const {
    Version version;
    if (!getLastVersion(version))
        THROW_EXCEPTION(VersionNotFoundException(getFileUTF8(), getTimeStamp().getTicks(), 0));
    return version;
}

// Gives the moment the last version's row was made, read from CREATIONTIME, and not the time
// recorded for the version itself. A run without versions gives 0.
TimeStamp WatchedFile::getLastVersionTime() const {
    Version version;
    if (!getLastVersion(version))
        return TimeStamp(0);
    return version.getCreationTime();
}

Version WatchedFile::addVersion(const FilePath& storedFile, uint64_t originalSize, TimeStamp time,
                                const bytes& check, const bytes& checkDelta, uint64_t storedSize,
                                std::optional<uint16_t> mode, const KeptAttributes& attributes) {
    // Counting and inserting share one transaction, so the number stays free until the row is in.
    // addVersionAt opens its own scope inside this one.
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    Version version = addVersionAt(getVersionCount(), storedFile, originalSize, time, check, checkDelta,
                                   storedSize, mode, attributes);
    transaction.close();
    return version;
}

// The number must be the run's present count of versions: it becomes the new row's number, and
// number + 1 is written as the new count. With versions 0 to 2 present, 3 is passed and 4 is
// stored.
Version WatchedFile::addVersionAt(uint32_t number, const FilePath& storedFile, uint64_t originalSize,
                                  TimeStamp time, const bytes& check, const bytes& checkDelta,
                                  uint64_t storedSize, std::optional<uint16_t> mode,
                                  const KeptAttributes& attributes) {
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    // A stored file must have the size that will be recorded in FILEDATASIZE. An empty path means
    // that there is no local file, and the check is skipped.
    if (!storedFile.empty() && Platform::getFileSize(storedFile) != storedSize)
        THROW_EXCEPTION(InvalidArgException("Delta size didn't match actual file size"));
    Version version;
    version.create(*this, number, storedFile, storedSize, originalSize, time, check, checkDelta, mode,
                   attributes);
    // The insert added exactly one row, in this transaction: counting them again would only
    // confirm it.
    setVersionCount(number + 1);
    transaction.close();
    return version;
}

WatchedVersionID WatchedFile::getWatchedVersionID(uint32_t index) const {
    return makeWatchedVersionID(getVersion(index));
}

// Combines this run's identity with the values the version holds in memory. The version must be
// one of this run's, which is not checked.
WatchedVersionID WatchedFile::makeWatchedVersionID(const Version& version) const {
    return WatchedVersionID(getWatchedFileRun(), version.getVersionNumber(), version.getTimeStamp(),
                            version.getOriginalFileSize(), version.getCheck(), version.getCheckDelta(),
                            version.getFileDataSize(), version.getMode(), version.getAttributes());
}

void WatchedFile::clearRestoredFiles() const {
    // One read of the run's rows, with their local data: a restore clears thousands of files in
    // a batch, and a count and a read for every version made that several statements a file.
    std::vector<Version> versions;
    std::vector<std::string> fileData;
    readVersionRows(versions, fileData);
    // Versions whose text is already empty need no transaction. For the others the text just read
    // is passed on, which saves deleteLocalCache a second read of the row.
    for (size_t i = 0; i < versions.size(); ++i)
        if (!fileData[i].empty())
            versions[i].deleteLocalCache(FilePath(fileData[i]));
}

// Stops at the first version with an empty FILEDATA. A number without a row does not count as one,
// unlike in getVersions, where it raises an exception.
bool WatchedFile::hasVersionWithoutFileData() const {
    uint32_t count = getVersionCount();
    for (uint32_t index = 0; index < count; ++index) {
        Version version;
        if (getVersion(index, version) && version.isLocalCacheDeleted())
            return true;
    }
    return false;
}

// Orders runs by time and then by path. May load the fixed columns of both sides, so comparing an
// object that is unbound and has nothing loaded throws.
bool WatchedFile::operator<(const WatchedFile& other) const {
    const ImmutableFields& mine = immutableFields();
    const ImmutableFields& theirs = other.immutableFields();
    if (mine.time != theirs.time)
        return mine.time < theirs.time;
    // UTF-8 compares byte by byte in the order of its code points, the order of the wide texts.
    return mine.file < theirs.file;
}

// Adds to what the map already holds. Within a path the set puts the earliest run first and drops
// a run with the same time, since the ordering treats the two as equal.
void groupWatchedFilesByPath(const std::vector<WatchedFile>& files,
                             std::map<FilePath, std::set<WatchedFile>>& out) {
    for (const WatchedFile& file : files)
        out[file.getFile()].insert(file);
}

// With two runs of path A and one of path B, A alone is left. Entries that were in the map
// beforehand are counted and filtered as well.
void findPathsWithSeveralRuns(const std::vector<WatchedFile>& files,
                              std::map<FilePath, std::set<WatchedFile>>& out) {
    groupWatchedFilesByPath(files, out);
    // Erasing invalidates the iterator to the removed entry, so the loop goes on from the one that
    // erase returns.
    for (auto it = out.begin(); it != out.end();)
        it = it->second.size() < 2 ? out.erase(it) : std::next(it);
}

} // namespace Velmora
