// The main database's journal: the write-ahead log in shared-cache mode, its checkpoints while
// other transactions stay open, its end at close, and the files beside a database that is gone.
#include "DatabaseTestSupport.h"
#include "database/DatabaseSettings.h"
#include "support/Eventually.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Testing {
namespace {

namespace fs = std::filesystem;
using Databases::DBSession;

// The file format's read and write versions (header bytes 18 and 19): 2 for a file in
// write-ahead-log mode, 1 for the rollback journal.
int formatVersionOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char bytes[20] = {};
    in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    return bytes[18] == bytes[19] ? bytes[18] : -1;
}

// The frames in the file's log, as a checkpoint of the connection reports them (-1 without one).
int logFramesSeenBy(RawConnection& connection) {
    sqlite3_stmt* stmt = nullptr;
    int frames = -1;
    if (sqlite3_prepare_v2(connection.handle(), "PRAGMA wal_checkpoint(PASSIVE)", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        frames = sqlite3_column_int(stmt, 1);
    sqlite3_finalize(stmt);
    return frames;
}

// Rows of insertLargeRows that fill the log past its checkpoint: each takes more than a page.
constexpr int LARGE_ROWS = Databases::SQLiteDatabase::CHECKPOINT_PAGES;

fs::path companion(const fs::path& file, const char* suffix) {
    return fs::path(file.string() + suffix);
}

class WriteAheadLogTest : public DatabaseTest {
protected:
    void TearDown() override {
        local.reset();
        DB_SHARED_CACHE_MODE = true;
        DatabaseTest::TearDown();
    }

    // The test file opened as the program opens its own database.
    Databases::Database& localDb() {
        if (!local) {
            backEnd = Databases::makeLocalDatabaseBackEnd(FilePath(file.string()));
            local = std::make_unique<Databases::Database>(backEnd, Databases::MAIN_DATABASE_POOL_LIMITS);
        }
        return *local;
    }
    int64_t count(DBSession& session) {
        return session.executeQuery("SELECT COUNT(*) FROM T").nextRow().getInt64(1);
    }
    // About a page and a half of text for each of the rows, in one statement.
    static void insertLargeRows(DBSession& session, int first, int rows) {
        session
            .executeQuery("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
                          " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(first + rows - 1) +
                          ") INSERT INTO T (ID, NAME) SELECT i, hex(randomblob(3000)) FROM n")
            .close();
    }

    Databases::SQLiteDatabase* backEnd = nullptr;
    std::unique_ptr<Databases::Database> local;
};

// The log is used with a shared cache only; without one the file keeps, or goes back to, the
// rollback journal. A file in either mode gets the one its start asks for.
TEST_F(WriteAheadLogTest, TheFileTakesTheLogWithASharedCacheAndTheRollbackJournalWithout) {
    struct Case {
        bool sharedCache;
        bool fileStartsInLog;
        int version;
    };
    for (const Case& c :
         {Case{true, false, 2}, Case{true, true, 2}, Case{false, false, 1}, Case{false, true, 1}}) {
        SCOPED_TRACE(std::string(c.sharedCache ? "shared" : "private") +
                     (c.fileStartsInLog ? ", from the log" : ""));
        observer.reset();
        local.reset();
        int64_t before = 0;
        {
            RawConnection raw(file);
            raw.exec(c.fileStartsInLog ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
            before = raw.count("T");
        }
        ASSERT_EQ(formatVersionOf(file), c.fileStartsInLog ? 2 : 1);
        DB_SHARED_CACHE_MODE = c.sharedCache;
        {
            DBSession session = localDb().getSession();
            insert(session, 1000);
        }
        observer = std::make_unique<RawConnection>(file);
        EXPECT_EQ(formatVersionOf(file), c.version);
        EXPECT_EQ(fs::exists(companion(file, "-wal")), c.version == 2);
        EXPECT_EQ(backEnd->isWriteAheadLogWanted(), c.version == 2);
        EXPECT_EQ(committed(), before + 1);
        EXPECT_EQ(backEnd->getLoggedCommitCount(), c.version == 2 ? 1u : 0u);
    }
}

// With the log and a shared cache: the pool's connections still read what another thread has not
// committed yet, a reader of another connection never waits for the writer and keeps its
// snapshot until its transaction ends, and the writer's commit does not wait for that reader.
TEST_F(WriteAheadLogTest, SharedCacheReadersSeeUncommittedRowsAndOtherReadersKeepTheirSnapshot) {
    Databases::Database& database = localDb();
    Databases::setBusyGiveUpMs(20000);
    {
        DBSession session = database.getSession();
        insert(session, 1);
    }
    Gate inserted;
    Gate finish;
    bool writerFailed = false;
    std::thread writer([&] {
        try {
            DBSession session = database.getSession();
            insert(session, 2);
            inserted.open();
            finish.waitOpen();
        } catch (...) {
            writerFailed = true;
        }
    });
    ASSERT_TRUE(inserted.waitOpen());
    {
        DBSession session = database.getSession();
        EXPECT_EQ(count(session), 2);
    }
    observer->exec("BEGIN");
    EXPECT_EQ(committed(), 1);
    finish.open();
    writer.join();
    EXPECT_FALSE(writerFailed);
    EXPECT_EQ(committed(), 1); // the observer's snapshot, taken before the commit
    observer->exec("COMMIT");
    EXPECT_EQ(committed(), 2);
    EXPECT_EQ(backEnd->getLoggedCommitCount(), 2u);
}

// A checkpoint cannot run while another transaction of the shared cache is open: the commit that
// filled the log leaves it pending, and the end of the last open transaction (a read) runs it, so
// that the next commit starts the log again from its beginning.
TEST_F(WriteAheadLogTest, TheLastTransactionToEndRunsTheCheckpointACommitCouldNotRun) {
    Databases::Database& database = localDb();
    {
        DBSession session = database.getSession();
        insert(session, 0);
    }
    Gate reading;
    Gate finish;
    std::thread reader([&] {
        DBSession session = database.getSession();
        EXPECT_EQ(count(session), 1);
        reading.open();
        finish.waitOpen();
    });
    ASSERT_TRUE(reading.waitOpen());
    {
        DBSession session = database.getSession();
        insertLargeRows(session, 1, LARGE_ROWS);
    }
    EXPECT_GE(backEnd->getLogPeakPages(), Databases::SQLiteDatabase::CHECKPOINT_PAGES);
    EXPECT_TRUE(backEnd->isCheckpointPending());
    EXPECT_EQ(backEnd->getCompletedCheckpointCount(), 0u);
    EXPECT_LT(fs::file_size(file), 1000000u); // the rows are in the log only
    finish.open();
    reader.join();
    EXPECT_FALSE(backEnd->isCheckpointPending());
    EXPECT_EQ(backEnd->getCompletedCheckpointCount(), 1u);
    EXPECT_GT(fs::file_size(file), static_cast<uintmax_t>(LARGE_ROWS) * 6000u);
    {
        DBSession session = database.getSession();
        insert(session, 5000);
    }
    // The restarted log holds only the last commit's pages.
    EXPECT_LT(logFramesSeenBy(*observer), 10);
    EXPECT_EQ(committed(), LARGE_ROWS + 2);
}

// While no moment without a transaction comes, the log would grow for as long as that lasts: once
// it is overdue, a new transaction waits for the open ones to end (so that the last of them runs
// the checkpoint), but never longer than the pool's idle wait.
TEST_F(WriteAheadLogTest, AnOverdueCheckpointMakesANewTransactionWaitForTheOpenOnesToEnd) {
    Databases::Database& database = localDb();
    backEnd->setOverdueLogPages(Databases::SQLiteDatabase::CHECKPOINT_PAGES);
    Gate reading;
    Gate finish;
    std::thread reader([&] {
        DBSession session = database.getSession();
        EXPECT_EQ(count(session), 0);
        reading.open();
        finish.waitOpen();
    });
    ASSERT_TRUE(reading.waitOpen());
    {
        DBSession session = database.getSession();
        insertLargeRows(session, 1, LARGE_ROWS);
    }
    ASSERT_TRUE(backEnd->isIdleUpkeepOverdue());
    // Checkpoints the later transactions saw when they began.
    auto laterTransaction = [&](uint64_t& seen) {
        DBSession session = database.getSession();
        seen = backEnd->getCompletedCheckpointCount();
        EXPECT_EQ(count(session), LARGE_ROWS);
    };
    // The reader stays: the wait ends after its bound, and the transaction runs.
    database.getPool().setIdleWaitMs(50);
    uint64_t seenAfterBound = 99;
    std::thread bounded(laterTransaction, std::ref(seenAfterBound));
    bounded.join();
    EXPECT_EQ(seenAfterBound, 0u);
    EXPECT_EQ(database.getPool().getIdleWaitCount(), 1u);
    EXPECT_TRUE(backEnd->isIdleUpkeepOverdue());
    // The reader ends while the next one waits: the checkpoint runs before that one begins.
    database.getPool().setIdleWaitMs(60000);
    uint64_t seenAfterIdle = 99;
    std::thread waiting(laterTransaction, std::ref(seenAfterIdle));
    ASSERT_TRUE(eventually([&] { return database.getPool().getIdleWaitCount() == 2; }));
    finish.open();
    reader.join();
    waiting.join();
    EXPECT_EQ(seenAfterIdle, 1u);
    EXPECT_FALSE(backEnd->isIdleUpkeepOverdue());
}

// Closing the database copies the log into the file and removes it: the file alone then holds
// every committed row.
TEST_F(WriteAheadLogTest, ClosingTheDatabaseLeavesEveryRowInTheFileAlone) {
    Databases::Database& database = localDb();
    for (int batch = 0; batch < 30; ++batch) {
        DBSession session = database.getSession();
        for (int i = 0; i < 100; ++i)
            insert(session, batch * 100 + i);
    }
    {
        DBSession session = database.getSession();
        insertLargeRows(session, 10000, 50);
    }
    ASSERT_TRUE(fs::exists(companion(file, "-wal")));
    EXPECT_GT(fs::file_size(companion(file, "-wal")), 0u);
    observer.reset();
    local.reset();
    EXPECT_FALSE(fs::exists(companion(file, "-wal")) && fs::file_size(companion(file, "-wal")) > 0);
    EXPECT_FALSE(fs::exists(companion(file, "-shm")));
    const fs::path alone = folder.path() / "alone";
    fs::create_directories(alone);
    fs::copy_file(file, alone / "test.db");
    RawConnection copy(alone / "test.db");
    EXPECT_EQ(copy.count("T"), 3050);
    EXPECT_EQ(copy.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A fresh database is a copy of the template; a log, its index or a journal left beside a
// database that is gone would be played into that copy and is removed first. Beside a database
// that is there they are its own, and stay.
TEST_F(WriteAheadLogTest, FilesLeftBesideAMissingDatabaseAreRemovedBeforeTheTemplateIsCopied) {
    const fs::path data = folder.path() / "data";
    const fs::path program = folder.path() / "program";
    const fs::path saved = folder.path() / "saved";
    for (const fs::path& dir : {data, program, saved})
        fs::create_directories(dir);
    fs::copy_file(CORVANE_TEMPLATE_DATABASE, program / "corvane.db");
    const fs::path database = data / "corvane.db";
    for (bool databaseThere : {false, true}) {
        SCOPED_TRACE(databaseThere ? "database there" : "database gone");
        fs::remove(database);
        fs::copy_file(program / "corvane.db", database);
        {
            // A committed table in the log, taken with the database while it is open: what a
            // killed program leaves.
            RawConnection raw(database);
            raw.exec(
                "PRAGMA journal_mode=WAL; CREATE TABLE LEFT_BEHIND (X); INSERT INTO LEFT_BEHIND VALUES (1);");
            for (const char* suffix : {"", "-wal", "-shm"})
                fs::copy_file(companion(database, suffix), companion(saved / "db", suffix),
                              fs::copy_options::overwrite_existing);
        }
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(companion(database, suffix));
        for (const char* suffix : {"-wal", "-shm"})
            fs::copy_file(companion(saved / "db", suffix), companion(database, suffix));
        if (databaseThere)
            fs::copy_file(saved / "db", database);
        std::ofstream(companion(database, "-journal")) << "left from another database";

        FilePath prepared =
            Databases::prepareLocalDatabaseFile(FilePath(data.string()), FilePath(program.string()));
        EXPECT_EQ(prepared.toUTF8(), database.string());
        for (const char* suffix : {"-wal", "-shm", "-journal"})
            EXPECT_EQ(fs::exists(companion(database, suffix)), databaseThere) << suffix;
        fs::remove(companion(database, "-journal"));
        // The table is in the log only: a database that is there keeps it.
        RawConnection opened(database);
        EXPECT_EQ(opened.count("sqlite_master WHERE name = 'LEFT_BEHIND'"), databaseThere ? 1 : 0);
        EXPECT_EQ(opened.count("sqlite_master WHERE name = 'WATCHEDFILES'"), 1);
        EXPECT_EQ(opened.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
}

} // namespace
} // namespace Velmora::Testing
