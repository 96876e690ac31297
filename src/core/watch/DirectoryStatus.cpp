/*
 * Keeps counts, per folder, of the files at or below it by backup level, so a folder's state is
 * known without visiting its files. A change to a file climbs from its folder towards the root,
 * loading, adjusting and storing the counts on the way. Without a batch on the thread, the steps
 * go straight to the table; inside a BatchScope, they share rows in memory, which are written when
 * the batch is flushed. Folder queries flush first, as they read only the table. The root's counts
 * are mirrored in members, which getCounts reads without a query.
 */
#include "watch/DirectoryStatus.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "watch/ChildPathRows.h"
#include "watch/VariantInstances.h"

#include <functional>
#include <memory>

namespace Velmora {

namespace {

VariantInstances<DirectoryStatus> instances;

// Runs the step on the folder and then on each folder above it, the root last, on one session in
// one transaction; a step that returns false ends the climb there.
void climbToRoot(const FilePath& folder, const std::function<Databases::DBSession()>& openSession,
                 const std::function<bool(Databases::DBSession&, const FilePath&)>& step) {
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    {
        Databases::DBSession db = openSession();
        // The step runs before the test for the root, so the root's own row is updated too; its
        // path is empty, which ends the loop.
        for (FilePath current = folder;; current = current.getParentFolder())
            if (!step(db, current) || current.empty())
                break;
    }
    transaction.close();
}

} // namespace

// One batch serves both tables, so the rows are kept per variant; the same folder may have
// different counts in each.
struct DirectoryStatus::BatchRows {
    std::map<DirectoryStatus*, PendingRows> byVariant;
};

thread_local DirectoryStatus::BatchRows* DirectoryStatus::activeBatch = nullptr;

// Only the outermost scope on a thread owns the batch. A nested one leaves owned null, so its
// flush and destructor do nothing and the rows wait for the outer scope.
DirectoryStatus::BatchScope::BatchScope() {
    if (!activeBatch) {
        owned = std::make_unique<BatchRows>();
        activeBatch = owned.get();
    }
}

DirectoryStatus::BatchScope::~BatchScope() {
    if (!owned)
        return;
    // Also on the way out of an exception: the transaction around commits what the files wrote.
    try {
        // An exception that left a destructor would end the program, so failures are only logged
        // here; flushBatch has already marked the transaction for rollback by then.
        flush();
    } catch (ExceptionWithLine& e) {
        LOG_ERROR_EX("Failed to write the folder counts: " + e.getMessage(), e);
    } catch (std::exception& e) {
        LOG_ERROR(std::string("Failed to write the folder counts: ") + e.what());
    }
    activeBatch = nullptr;
}

void DirectoryStatus::BatchScope::flush() {
    if (owned)
        flushBatch();
}

// Writes the rows the thread's batch holds (the batch stays open, empty).
void DirectoryStatus::flushBatch() {
    if (!activeBatch)
        return;
    // The rows leave the batch before they are written, so a failure can't leave stale ones behind
    // to be read or written again.
    std::map<DirectoryStatus*, PendingRows> pending = std::move(activeBatch->byVariant);
    activeBatch->byVariant.clear();
    try {
        for (auto& [variant, rows] : pending)
            variant->writePendingRows(rows);
    } catch (...) {
        // The scope's destructor swallows the exception, so without this mark the surrounding
        // transaction could commit the files without their folder counts.
        Databases::getMainDatabase().setRollbackOnly();
        throw;
    }
}

DirectoryStatus::PendingRows* DirectoryStatus::batchRows() {
    return activeBatch ? &activeBatch->byVariant[this] : nullptr;
}

void DirectoryStatus::writePendingRows(PendingRows& rows) {
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    {
        Databases::DBSession db = session();
        for (const auto& [folder, row] : rows) {
            if (!row.changed)
                continue;
            if (row.present)
                writeCounts(db, folder, row.counts);
            else
                deleteRow(db, folder);
        }
    }
    transaction.close();
}

// In a batch, a folder's row is read at most once between flushes, and a missing row is remembered
// too. Adding 1,000 files to one folder thus reads its row and those of its parents once, and
// writes them once.
bool DirectoryStatus::loadCounts(Databases::DBSession& db, const FilePath& folder, Counts& counts) {
    PendingRows* rows = batchRows();
    if (!rows)
        return readCounts(db, folder, counts);
    auto found = rows->find(folder);
    if (found == rows->end()) {
        PendingRow row;
        row.present = readCounts(db, folder, row.counts);
        found = rows->emplace(folder, row).first;
    }
    counts = found->second.counts;
    return found->second.present;
}

void DirectoryStatus::storeCounts(Databases::DBSession& db, const FilePath& folder, const Counts& counts) {
    PendingRows* rows = batchRows();
    if (!rows) {
        writeCounts(db, folder, counts);
        return;
    }
    (*rows)[folder] = PendingRow{counts, true, true};
    // The mirrored totals change at once, so getCounts is ahead of the table until the flush.
    if (folder.empty())
        setRootCounts(counts);
}

// In a batch, marks the row as absent instead of erasing it from the map; otherwise the next
// loadCounts would read the old row back from the table.
void DirectoryStatus::dropRow(Databases::DBSession& db, const FilePath& folder) {
    PendingRows* rows = batchRows();
    if (!rows) {
        deleteRow(db, folder);
        return;
    }
    (*rows)[folder] = PendingRow{Counts{}, false, true};
    if (folder.empty())
        setRootCounts(Counts{});
}

void DirectoryStatus::setRootCounts(const Counts& counts) {
    rootFully.store(counts.fully);
    rootMinimally.store(counts.minimally);
    rootNot.store(counts.notBackedUp);
}

// The four keys share one instance number and differ in the first digit: number 7 gives 0DS7,
// 1DS7, 2DS7 and 3DS7. The others cut the number out of readKey, so readKey must be declared
// before them.
DirectoryStatus::DirectoryStatus(bool allFiles)
    : tableName(allFiles ? "DIRECTORIES_ALL" : "DIRECTORIES"),
      readKey("0DS" + VariantInstances<DirectoryStatus>::takeInstanceNumber()),
      writeKey("1DS" + readKey.substr(3)), deleteKey("2DS" + readKey.substr(3)),
      childKey("3DS" + readKey.substr(3)) {
    reloadRootCounts();
}

DirectoryStatus* DirectoryStatus::instance(bool allFiles) {
    return instances.get(allFiles, [allFiles] { return new DirectoryStatus(allFiles); });
}

void DirectoryStatus::releaseInstances() {
    instances.release();
}

Databases::DBSession DirectoryStatus::session() {
    Databases::DBSession db = Databases::getMainDatabase().getSession();
    // The four statements are prepared together, so finding the first one stands for all; a
    // statement added later belongs in this block.
    if (!db.hasPreparedStatement(readKey)) {
        db.prepareStatement(readKey, "SELECT FULLY, MINIMALLY, _NOT FROM " + tableName + " WHERE PATH = ?");
        db.prepareStatement(writeKey,
                            "INSERT OR REPLACE INTO " + tableName +
                                " (PATH, PARENTDIR, FULLY, MINIMALLY, _NOT) VALUES (?, ?, ?, ?, ?)");
        db.prepareStatement(deleteKey, "DELETE FROM " + tableName + " WHERE PATH = ?");
        db.prepareStatement(childKey,
                            "SELECT PATH, FULLY, MINIMALLY, _NOT FROM " + tableName + " WHERE PARENTDIR = ?");
    }
    return db;
}

bool DirectoryStatus::readCounts(Databases::DBSession& db, const FilePath& folder, Counts& counts) {
    Databases::PreparedStatement statement = db.getPreparedStatement(readKey);
    statement.bindString(1, folder.toUTF8());
    Databases::ResultSet results = statement.executeQuery();
    Databases::Row row = results.nextRow();
    if (row.isEmpty())
        return false;
    counts.fully = static_cast<uint32_t>(row.getInt64(1));
    counts.minimally = static_cast<uint32_t>(row.getInt64(2));
    counts.notBackedUp = static_cast<uint32_t>(row.getInt64(3));
    return true;
}

void DirectoryStatus::writeCounts(Databases::DBSession& db, const FilePath& folder, const Counts& counts) {
    {
        Databases::PreparedStatement statement = db.getPreparedStatement(writeKey);
        statement.bindString(1, folder.toUTF8());
        statement.bindString(2, folder.getParentFolder().toUTF8());
        statement.bindInt64(3, counts.fully);
        statement.bindInt64(4, counts.minimally);
        statement.bindInt64(5, counts.notBackedUp);
        statement.executeQuery();
    }
    if (folder.empty())
        setRootCounts(counts);
}

void DirectoryStatus::deleteRow(Databases::DBSession& db, const FilePath& folder) {
    Databases::PreparedStatement statement = db.getPreparedStatement(deleteKey);
    statement.bindString(1, folder.toUTF8());
    statement.executeQuery();
    if (folder.empty())
        setRootCounts(Counts{});
}

void DirectoryStatus::reloadRootCounts() {
    Databases::DBSession db = session();
    Counts counts;
    readCounts(db, FilePath(), counts);
    rootFully.store(counts.fully);
    rootMinimally.store(counts.minimally);
    rootNot.store(counts.notBackedUp);
}

// Both full levels share one count, so a change between them takes one off and puts it back. A
// count already at 0 stays there with a warning, as the unsigned value would wrap to
// 4,294,967,295.
void DirectoryStatus::adjustCount(int level, Counts& counts, bool increment) {
    uint32_t* count = nullptr;
    const char* warning = nullptr;
    switch (level) {
    case BL_NOT:
        count = &counts.notBackedUp;
        warning = "Can't decrement _not";
        break;
    case BL_MINIMALLY:
        count = &counts.minimally;
        warning = "Can't decrement minimally";
        break;
    case BL_FULLY:
    case BL_FULLY_PLUS:
        count = &counts.fully;
        warning = "Can't decrement fully";
        break;
    default:
        return; // another value changes no count
    }
    if (increment)
        ++*count;
    else if (*count == 0)
        LOG_WARNING(warning);
    else
        --*count;
}

DirectoryStatus::Status DirectoryStatus::makeStatus(const FilePath& path, const Counts& counts) {
    Status status;
    status.path = path;
    // The worst level present wins: 1 file not backed up among 500 fully backed up gives BL_NOT.
    // With all counts at 0 the result is BL_FULLY.
    status.level = counts.notBackedUp > 0 ? BL_NOT : counts.minimally > 0 ? BL_MINIMALLY : BL_FULLY;
    status.notCount = counts.notBackedUp;
    status.minimallyCount = counts.minimally;
    status.fullyCount = counts.fully;
    return status;
}

void DirectoryStatus::addFile(const FilePath& folder, int level) {
    climbToRoot(
        folder, [this] { return session(); },
        [&](Databases::DBSession& db, const FilePath& current) {
            // The result of loadCounts isn't needed: for a folder without a row, the counts start
            // from their defaults and storeCounts creates the row.
            Counts counts;
            loadCounts(db, current, counts);
            adjustCount(level, counts, true);
            storeCounts(db, current, counts);
            return true;
        });
}

void DirectoryStatus::removeFile(const FilePath& folder, int level) {
    climbToRoot(
        folder, [this] { return session(); },
        [&](Databases::DBSession& db, const FilePath& current) {
            Counts counts;
            // A missing row ends the climb, so the folders above keep their counts.
            if (!loadCounts(db, current, counts)) {
                LOG_WARNING("Expected to find item");
                return false;
            }
            adjustCount(level, counts, false);
            // A folder with nothing left to count loses its row, so it no longer shows up in its
            // parent's listing.
            if (counts.empty())
                dropRow(db, current);
            else
                storeCounts(db, current, counts);
            return true;
        });
}

void DirectoryStatus::changeLevel(const FilePath& folder, int oldLevel, int newLevel) {
    climbToRoot(
        folder, [this] { return session(); },
        [&](Databases::DBSession& db, const FilePath& current) {
            Counts counts;
            // Unlike in removeFile, a missing row is an error here, and the exception leaves
            // climbToRoot before its close.
            if (!loadCounts(db, current, counts))
                THROW_EXCEPTION(Exception("Expected to find item"));
            adjustCount(oldLevel, counts, false);
            adjustCount(newLevel, counts, true);
            storeCounts(db, current, counts);
            return true;
        });
}

bool DirectoryStatus::getDirectory(const FilePath& folder, Status& status) {
    // Writes this thread's pending rows first, because readCounts looks only in the table.
    flushBatch();
    Databases::DBSession db = session();
    Counts counts;
    if (!readCounts(db, folder, counts))
        return false;
    status = makeStatus(folder, counts);
    return true;
}

void DirectoryStatus::getChildDirectoriesShallow(const FilePath& folder, std::vector<Status>& out) {
    flushBatch();
    Databases::DBSession db = session();
    forEachChildPathRow(db, childKey, folder, [&](const Databases::Row& row, FilePath path) {
        Counts counts;
        // PATH is column 1 in this query, so the counts sit one column later than in readCounts.
        counts.fully = static_cast<uint32_t>(row.getInt64(2));
        counts.minimally = static_cast<uint32_t>(row.getInt64(3));
        counts.notBackedUp = static_cast<uint32_t>(row.getInt64(4));
        out.push_back(makeStatus(path, counts));
    });
}

void DirectoryStatus::getCounts(uint32_t* notCount, uint32_t* minimallyCount, uint32_t* fullyCount) const {
    if (notCount)
        *notCount = rootNot.load();
    if (minimallyCount)
        *minimallyCount = rootMinimally.load();
    if (fullyCount)
        *fullyCount = rootFully.load();
}

void DirectoryStatus::clearTable() {
    // Without this, rows pending in the batch would be written after the delete and bring old
    // counts back.
    flushBatch();
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(true);
    session().executeQuery("DELETE FROM " + tableName);
    rootFully.store(0);
    rootMinimally.store(0);
    rootNot.store(0);
    transaction.close();
}

} // namespace Velmora
