#pragma once
// Fixtures of the database tests: a real SQLite file in a fresh folder, the Database over it, and
// an observer connection of its own (no shared cache), which sees only what has been committed.

#include "database/ConsistencyChecks.h"
#include "database/Database.h"
#include "database/SQLiteDatabase.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace Velmora::Testing {

// Whether some logged message contains the text.
inline bool logged(const LogFileCapture& log, const std::string& text) {
    auto messages = log.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.find(text) != std::string::npos; });
}

// Records the consistency checker's passes that the code under test asks for; the passes
// themselves belong to the backup locations.
class RecordingChecks : public ConsistencyChecks {
public:
    std::vector<std::string> calls;
    std::function<void()> onRebuildVersionsField;
    bool failQuick = false;

    void checkLocalFilesFullScan(bool verify) override {
        calls.push_back(verify ? "localFull+verify" : "localFull");
    }
    void checkOthersFilesFullScan(bool verify) override {
        calls.push_back(verify ? "othersFull+verify" : "othersFull");
    }
    void checkQuarantineFiles(bool verify) override {
        calls.push_back(verify ? "quarantine+verify" : "quarantine");
    }
    void rebuildWatchedFilesAnyVersionField() override {
        calls.push_back("versionsField");
        if (onRebuildVersionsField)
            onRebuildVersionsField();
    }
    void rebuildFileAndDirTables() override { calls.push_back("fileAndDirTables"); }
    void checkLocalFilesQuickCheck() override {
        calls.push_back("localQuick");
        if (failQuick)
            THROW_EXCEPTION(Exception("check failed"));
    }
    void checkOthersFilesQuickCheck() override { calls.push_back("othersQuick"); }
    void rebuildVersionAutoDeleteFlag() override { calls.push_back("autoDeleteFlag"); }
};

// A raw connection without a shared cache; every call is one autocommit statement.
class RawConnection {
public:
    explicit RawConnection(const std::filesystem::path& file, bool create = false) {
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE | (create ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
        sqlite3_busy_timeout(db, 20000);
    }
    ~RawConnection() { sqlite3_close_v2(db); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Runs SQL (several statements allowed); a failure is a test failure.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
            sqlite3_free(error);
        }
    }
    // The SQLite result code of running the SQL, without waiting for a busy database.
    int tryExec(const std::string& sql) {
        sqlite3_busy_timeout(db, 0);
        int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(db, 20000);
        return result;
    }
    // The first column of every row, as text.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
            return values;
        }
        int result;
        while ((result = sqlite3_step(stmt)) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            values.emplace_back(text ? std::string(reinterpret_cast<const char*>(text),
                                                   static_cast<size_t>(sqlite3_column_bytes(stmt, 0)))
                                     : std::string("NULL"));
        }
        if (result != SQLITE_DONE)
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        return values;
    }
    int64_t count(const std::string& table) {
        return std::stoll(column("SELECT COUNT(*) FROM " + table).at(0));
    }
    sqlite3* handle() const { return db; }

private:
    sqlite3* db = nullptr;
};

// Settings defaults, a database file holding table T (ID, NAME) and the Database over it.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::setDefaultSettings();
        Databases::initSQLite();
        file = folder.path() / "test.db";
        RawConnection(file, true).exec("CREATE TABLE T (ID INTEGER, NAME TEXT);");
        observer = std::make_unique<RawConnection>(file);
    }
    void TearDown() override {
        database.reset();
        observer.reset();
        Databases::setBusyGiveUpMs(Databases::BUSY_GIVE_UP_MS);
    }

    // The Database, made on first use with the given mode and limits.
    Databases::Database& db(bool sharedCache = true,
                            PoolLimits limits = Databases::MAIN_DATABASE_POOL_LIMITS) {
        if (!database)
            database = std::make_unique<Databases::Database>(
                new Databases::SQLiteDatabase(FilePath(file.string()), sharedCache), limits);
        return *database;
    }

    static void insert(Databases::DBSession& session, int id, const std::string& name = "x") {
        auto statement = session.getOrPrepareStatement("1TEST", "INSERT INTO T (ID, NAME) VALUES (?, ?)");
        statement.bindInt(1, id);
        statement.bindString(2, name);
        EXPECT_EQ(statement.executeQuery().getChangeCount(), 1);
    }
    void insert(int id) {
        Databases::DBSession session = db().getSession();
        insert(session, id);
    }
    int64_t committed() { return observer->count("T"); }

    TempDir folder;
    std::filesystem::path file;
    std::unique_ptr<RawConnection> observer;
    std::unique_ptr<Databases::Database> database;
};

} // namespace Velmora::Testing
