#include "DatabaseTestSupport.h"
#include "database/ConsistencyChecks.h"
#include "database/DatabaseSettings.h"
#include "database/DatabaseUpdates.h"
#include "platform/Exceptions.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Velmora::Testing {
namespace {

using Databases::DBSession;

// The shape of a database that the migrations see: every table's columns (name, type, not null,
// default, key) in order, and every index with its table, uniqueness and columns.
std::vector<std::string> schemaOf(const std::filesystem::path& file) {
    RawConnection raw(file);
    std::vector<std::string> shape;
    for (const std::string& table :
         raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        for (const std::string& column : raw.column("SELECT name || '|' || type || '|' || \"notnull\" || '|' "
                                                    "|| IFNULL(dflt_value, '') || '|' || pk "
                                                    "FROM pragma_table_info('" +
                                                    table + "') ORDER BY cid"))
            shape.push_back("column " + table + ": " + column);
        for (const std::string& index : raw.column(
                 "SELECT l.name || '|' || l.\"unique\" || '|' || (SELECT group_concat(i.name, ',') FROM "
                 "pragma_index_info(l.name) i) FROM pragma_index_list('" +
                 table + "') l ORDER BY l.name"))
            shape.push_back("index " + table + ": " + index);
    }
    return shape;
}

// A database as an older program shipped it, made from a copy of the template by undoing what
// the migrations have added since: such a database has no SETTINGS, WATCHEDFILES without VERSIONS
// (and its index), VERSIONS without CREATIONTIME, VERSIONS and the three chunk tables without MODE
// and ATTRIBUTES,
// OFFLINE_MESSAGES without ID, a STOREDFILES_TEMP
// of two columns, STOREDFILES without its two indexes, WATCHEDFILES without its backed-up level's
// index, and the indexes since dropped; and a few rows for the migrations to fill in.
const char* const BACK_TO_THE_OLDEST_SHAPE = R"(
DROP INDEX IDX_WATCHEDFILES_BACKUPSTATUS;
DROP INDEX IDX_STOREDFILES_BUDDY;
DROP INDEX IDX_STOREDFILES_WFTIME;
DROP INDEX IDX_WATCHEDFILES_VERSIONS;
ALTER TABLE WATCHEDFILES DROP COLUMN VERSIONS;
ALTER TABLE VERSIONS DROP COLUMN ATTRIBUTES;
ALTER TABLE STOREDFILES DROP COLUMN ATTRIBUTES;
ALTER TABLE RECEIVEDFILES DROP COLUMN ATTRIBUTES;
ALTER TABLE QUARANTINE DROP COLUMN ATTRIBUTES;
ALTER TABLE VERSIONS DROP COLUMN MODE;
ALTER TABLE STOREDFILES DROP COLUMN MODE;
ALTER TABLE RECEIVEDFILES DROP COLUMN MODE;
ALTER TABLE QUARANTINE DROP COLUMN MODE;
ALTER TABLE VERSIONS DROP COLUMN CREATIONTIME;
ALTER TABLE OFFLINE_MESSAGES DROP COLUMN ID;
CREATE TABLE STOREDFILES_TEMP (WF_OWNER TEXT, BUDDY TEXT);
CREATE INDEX IDX_STOREDFILES_WFOWNER ON STOREDFILES(WF_OWNER);
CREATE INDEX IDX_STOREDFILES_WFPATH ON STOREDFILES(WF_PATH);
CREATE INDEX IDX_RECEIVEDFILES_WFPATH ON RECEIVEDFILES(WF_PATH);
CREATE INDEX IDX_QUARANTINE_WFPATH ON QUARANTINE(WF_PATH);
INSERT INTO WATCHEDFILES VALUES ('/home/me/a.txt', 10, 'enc', 0, 0, -1, 0);
INSERT INTO VERSIONS VALUES ('/home/me/a.txt', 10, 1, 111, 5, 'c', 'd', '', 5, 1);
INSERT INTO VERSIONS VALUES ('/home/me/a.txt', 10, 2, 222, 5, 'c', 'd', '', 5, 1);
INSERT INTO OFFLINE_MESSAGES VALUES (3, 'bob', 'alice', '', 99);
INSERT INTO STOREDFILES (WF_OWNER, WF_PATH, WF_TIME, VERSION, CHUNK, BUDDY) VALUES ('me', 'enc', 10, 1, 0, 'bob');
INSERT INTO RECEIVEDFILES (WF_OWNER, WF_PATH, WF_TIME, VERSION, CHUNK) VALUES ('bob', 'x', 10, 1, 0);
INSERT INTO QUARANTINE (WF_OWNER, WF_PATH, WF_TIME, VERSION, CHUNK) VALUES ('me', 'enc', 10, 2, 0);
)";

// The older program's schema does not change, so the shape undone above is pinned by its
// fingerprint (FNV-1a over the lines of schemaOf). A table or column added to the template
// without a migration would also appear in the copy undone above; the fingerprint then differs.
constexpr uint64_t OLDEST_SHAPE_FINGERPRINT = 0x4a1b9280d2e7e409ull;

uint64_t fingerprintOf(const std::vector<std::string>& shape) {
    uint64_t hash = 14695981039346656037ull;
    for (const std::string& line : shape)
        for (char c : line + "\n") {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ull;
        }
    return hash;
}

class SchemaTest : public DatabaseTest {
protected:
    // A copy of the built template, changed by the SQL.
    std::filesystem::path makeDatabase(const std::string& name, const std::string& sql = "") {
        auto path = folder.path() / name;
        std::filesystem::copy_file(CORVANE_TEMPLATE_DATABASE, path);
        if (!sql.empty())
            RawConnection(path).exec(sql);
        return path;
    }
    void migrate(const std::filesystem::path& path) {
        Databases::Database migrated(new Databases::SQLiteDatabase(FilePath(path.string()), true),
                                     Databases::MAIN_DATABASE_POOL_LIMITS);
        Databases::initDatabase(migrated, checks);
    }
    RecordingChecks checks;
};

TEST_F(SchemaTest, AFreshTemplateIsMigratedAndGatedOnItsFirstStart) {
    LogFileCapture log(3);
    auto fresh = makeDatabase("fresh.db");
    migrate(fresh);
    RawConnection raw(fresh);
    EXPECT_EQ(raw.column("SELECT SETTING || '=' || VALUE FROM SETTINGS ORDER BY SETTING"),
              (std::vector<std::string>{"VERSION=2.0.0.2", "VERSIONS_AUTODELETE_REFRESH=1"}));
    EXPECT_EQ(raw.count("STOREDFILES_TEMP"), 0);
    EXPECT_TRUE(checks.calls.empty()); // the template has the VERSIONS column
    auto messages = log.messages();
    for (const char* line :
         {"BEGIN initDatabase", "BEGIN databaseUpdates", "FINISHED databaseUpdates", "FINSHED initDatabase"})
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    auto shape = schemaOf(fresh);
    for (const char* index : {"IDX_STOREDFILES_BUDDY", "IDX_STOREDFILES_WFTIME", "IDX_STOREDFILES_TEMP_BUDDY",
                              "IDX_STOREDFILES_TEMP_WFTIME", "IDX_STOREDFILES_TEMP_KEY",
                              "IDX_VERSIONS_ISCOMPRESSED", "IDX_WATCHEDFILES_VERSIONS", "IDX_VERSIONS_WFTIME",
                              "IDX_WATCHEDFILES_TIME", "IDX_WATCHEDFILES_FILE", "IDX_RECEIVEDFILES_WFTIME",
                              "IDX_QUARANTINE_WFTIME", "IDX_WATCHEDFILES_BACKUPSTATUS"})
        EXPECT_TRUE(std::any_of(shape.begin(), shape.end(), [&](const std::string& line) {
            return line.find(": " + std::string(index) + "|") != std::string::npos;
        })) << index;
}

// An older database ends with the fresh template's schema; what the migrations add is filled in.
TEST_F(SchemaTest, AnOlderDatabaseIsMigratedToTheTemplatesSchema) {
    auto fresh = makeDatabase("fresh.db");
    migrate(fresh);
    auto old = makeDatabase("old.db", BACK_TO_THE_OLDEST_SHAPE);
    std::string oldShape;
    for (const std::string& line : schemaOf(old))
        oldShape += line + "\n";
    EXPECT_EQ(fingerprintOf(schemaOf(old)), OLDEST_SHAPE_FINGERPRINT)
        << "The template changed without a migration, or a migration without its undoing above; the "
           "older program's schema now reads:\n"
        << oldShape;
    bool columnThereWhenFilled = false;
    checks.onRebuildVersionsField = [&] {
        // The pass runs in the migrating thread's transaction, once the column and its index exist.
        Databases::DBSession session = database->getSession();
        columnThereWhenFilled =
            session.executeQuery("SELECT VERSIONS FROM WATCHEDFILES").nextRow().getInt(1) == 0;
    };
    database = std::make_unique<Databases::Database>(
        new Databases::SQLiteDatabase(FilePath(old.string()), true), Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::initDatabase(*database, checks);
    database.reset();
    EXPECT_EQ(schemaOf(old), schemaOf(fresh));
    EXPECT_EQ(checks.calls, std::vector<std::string>{"versionsField"});
    EXPECT_TRUE(columnThereWhenFilled);
    RawConnection raw(old);
    EXPECT_EQ(raw.column("SELECT CREATIONTIME FROM VERSIONS ORDER BY VERSION"),
              (std::vector<std::string>{"111", "222"}));
    EXPECT_EQ(raw.column("SELECT ISCOMPRESSED FROM VERSIONS"), (std::vector<std::string>{"0", "0"}));
    // Versions and chunks recorded before modes were kept have none: they restore as they did.
    EXPECT_EQ(raw.column("SELECT MODE FROM VERSIONS"), (std::vector<std::string>{"-1", "-1"}));
    for (const char* table : {"STOREDFILES", "RECEIVEDFILES", "QUARANTINE"})
        EXPECT_EQ(raw.column(std::string("SELECT MODE FROM ") + table), std::vector<std::string>{"-1"})
            << table;
    // Nor a group or folders: those restore as they did too.
    for (const char* table : {"VERSIONS", "STOREDFILES", "RECEIVEDFILES", "QUARANTINE"})
        EXPECT_EQ(raw.column(std::string("SELECT COUNT(*) FROM ") + table + " WHERE ATTRIBUTES <> ''"),
                  std::vector<std::string>{"0"})
            << table;
    EXPECT_EQ(raw.column("SELECT '[' || ID || ']' FROM OFFLINE_MESSAGES"), std::vector<std::string>{"[]"});
    EXPECT_EQ(raw.column("SELECT VALUE FROM SETTINGS WHERE SETTING = 'VERSIONS_AUTODELETE_REFRESH'"),
              std::vector<std::string>{"1"});
}

// The second start changes nothing but emptying STOREDFILES_TEMP, and the gate stays shut.
TEST_F(SchemaTest, ASecondStartIsANoOpExceptForTheTemporaryChunkTable) {
    auto path = makeDatabase("twice.db", BACK_TO_THE_OLDEST_SHAPE);
    migrate(path);
    auto once = schemaOf(path);
    {
        RawConnection raw(path);
        raw.exec("DELETE FROM SETTINGS WHERE SETTING = 'VERSIONS_AUTODELETE_REFRESH';"
                 "UPDATE VERSIONS SET ISCOMPRESSED = 1;"
                 "INSERT OR REPLACE INTO STOREDFILES_TEMP (WF_OWNER, WF_PATH, WF_TIME, VERSION, CHUNK, "
                 "BUDDY, ACTUALFILE) "
                 "VALUES ('me', 'p', 1, 1, 0, '!disk', 'a');"
                 "INSERT OR REPLACE INTO STOREDFILES_TEMP (WF_OWNER, WF_PATH, WF_TIME, VERSION, CHUNK, "
                 "BUDDY, ACTUALFILE) "
                 "VALUES ('me', 'p', 1, 1, 0, '!disk', 'b');");
        // The key survives the copy of the columns: the rewrite replaced the row.
        EXPECT_EQ(raw.column("SELECT ACTUALFILE FROM STOREDFILES_TEMP"), std::vector<std::string>{"b"});
    }
    checks.calls.clear();
    migrate(path);
    EXPECT_EQ(schemaOf(path), once);
    EXPECT_TRUE(checks.calls.empty());
    RawConnection raw(path);
    EXPECT_EQ(raw.count("STOREDFILES_TEMP"), 0);
    EXPECT_EQ(raw.column("SELECT ISCOMPRESSED FROM VERSIONS"), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(raw.count("SETTINGS WHERE SETTING = 'VERSIONS_AUTODELETE_REFRESH'"), 0);
}

TEST_F(SchemaTest, TheVersionGateComparesPartsAsNumbers) {
    struct Case {
        const char* stored;
        bool gate;
    };
    for (const Case& c : {Case{"", true}, Case{"1.9.4.1", true}, Case{"1.9.4.0", true}, Case{"1.9", true},
                          Case{"1.9.4.1.0", false}, Case{"1.9.4.2", false}, Case{"1.10.0.0", false},
                          Case{"1.9.10.0", false}, Case{"2.0.0.2", false}, Case{"0.99", true}}) {
        EXPECT_EQ(Databases::needsAutoDeleteRefresh(c.stored), c.gate) << c.stored;
    }
    EXPECT_EQ(Databases::compareVersionNumbers("1.10", "1.9"), 1);
    EXPECT_EQ(Databases::compareVersionNumbers("1.09", "1.9"), 0);
    EXPECT_EQ(Databases::compareVersionNumbers("1.9", "1.9.0"), -1);

    // Through the migrations: a stored "1.10.0.0" does not reset the flags.
    auto path = makeDatabase("gate.db");
    {
        RawConnection raw(path);
        raw.exec(
            "CREATE TABLE SETTINGS (SETTING TEXT, VALUE TEXT, PRIMARY KEY(SETTING));"
            "INSERT INTO SETTINGS VALUES ('VERSION', '1.10.0.0');"
            "INSERT INTO VERSIONS (WF_FILE, WF_TIME, VERSION, TIME, ISCOMPRESSED) VALUES ('f', 1, 1, 1, 1);");
    }
    migrate(path);
    RawConnection raw(path);
    EXPECT_EQ(raw.column("SELECT ISCOMPRESSED FROM VERSIONS"), std::vector<std::string>{"1"});
    EXPECT_EQ(raw.column("SELECT VALUE FROM SETTINGS ORDER BY SETTING"), std::vector<std::string>{"2.0.0.2"});
}

// A migration that fails rolls the whole start back: the database keeps its previous schema.
TEST_F(SchemaTest, AFailingMigrationKeepsNothingOfThisStart) {
    std::string shape = BACK_TO_THE_OLDEST_SHAPE;
    shape.replace(shape.find("CREATE TABLE STOREDFILES_TEMP (WF_OWNER TEXT, BUDDY TEXT);"),
                  std::string("CREATE TABLE STOREDFILES_TEMP (WF_OWNER TEXT, BUDDY TEXT);").size(),
                  "CREATE VIEW STOREDFILES_TEMP AS SELECT * FROM STOREDFILES;");
    auto path = makeDatabase("broken.db", shape);
    auto before = schemaOf(path);
    EXPECT_THROW(migrate(path), Databases::DatabaseException);
    EXPECT_EQ(schemaOf(path), before);
    RawConnection raw(path);
    EXPECT_EQ(raw.count("sqlite_master WHERE name = 'SETTINGS'"), 0);
}

TEST_F(SchemaTest, StoredChunkIndexesAreMadeOnlyForTheStoredChunkTables) {
    auto path = makeDatabase("idx.db");
    database = std::make_unique<Databases::Database>(
        new Databases::SQLiteDatabase(FilePath(path.string()), true), Databases::MAIN_DATABASE_POOL_LIMITS);
    DBSession session = database->getSession();
    Databases::createStoredFilesIndexes(session, "STOREDFILES");
    Databases::createStoredFilesIndexes(session, "STOREDFILES");
    EXPECT_THROW(Databases::createStoredFilesIndexes(session, "STOREDFILES(BUDDY); DROP TABLE VERSIONS; --"),
                 InvalidArgException);
    session.close();
    RawConnection raw(path);
    EXPECT_EQ(raw.count("sqlite_master WHERE name IN ('IDX_STOREDFILES_BUDDY', 'IDX_STOREDFILES_WFTIME')"),
              2);
}

TEST_F(DatabaseTest, SettingsAreStoredReplacedFoundAndDeletedByExactKey) {
    DBSession session = db().getSession();
    session.executeQuery("CREATE TABLE SETTINGS (SETTING TEXT, VALUE TEXT, PRIMARY KEY(SETTING));");
    EXPECT_EQ(Databases::getDBSetting("missing", session), "");
    Databases::deleteDBSetting("missing", session);
    const std::vector<std::string> keys = {"VERSION", "it's", std::string("a\0b", 3), "%", "_", "*",
                                           "[x]",     ""};
    for (const std::string& key : keys)
        Databases::setDBSetting(key, "first " + key, session);
    for (const std::string& key : keys)
        Databases::setDBSetting(key, "second " + key, session);
    for (const std::string& key : keys)
        EXPECT_EQ(Databases::getDBSetting(key, session), "second " + key);
    EXPECT_EQ(session.executeQuery("SELECT COUNT(*) FROM SETTINGS").nextRow().getInt(1),
              static_cast<int>(keys.size()));
    EXPECT_EQ(Databases::getDBSetting("a", session), "");
    Databases::deleteDBSetting(std::string("a\0b", 3), session);
    EXPECT_EQ(Databases::getDBSetting(std::string("a\0b", 3), session), "");
    EXPECT_EQ(Databases::getDBSetting("it's", session), "second it's");
    EXPECT_EQ(session.executeQuery("SELECT COUNT(*) FROM SETTINGS").nextRow().getInt(1),
              static_cast<int>(keys.size()) - 1);
}

TEST_F(DatabaseTest, TheTemplateIsCopiedOnlyIntoADataFolderWithoutADatabase) {
    auto data = folder.path() / "data";
    auto program = folder.path() / "program";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(program);
    std::filesystem::copy_file(CORVANE_TEMPLATE_DATABASE, program / "corvane.db");
    FilePath copied =
        Databases::prepareLocalDatabaseFile(FilePath(data.string()), FilePath(program.string()));
    EXPECT_EQ(copied.toUTF8(), (data / "corvane.db").string());
    RawConnection(data / "corvane.db").exec("CREATE TABLE MINE (X);");
    Databases::prepareLocalDatabaseFile(FilePath(data.string()), FilePath(program.string()));
    EXPECT_EQ(RawConnection(data / "corvane.db").count("sqlite_master WHERE name = 'MINE'"), 1);
}

} // namespace
} // namespace Velmora::Testing
