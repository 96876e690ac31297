// The query fragments of the watched-files table, run against a real SQLite database.

#include "platform/Constants.h"

#include <cctype>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace Velmora {
namespace {

// SQLite names the implicit row id "rowid" whatever the query spells; rows are read by index.
std::string upper(std::string text) {
    // toupper is defined only for unsigned char values and EOF, so a negative char has to be
    // converted first.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each test gets its own in-memory database, which vanishes when the connection closes. Both
// tables have FILE and TIME columns, so an unqualified name in a join would be ambiguous.
class WatchedFilesQueries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        exec("CREATE TABLE WATCHEDFILES (FILE INTEGER, TIME INTEGER, ENCRYPTEDPATH TEXT, RECOVEREDSTATUS "
             "INTEGER, "
             "RECOVEREDTIME INTEGER, ORIGDELETETIME INTEGER, BACKUPSTATUS INTEGER, EXTRA TEXT)");
        exec("CREATE TABLE OTHER (FILE INTEGER, TIME INTEGER, NOTE TEXT)");
        exec("INSERT INTO WATCHEDFILES VALUES (7, 70, 'enc', 1, 71, 72, 3, 'x')");
        exec("INSERT INTO WATCHEDFILES VALUES (8, 80, 'other', 0, 0, 0, 0, 'y')");
        // Shares FILE 7 with the first watched row but has TIME 999, so a value taken from the
        // wrong table would differ from 70.
        exec("INSERT INTO OTHER VALUES (7, 999, 'joined')");
    }
    void TearDown() override { sqlite3_close(db); }

    void exec(const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }

    // Column names and the text of every value of each row.
    std::vector<std::vector<std::string>> query(const std::string& sql, std::vector<std::string>& names) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        std::vector<std::vector<std::string>> rows;
        // A failed prepare leaves the statement null, and there is nothing to step or finalize.
        if (!statement)
            return rows;
        names.clear();
        for (int i = 0; i < sqlite3_column_count(statement); ++i)
            names.push_back(upper(sqlite3_column_name(statement, i)));
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            // The text is copied because SQLite's pointer lasts only until the next step. A NULL
            // value would give a null pointer, so the inserted rows contain none.
            for (int i = 0; i < sqlite3_column_count(statement); ++i)
                row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
            rows.push_back(row);
        }
        // An open statement would keep sqlite3_close from closing the database.
        sqlite3_finalize(statement);
        return rows;
    }

    sqlite3* db = nullptr;
};

// The order is part of the contract, since rows are read by index: the row id stands fourth,
// before RECOVEREDSTATUS.
const std::vector<std::string> COLUMNS = {
    "FILE",          "TIME",           "ENCRYPTEDPATH", "ROWID", "RECOVEREDSTATUS",
    "RECOVEREDTIME", "ORIGDELETETIME", "BACKUPSTATUS"};

// The condition is appended without a blank, so the fragment itself must end in white space.
TEST_F(WatchedFilesQueries, SelectTakesAConditionDirectly) {
    std::vector<std::string> names;
    auto rows = query(std::string(WF_SQL_SELECT) + "WHERE FILE = 7", names);
    EXPECT_EQ(names, COLUMNS);
    ASSERT_EQ(rows.size(), 1u);
    // The first 1 is the row id of the first insert, the second is RECOVEREDSTATUS.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"7", "70", "enc", "1", "1", "71", "72", "3"}));
}

TEST_F(WatchedFilesQueries, QualifiedColumnsKeepTheIndexesInAJoin) {
    std::vector<std::string> names;
    auto rows = query(std::string("SELECT ") + WF_SQL_COLUMNS_FULL +
                          " FROM WATCHEDFILES JOIN OTHER ON OTHER.FILE = WATCHEDFILES.FILE",
                      names);
    EXPECT_EQ(names, COLUMNS);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"7", "70", "enc", "1", "1", "71", "72", "3"}));
}

} // namespace
} // namespace Velmora
