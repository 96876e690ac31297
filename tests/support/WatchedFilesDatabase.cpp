/*
 * Gives a test a working main database and a local user through the process-wide pointers that the
 * program's code reads. The constructor copies the template, opens the copy and installs both; the
 * destructor takes them out again before the objects behind them go. Because those pointers are
 * global, only one such object should exist at a time. The query helpers go through the same
 * database object as the code under test.
 */
#include "support/WatchedFilesDatabase.h"

#include "database/DatabaseSettings.h"
#include "database/MainDatabase.h"
#include "database/SQLiteDatabase.h"
#include "runtime/SettingsLoader.h"
#include "watch/WatchedFilePaths.h"

#include <cstdlib>
#include <filesystem>

namespace Velmora::Testing {

WatchedFilesDatabase::WatchedFilesDatabase() {
    Settings::setDefaultSettings();
    Databases::initSQLite();
    // A copy of the program's template, as a first start makes it: from the program folder the
    // test names (one an unprivileged child can read), else from the build's.
    std::filesystem::path file = dir.path() / "corvane.db";
    // Without the variable the path stays empty; when it is set but the folder has no corvane.db,
    // the build's template is used as well.
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    const std::filesystem::path named =
        bin ? std::filesystem::path(bin) / "corvane.db" : std::filesystem::path();
    std::filesystem::copy_file(!named.empty() && std::filesystem::exists(named)
                                   ? named
                                   : std::filesystem::path(CORVANE_TEMPLATE_DATABASE),
                               file);
    // Opened as the program opens its own.
    sqliteBackEnd = Databases::makeLocalDatabaseBackEnd(FilePath(file.string()));
    // The database takes over the back end; sqliteBackEnd remains a plain pointer for backEnd()
    // and must not be deleted.
    db = std::make_unique<Databases::Database>(sqliteBackEnd, Databases::MAIN_DATABASE_POOL_LIMITS);
    Databases::setMainDatabase(db.get());
    setLocalUser(&user);
}

WatchedFilesDatabase::~WatchedFilesDatabase() {
    // The singletons hold this database's root counts.
    WatchedFilePaths::releaseInstances();
    // Both global pointers are cleared while their targets still exist, so nothing can reach a
    // destroyed user or database through them.
    setLocalUser(nullptr);
    Databases::setMainDatabase(nullptr);
    db.reset();
    sqliteBackEnd = nullptr;
}

// The content is only the letter x, so two files of equal length have equal content.
FilePath WatchedFilesDatabase::file(const std::string& name, size_t length) const {
    return FilePath(dir.write(name, std::string(length, 'x')).string());
}

// The prefix "doc" with number 3 and length 10 gives "doc3" with 10 bytes.
FilePath WatchedFilesDatabase::file(const std::string& prefix, int number, size_t length) const {
    std::string name = prefix;
    name.append(std::to_string(number));
    return file(name, length);
}

std::vector<std::string> WatchedFilesDatabase::column(const std::string& sql) {
    std::vector<std::string> values;
    Databases::DBSession session = db->getSession();
    Databases::ResultSet results = session.executeQuery(sql);
    // An empty row marks the end of the results; columns are counted from 1.
    for (Databases::Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow())
        values.push_back(row.getString(1));
    return values;
}

// Reads the first column of the first row. No row gives -1, which looks the same as a stored -1.
int64_t WatchedFilesDatabase::number(const std::string& sql) {
    Databases::DBSession session = db->getSession();
    Databases::ResultSet results = session.executeQuery(sql);
    Databases::Row row = results.nextRow();
    return row.isEmpty() ? -1 : row.getInt64(1);
}

} // namespace Velmora::Testing
