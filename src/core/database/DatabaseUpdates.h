#pragma once
// The schema migrations, run at every start inside the start-up session, before anything else uses
// the tables: they bring a database made from any earlier template up to the current schema. Every
// step can run again on a current database without changing it, except that STOREDFILES_TEMP is
// emptied at every start. A failure leaves databaseUpdates; the start-up code then rolls the
// session's transaction back, so the database keeps its previous schema.

#include "database/DBSession.h"

#include <string>

namespace Velmora {
class ConsistencyChecks;
}

namespace Velmora::Databases {

// The program version up to which a start resets every version's auto-delete flag and asks for
// its rebuild.
inline constexpr const char* AUTODELETE_REFRESH_UP_TO_VERSION = "1.9.4.1";

// The BUDDY and WF_TIME indexes of a stored-chunk table: "STOREDFILES" or "STOREDFILES_TEMP" (any
// other name is an InvalidArgException).
void createStoredFilesIndexes(DBSession& session, const std::string& table);

// The migrations in their order. The checks fill the VERSIONS column of WATCHEDFILES when a
// migration adds it.
void databaseUpdates(DBSession& session, ConsistencyChecks& checks);

// Compares dot-separated versions part by part, as numbers where both parts are digits ("1.10" is
// newer than "1.9"), else as text; with all common parts equal, the one with fewer parts is older.
// -1, 0 or 1.
int compareVersionNumbers(const std::string& a, const std::string& b);
// Whether a database last opened by that program version needs the auto-delete flags rebuilt: an
// empty (unknown) version, or one not newer than AUTODELETE_REFRESH_UP_TO_VERSION.
bool needsAutoDeleteRefresh(const std::string& storedVersion);

} // namespace Velmora::Databases
