#pragma once
// A fresh main database for the tests of versions, watched files and the directory status: a copy
// of the program's template database in a folder of its own, installed as the process's
// main database together with an own user, and all of it removed again at the end.

#include "database/Database.h"
#include "database/SQLiteDatabase.h"
#include "platform/FilePath.h"
#include "supernode/LocalUser.h"
#include "support/TempDir.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Testing {

// The own user of the tests: "me", with a fixed 32-byte path key.
class TestLocalUser : public LocalUser {
public:
    UniqueID getUniqueID() const override { return UniqueID("me"); }
    std::string getFilenameKey() const override { return std::string(32, 'k'); }
};

class WatchedFilesDatabase {
public:
    WatchedFilesDatabase();
    ~WatchedFilesDatabase();
    WatchedFilesDatabase(const WatchedFilesDatabase&) = delete;
    WatchedFilesDatabase& operator=(const WatchedFilesDatabase&) = delete;

    Databases::Database& database() { return *db; }
    // The database's back end (owned by the database).
    Databases::SQLiteDatabase& backEnd() const { return *sqliteBackEnd; }
    const TempDir& folder() const { return dir; }
    // A file of that many bytes below the folder.
    FilePath file(const std::string& name, size_t length) const;
    // The same for the name prefix followed by the number.
    FilePath file(const std::string& prefix, int number, size_t length) const;

    // Runs the SQL in a session of its own and returns the first column of every row as text
    // (an SQL NULL reads as the empty text).
    std::vector<std::string> column(const std::string& sql);
    int64_t number(const std::string& sql);

private:
    TempDir dir;
    TestLocalUser user;
    Databases::SQLiteDatabase* sqliteBackEnd = nullptr;
    std::unique_ptr<Databases::Database> db;
};

} // namespace Velmora::Testing
