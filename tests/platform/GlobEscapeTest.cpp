// The GLOB escaping checked against SQLite itself: a folder whose name holds the pattern
// characters must select exactly the rows below it.

#include "platform/FilePath.h"
#include "platform/TextConversion.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <set>
#include <sqlite3.h>
#include <stdexcept>

namespace Velmora {
namespace {

class PathTable {
public:
    explicit PathTable(const std::string& file) {
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file);
        exec("CREATE TABLE paths (path TEXT NOT NULL)");
    }
    ~PathTable() { sqlite3_close(db); }

    void insert(const std::string& path) {
        sqlite3_stmt* statement = prepare("INSERT INTO paths (path) VALUES (?)");
        sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }

    std::set<std::string> glob(const std::string& pattern) {
        sqlite3_stmt* statement = prepare("SELECT path FROM paths WHERE path GLOB ?");
        sqlite3_bind_text(statement, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
        std::set<std::string> found;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
            found.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        EXPECT_EQ(rc, SQLITE_DONE);
        sqlite3_finalize(statement);
        return found;
    }

private:
    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error ? error : "unknown error";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        return statement;
    }

    sqlite3* db = nullptr;
};

TEST(GlobEscapeTest, EscapedFolderSelectsOnlyItsOwnRows) {
    Testing::TempDir dir;
    PathTable table((dir.path() / "paths.db").string());
    const FilePath folder(L"/home/me/[a]*?\u00e9");
    const std::set<std::string> below = {
        "/home/me/[a]*?\xc3\xa9/x.txt",
        "/home/me/[a]*?\xc3\xa9/sub/[b].txt",
        "/home/me/[a]*?\xc3\xa9/?",
    };
    // Rows that the pattern characters would match if they were left as wildcards.
    const std::set<std::string> decoys = {
        "/home/me/a\xc3\xa9/x.txt",     // [a] as a class
        "/home/me/a!!Z\xc3\xa9/x.txt",  // * and ? as wildcards
        "/home/me/[a]xy\xc3\xa9/x.txt", // * and ? after a literal [a]
        "/home/me/[a]*?\xc3\xa9",       // the folder itself has no "/" after it
        "/home/me/[a]*?\xc3\xa9x/y",    // a sibling whose name only starts alike
        "/home/me/[A]*?\xc3\xa9/x.txt", // GLOB is case-sensitive like the names
    };
    for (const std::string& path : below)
        table.insert(path);
    for (const std::string& path : decoys)
        table.insert(path);

    const std::string pattern = Platform::toUTF8(escapeGlobSpecialChars(folder / L"")) + "*";
    EXPECT_EQ(pattern, "/home/me/[[]a][*][?]\xc3\xa9/*");
    EXPECT_EQ(table.glob(pattern), below);

    // Without the escaping the same text selects other rows than those below the folder.
    const std::set<std::string> loose = table.glob(folder.toUTF8() + "/*");
    EXPECT_EQ(loose.count("/home/me/a!!Z\xc3\xa9/x.txt"), 1u);
    EXPECT_EQ(loose.count("/home/me/[a]*?\xc3\xa9/x.txt"), 0u);
}

TEST(GlobEscapeTest, EachSpecialCharacterAlone) {
    Testing::TempDir dir;
    PathTable table((dir.path() / "paths.db").string());
    for (const char* path : {"/d/[", "/d/*", "/d/?", "/d/x", "/d/]", "/d/[]", "/d/[*]"})
        table.insert(path);
    const std::vector<std::pair<std::wstring, std::set<std::string>>> cases = {
        {L"/d/[", {"/d/[", "/d/[]", "/d/[*]"}},
        {L"/d/*", {"/d/*"}},
        {L"/d/?", {"/d/?"}},
        {L"/d/]", {"/d/]"}},
        {L"/d/[*]", {"/d/[*]"}},
        {L"/d/x", {"/d/x"}},
    };
    for (const auto& [prefix, found] : cases) {
        SCOPED_TRACE(Platform::toUTF8(prefix));
        EXPECT_EQ(table.glob(Platform::toUTF8(escapeGlobSpecialChars(FilePath(prefix))) + "*"), found);
    }
}

} // namespace
} // namespace Velmora
