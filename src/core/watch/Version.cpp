/*
 * Keeps single file versions as rows of the VERSIONS table. The columns that stay fixed are
 * gathered into a record that is filled aside, by an insert or by the row reader, and swapped in
 * whole at the end, so copies that share an older record never see it change. The columns that do
 * change are looked up by key when asked for. Statements are kept on the session under short
 * names, so one name must stand for the same SQL text wherever it is used. Dropping local data
 * empties the column inside a transaction and leaves the file's deletion to a hook that runs after
 * the commit.
 */
#include "watch/Version.h"

#include "database/Database.h"
#include "database/FileDeletionDBPostCommitHook.h"
#include "database/MainDatabase.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "streams/crypto/Base64.h"
#include "watch/LocalBackupExclusion.h"
#include "watch/LocalVersionFile.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedVersionID.h"

#include <utility>

namespace Velmora {

namespace {

// By the table's unique key: the run's time alone is shared by every file that the same
// millisecond of a scan found.
#define VELMORA_VERSION_WHERE " WHERE WF_FILE = ? AND WF_TIME = ? AND VERSION = ?"
constexpr const char* SQL_FILEDATA = "SELECT FILEDATA FROM VERSIONS" VELMORA_VERSION_WHERE;
constexpr const char* SQL_CREATIONTIME = "SELECT CREATIONTIME FROM VERSIONS" VELMORA_VERSION_WHERE;
constexpr const char* SQL_ISCOMPRESSED = "SELECT ISCOMPRESSED FROM VERSIONS" VELMORA_VERSION_WHERE;
constexpr const char* SQL_SET_COMPRESSED = "UPDATE VERSIONS SET ISCOMPRESSED=?" VELMORA_VERSION_WHERE;
constexpr const char* SQL_SET_FILEDATA = "UPDATE VERSIONS SET FILEDATA = ?" VELMORA_VERSION_WHERE;
constexpr const char* SQL_DELETE = "DELETE FROM VERSIONS" VELMORA_VERSION_WHERE;
#undef VELMORA_VERSION_WHERE
// Positional: WF_FILE, WF_TIME, VERSION, TIME, ORIGINALSIZE, _CHECK, CHECKDELTA, FILEDATA,
// FILEDATASIZE, ISCOMPRESSED (new rows 0), CREATIONTIME, MODE, ATTRIBUTES.
constexpr const char* SQL_INSERT = "INSERT INTO VERSIONS VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)";

// The binding takes signed 64-bit values, so a size goes in by its bits and readRow casts it back:
// 2^64 - 1 is stored as -1 and reads back unchanged.
int64_t asInt64(uint64_t value) {
    return static_cast<int64_t>(value);
}

// A MODE column without a mode.
constexpr int64_t NO_MODE = -1;

// A stored mode with bits a version never keeps (a damaged or altered row) counts as none.
std::optional<uint16_t> modeFromColumn(int64_t value) {
    // With 0777 as the kept bits, 420 (0644) passes, 2468 (04644) has a bit outside them and gives
    // none, and the -1 of a row without a mode stops at the first test.
    if (value < 0 || (value & ~static_cast<int64_t>(KEPT_MODE_BITS)) != 0)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

} // namespace

// An empty record instead of a null pointer, because the getters dereference it without a test.
Version::Version() : fields(std::make_shared<Fields>()) {}

FilePath Version::getFile() const {
    return FilePath(fields->file);
}

Databases::DBSession Version::getSession() {
    Databases::DBSession session = Databases::getMainDatabase().getSession();
    // The FILEDATA lookup is prepared with the session; the other keyed statements are prepared
    // when they are first needed.
    if (!session.hasPreparedStatement("1V"))
        session.prepareStatement("1V", SQL_FILEDATA);
    return session;
}

// An UPDATE passes 2 as firstIndex, since its SET value takes parameter 1: setCompressed binds the
// flag at 1, and path, run time and number land at 2, 3 and 4. The caller binds that first value
// itself before executing.
Databases::PreparedStatement Version::keyedStatement(Databases::DBSession& session, const std::string& key,
                                                     const std::string& sql, int firstIndex) const {
    Databases::PreparedStatement statement = session.getOrPrepareStatement(key, sql);
    statement.bindString(firstIndex, fields->file);
    statement.bindInt64(firstIndex + 1, fields->runTime);
    statement.bindInt64(firstIndex + 2, fields->version);
    return statement;
}

void Version::throwNotFound() const {
    THROW_EXCEPTION(VersionNotFoundException(fields->file, fields->runTime, fields->version));
}

// The number must be unused for this path and run time, as the three form the table's unique key.
// The new record replaces the old one after the insert has succeeded, so an exception leaves this
// version as it was.
void Version::create(const WatchedFile& file, uint32_t number, const FilePath& dataFile, uint64_t storedSize,
                     uint64_t originalSize, TimeStamp time, const bytes& check, const bytes& checkDelta,
                     std::optional<uint16_t> mode, const KeptAttributes& attributes) {
    auto record = std::make_shared<Fields>();
    record->version = number;
    record->file = file.getFileUTF8();
    record->runTime = file.getTimeStamp().getTicks();
    record->time = time;
    record->originalSize = originalSize;
    record->check = check;
    record->fileDataSize = storedSize;
    record->checkDelta = checkDelta;
    // Bits outside the kept set are dropped before the insert; with one of them left in,
    // modeFromColumn would read the whole mode back as none.
    if (mode)
        record->mode = static_cast<uint16_t>(*mode & KEPT_MODE_BITS);
    // readRow ignores attributes without a mode, so leaving them out here keeps the record equal
    // to what the row will give back.
    if (mode)
        record->attributes = attributes;

    Databases::DBSession session = getSession();
    {
        Databases::PreparedStatement insert = session.getOrPrepareStatement("7V", SQL_INSERT);
        insert.bindString(1, record->file);
        insert.bindInt64(2, record->runTime);
        insert.bindInt64(3, record->version);
        insert.bindTimeStamp(4, time);
        insert.bindInt64(5, asInt64(originalSize));
        insert.bindString(6, Cryptography::base64Encode(check));
        insert.bindString(7, Cryptography::base64Encode(checkDelta));
        insert.bindString(8, dataFile.toUTF8());
        insert.bindInt64(9, asInt64(storedSize));
        // ISCOMPRESSED is a literal 0 in the SQL and takes no parameter, so from here on the
        // parameter number is one below the column's: parameter 10 fills the eleventh column,
        // CREATIONTIME.
        insert.bindTimeStamp(10, Platform::getCurrentTime());
        insert.bindInt64(11, record->mode ? static_cast<int64_t>(*record->mode) : NO_MODE);
        insert.bindString(12, record->attributes.toColumn());
        Databases::ResultSet results = insert.executeQuery();
        if (results.getChangeCount() != 1)
            THROW_EXCEPTION(Exception("Couldn't insert row"));
    }
    fields = std::move(record);
}

WatchedFile Version::getWatchedFile() const {
    return WatchedFile(getFile(), TimeStamp(fields->runTime));
}

std::string Version::getStringColumn(const std::string& key, const std::string& sql) const {
    Databases::DBSession session = getSession();
    Databases::PreparedStatement statement = keyedStatement(session, key, sql);
    Databases::ResultSet results = statement.executeQuery();
    Databases::Row row = results.nextRow();
    if (row.isEmpty())
        throwNotFound();
    return row.getString(1);
}

FilePath Version::getFileData() const {
    return resolveStoredFile(getStringColumn("1V", SQL_FILEDATA));
}

// Queries the row at each call; a row that is gone raises VersionNotFoundException and does not
// count as deleted data.
bool Version::isLocalCacheDeleted() const {
    return getFileData().empty();
}

void Version::setRestoredFile(const FilePath& path) const {
    Platform::getFileSize(path); // a missing or unreadable file ends this before anything changes
    Databases::DBSession session = getSession();
    Databases::PreparedStatement statement = keyedStatement(session, "5V", SQL_SET_FILEDATA, 2);
    statement.bindString(1, path.toUTF8());
    Databases::ResultSet results = statement.executeQuery();
    if (results.getChangeCount() != 1)
        LOG_WARNING("Expected to update a row when calling setRestoredFile to " + path.toUTF8());
}

void Version::deleteLocalCache() const {
    deleteLocalCache(getFileData());
}

// The path passed in must still be the row's FILEDATA: the update empties the column without
// comparing, and it is this path that the hook deletes.
void Version::deleteLocalCache(const FilePath& old) const {
    if (old.empty())
        return;
    Databases::Database& database = Databases::getMainDatabase();
    Databases::TransactionScope transaction = database.beginTransaction(true);
    {
        Databases::DBSession session = getSession();
        Databases::PreparedStatement statement = keyedStatement(session, "5V", SQL_SET_FILEDATA, 2);
        statement.bindString(1, "");
        statement.executeQuery();
    }
    // Registered while the transaction is open, so the file goes after the row has stopped naming
    // it. Deleting it here directly would leave a row that points at a missing file if the commit
    // failed.
    database.addPostCommitHook(new FileDeletionDBPostCommitHook(old));
    removeLocalBackupIfExcluded(*this);
    transaction.close();
}

void Version::forgetLocalCache() const {
    Databases::DBSession session = getSession();
    // The name "5V" is shared with setRestoredFile and deleteLocalCache, so all three must keep
    // passing the same SQL.
    Databases::PreparedStatement statement = keyedStatement(session, "5V", SQL_SET_FILEDATA, 2);
    statement.bindString(1, "");
    statement.executeQuery();
}

TimeStamp Version::getCreationTime() const {
    // The tick count is fetched as text by the shared column helper and parsed back into a number.
    return TimeStamp(stoi64(getStringColumn("2V", SQL_CREATIONTIME)));
}

bool Version::isCompressed() const {
    return stoi64(getStringColumn("3V", SQL_ISCOMPRESSED)) != 0;
}

void Version::setCompressed(bool compressed) const {
    Databases::DBSession session = getSession();
    Databases::PreparedStatement statement = keyedStatement(session, "4V", SQL_SET_COMPRESSED, 2);
    statement.bindInt(1, compressed ? 1 : 0);
    statement.executeQuery();
}

// Has no key in its WHERE, so one statement resets the flag on the rows of all files and runs.
void Version::clearAllCompressed() {
    getSession().executeQuery("UPDATE VERSIONS SET ISCOMPRESSED=0");
}

void Version::getAllCompressed(std::vector<Version>& out) {
    Databases::DBSession session = getSession();
    Databases::ResultSet results = session.executeQuery("SELECT * FROM VERSIONS WHERE ISCOMPRESSED=1");
    readAll(results, out);
}

FilePath Version::remove() const {
    // Read before the delete, since the path is lost with the row. A row that is already gone
    // raises VersionNotFoundException here, before anything is deleted.
    FilePath data = getFileData();
    Databases::DBSession session = getSession();
    Databases::PreparedStatement statement = keyedStatement(session, "6V", SQL_DELETE);
    Databases::ResultSet results = statement.executeQuery();
    if (results.getChangeCount() != 1)
        LOG_WARNING("Expected to delete 1 row exactly when trying to delete version");
    return data;
}

bool Version::readRow(Databases::ResultSet& results, Version& version, bool moreRowsAllowed) {
    // The typed null selects the overload that takes a pointer, and tells it to leave FILEDATA
    // unread.
    if (!readRow(results, version, static_cast<std::string*>(nullptr)))
        return false;
    // The test consumes the following row, and the version has already been filled when the
    // exception is raised.
    if (!moreRowsAllowed && !results.nextRow().isEmpty())
        THROW_EXCEPTION(InvalidArgException("Expected only one result"));
    return true;
}

bool Version::readRow(Databases::ResultSet& results, Version& version, std::string* fileData) {
    {
        Databases::Row row = results.nextRow();
        if (row.isEmpty())
            return false;
        // A fresh record for each row: readAll reuses one Version, and the copies it has already
        // appended still share the record of their own row.
        auto record = std::make_shared<Fields>();
        record->file = row.getString("WF_FILE");
        record->runTime = row.getInt64("WF_TIME");
        record->version = static_cast<uint32_t>(row.getInt64("VERSION"));
        record->time = TimeStamp(row.getInt64("TIME"));
        record->originalSize = static_cast<uint64_t>(row.getInt64("ORIGINALSIZE"));
        record->check = Cryptography::base64Decode(row.getString("_CHECK"));
        record->fileDataSize = static_cast<uint64_t>(row.getInt64("FILEDATASIZE"));
        record->checkDelta = Cryptography::base64Decode(row.getString("CHECKDELTA"));
        record->mode = modeFromColumn(row.getInt64("MODE"));
        // Like a mode with other bits, attributes that do not read back count as none.
        if (record->mode) {
            try {
                record->attributes = KeptAttributes::fromColumn(row.getString("ATTRIBUTES"));
            } catch (ExceptionWithLine&) {
                record->attributes = KeptAttributes();
            }
        }
        if (fileData)
            *fileData = resolveStoredFileText(row.getString("FILEDATA"));
        // Swapped in last, so a column that fails to decode leaves the version with its former
        // record.
        version.fields = std::move(record);
    }
    return true;
}

void Version::readAll(Databases::ResultSet& results, std::vector<Version>& out) {
    Version version;
    while (readRow(results, version, true))
        out.push_back(version);
}

// The number outweighs the time: number 1 of a later run sorts before number 2 of an earlier one,
// so versions of several runs do not come out in order of time.
bool Version::operator<(const Version& other) const {
    if (fields->version != other.fields->version)
        return fields->version < other.fields->version;
    if (fields->runTime != other.fields->runTime)
        return fields->runTime < other.fields->runTime;
    // UTF-8 byte order is code-point order, the order of the paths' wide texts.
    return fields->file < other.fields->file;
}

std::string Version::toString() const {
    return "[file=" + fields->file + " fileTimeStamp=" + i64tos(fields->runTime) +
           " version=" + uitos(fields->version) + " time=" + i64tos(fields->time.getTicks()) +
           " origSize=" + ui64tos(fields->originalSize) + "]";
}

} // namespace Velmora
