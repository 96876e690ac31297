#pragma once
// The process-wide main database, the one the root object opens on "corvane.db". The records that
// every part of the core shares (versions, watched files, the directory status) work on it. The
// start-up code installs it before the first thread that uses it starts.

namespace Velmora::Databases {

class Database;

// Null uninstalls it (at shutdown, after the database was closed). The object must outlive its use.
void setMainDatabase(Database* database);
// DatabaseException "No database is open" when none is installed.
Database& getMainDatabase();

} // namespace Velmora::Databases
