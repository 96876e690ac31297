/*
 * Keeps a summary table with a level for each path in step with the records in WATCHEDFILES, and
 * passes every difference on to the folder counts. Control runs through updatePath: computeLevel
 * derives what the records say now, getCachedBackedUpLevel reads what the table said last, and the
 * two together decide between update, delete, insert and nothing. The static functions send one
 * event to the variants it concerns. Because the state is derived anew from WATCHEDFILES, the
 * record there has to be changed before these functions are called.
 */
#include "watch/WatchedFilePaths.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "runtime/FileChangedCallback.h"
#include "watch/ChildPathRows.h"
#include "watch/PendingSnapshotTest.h"
#include "watch/VariantInstances.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <atomic>
#include <memory>
#include <utility>

namespace Velmora {

namespace {
VariantInstances<WatchedFilePaths> instances;
} // namespace

// substr(4) cuts the four characters "0WFP" off writeKey, so the seven keys share one instance
// number: with number 3 they run from "0WFP3" to "6WFP3". The number is taken once, and writeKey
// must stay declared before the other keys, since members are initialised in the order of their
// declaration.
WatchedFilePaths::WatchedFilePaths(bool allFilesVariant, DirectoryStatus* status)
    : allFiles(allFilesVariant), tableName(allFilesVariant ? "WATCHEDFILEPATHS_ALL" : "WATCHEDFILEPATHS"),
      directoryStatus(status), writeKey("0WFP" + VariantInstances<WatchedFilePaths>::takeInstanceNumber()),
      readKey("1WFP" + writeKey.substr(4)), deleteKey("2WFP" + writeKey.substr(4)),
      levelKey("3WFP" + writeKey.substr(4)), folderKey("4WFP" + writeKey.substr(4)),
      filesKey("5WFP" + writeKey.substr(4)), levelUpdateKey("6WFP" + writeKey.substr(4)) {}

WatchedFilePaths* WatchedFilePaths::instance(bool allFiles) {
    return instances.get(
        allFiles, [allFiles] { return new WatchedFilePaths(allFiles, DirectoryStatus::instance(allFiles)); });
}

// The WatchedFilePaths objects go first because each holds a plain pointer to its DirectoryStatus.
void WatchedFilePaths::releaseInstances() {
    instances.release();
    DirectoryStatus::releaseInstances();
}

// Hands out a session whose connection has this variant's statements. The last one differs by
// variant: without recovered files it adds a condition on RECOVEREDSTATUS, whose plus sign keeps
// SQLite from using an index on that column, so that FILE drives the lookup.
Databases::DBSession WatchedFilePaths::session() {
    Databases::DBSession db = Databases::getMainDatabase().getSession();
    // writeKey stands for all seven keys, so a new statement has to be prepared inside this block
    // as well.
    if (!db.hasPreparedStatement(writeKey)) {
        db.prepareStatement(writeKey, "INSERT OR REPLACE into " + tableName +
                                          " (PATH, BACKUPSTATUS, PARENTDIR) VALUES(?, ?, ?)");
        db.prepareStatement(readKey, "SELECT BACKUPSTATUS FROM " + tableName + " WHERE PATH=?");
        db.prepareStatement(deleteKey, "DELETE FROM " + tableName + " WHERE PATH=?");
        // A new level for a path that has its row: the row is changed in place, so that neither
        // the key's index nor the folder's is rewritten (PARENTDIR follows from PATH).
        db.prepareStatement(levelUpdateKey, "UPDATE " + tableName + " SET BACKUPSTATUS=? WHERE PATH=?");
        db.prepareStatement(levelKey, "SELECT PATH FROM " + tableName + " WHERE BACKUPSTATUS=? LIMIT ?");
        db.prepareStatement(folderKey, "SELECT PATH, BACKUPSTATUS FROM " + tableName + " WHERE PARENTDIR=?");
        // The watched files of one path, in the order of the path queries of WatchedFiles, with the
        // three columns the level needs.
        db.prepareStatement(filesKey,
                            std::string("SELECT RECOVEREDSTATUS, TIME, BACKUPSTATUS FROM WATCHEDFILES "
                                        "WHERE FILE = ?") +
                                (allFiles ? "" : " AND +RECOVEREDSTATUS != 2"));
    }
    return db;
}

// The level of the path's live watched file, else that of its newest one; a file waiting for its
// snapshot shows as not backed up.
bool WatchedFilePaths::computeLevel(const FilePath& path, BackedUpLevel& level) {
    bool found = false;
    int64_t newest = 0;
    int chosen = BL_NOT;
    {
        Databases::DBSession db = session();
        Databases::PreparedStatement statement = db.getPreparedStatement(filesKey);
        statement.bindString(1, path.toUTF8());
        Databases::ResultSet results = statement.executeQuery();
        for (Databases::Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow()) {
            // A live record overrides whatever was chosen before it, so the remaining rows need
            // not be read.
            if (row.getInt(1) == WatchedFile::RS_LIVE) {
                found = true;
                chosen = row.getInt(3);
                break;
            }
            const int64_t time = row.getInt64(2);
            // The first row counts whatever its time, even 0 or below. Of equal times the earlier
            // row stays: times 5, 9, 9 choose the second row.
            if (!found || time > newest) {
                newest = time;
                chosen = row.getInt(3);
            }
            found = true;
        }
    }
    if (!found)
        return false;
    // Asked only after a record was found, so a waiting path without any record still returns
    // false and gets no row.
    if (isPendingSnapshot(path)) {
        level = BL_NOT;
        return true;
    }
    level = static_cast<BackedUpLevel>(chosen);
    return true;
}

bool WatchedFilePaths::getCachedBackedUpLevel(const FilePath& path, BackedUpLevel& level) {
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getPreparedStatement(readKey);
    statement.bindString(1, path.toUTF8());
    Databases::ResultSet results = statement.executeQuery();
    Databases::Row row = results.nextRow();
    if (row.isEmpty())
        return false;
    level = static_cast<BackedUpLevel>(row.getInt(1));
    return true;
}

// PARENTDIR must be the same folder that updatePath hands to the directory status, or the folder's
// listing and its counts would disagree.
void WatchedFilePaths::writeRow(Databases::DBSession& db, const FilePath& path, BackedUpLevel level) {
    Databases::PreparedStatement statement = db.getPreparedStatement(writeKey);
    statement.bindString(1, path.toUTF8());
    statement.bindInt(2, level);
    statement.bindString(3, path.getParentFolder().toUTF8());
    statement.executeQuery();
}

// Both reads lie inside the transaction, so the old level is still the stored one when the counts
// are changed. With neither a row nor a record nothing happens, whatever the flags say.
void WatchedFilePaths::updatePath(const FilePath& path, bool added, bool removed, bool levelChanged) {
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    BackedUpLevel newLevel = BL_NOT;
    BackedUpLevel oldLevel = BL_NOT;
    bool hasFile = computeLevel(path, newLevel);
    bool hasRow = getCachedBackedUpLevel(path, oldLevel);
    FilePath folder = path.getParentFolder();
    // The flags do not matter here: adding a second record for a path, or removing one of two,
    // comes down to comparing levels.
    if (hasRow && hasFile) {
        if (oldLevel != newLevel) {
            {
                Databases::DBSession db = session();
                Databases::PreparedStatement statement = db.getPreparedStatement(levelUpdateKey);
                statement.bindInt(1, newLevel);
                statement.bindString(2, path.toUTF8());
                statement.executeQuery();
            }
            directoryStatus->changeLevel(folder, oldLevel, newLevel);
            notifyFileChanged(path);
        }
    } else if (hasRow) {
        // Only a pure removal may take a row away; the check stands before the first write.
        if (!removed || added || levelChanged)
            THROW_EXCEPTION(Exception("Assertion failed."));
        {
            Databases::DBSession db = session();
            Databases::PreparedStatement statement = db.getPreparedStatement(deleteKey);
            statement.bindString(1, path.toUTF8());
            statement.executeQuery();
        }
        // The counts hold the file under the level its row had, so oldLevel is taken off; newLevel
        // was never set by computeLevel in this case.
        directoryStatus->removeFile(folder, oldLevel);
        notifyFileChanged(path);
    } else if (hasFile) {
        if (!added || removed || levelChanged)
            THROW_EXCEPTION(Exception("Assertion failed."));
        {
            Databases::DBSession db = session();
            writeRow(db, path, newLevel);
        }
        directoryStatus->addFile(folder, newLevel);
        notifyFileChanged(path);
    }
    transaction.close();
}

// Call it after the record was inserted. A recovered record skips the first variant, whose query
// would not see it.
void WatchedFilePaths::addPathToTables(int recoveredStatus, const FilePath& path) {
    if (recoveredStatus != WatchedFile::RS_RECOVERED)
        instance(false)->updatePath(path, true, false, false);
    instance(true)->updatePath(path, true, false, false);
}

// Call it after the record was deleted: while computeLevel still finds one, the row stays. If
// another record of the path remains, the row takes over that record's level.
void WatchedFilePaths::removePathFromTables(int recoveredStatus, const FilePath& path) {
    if (recoveredStatus != WatchedFile::RS_RECOVERED)
        instance(false)->updatePath(path, false, true, false);
    instance(true)->updatePath(path, false, true, false);
}

// Needs the row and the record both present or both absent; with just one of them updatePath
// throws.
void WatchedFilePaths::updatePathInTables(int recoveredStatus, const FilePath& path) {
    if (recoveredStatus != WatchedFile::RS_RECOVERED)
        instance(false)->updatePath(path, false, false, true);
    instance(true)->updatePath(path, false, false, true);
}

// Appends to the vector without emptying it; a limit of 0 yields nothing.
void WatchedFilePaths::getWatchedFilePaths(int level, std::vector<FilePath>& out, int limit) {
    Databases::DBSession db = session();
    Databases::PreparedStatement statement = db.getPreparedStatement(levelKey);
    statement.bindInt(1, level);
    statement.bindInt(2, limit < 0 ? -1 : limit); // SQLite: a negative LIMIT is none
    Databases::ResultSet results = statement.executeQuery();
    for (Databases::Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow())
        out.push_back(FilePath(row.getString(1)));
}

// Adds to the map and overwrites the level of a path that is already in it.
void WatchedFilePaths::getWatchedFilePathsInDirShallow(const FilePath& folder,
                                                       std::map<FilePath, BackedUpLevel>& out) {
    Databases::DBSession db = session();
    forEachChildPathRow(db, folderKey, folder, [&out](const Databases::Row& row, FilePath path) {
        out[std::move(path)] = static_cast<BackedUpLevel>(row.getInt(2));
    });
}

// Rows and folder counts are emptied in one transaction, since later updates adjust the counts by
// the levels found in the rows. No path is reported as changed.
void WatchedFilePaths::clearTable() {
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    directoryStatus->clearTable();
    session().executeQuery("DELETE FROM " + tableName);
    transaction.close();
}

} // namespace Velmora
