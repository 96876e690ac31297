/*
 * Holds one atomic, non-owning pointer to the shared database; callers of the getter receive a
 * reference or an exception, never a null pointer.
 */
#include "database/MainDatabase.h"

#include "platform/Exceptions.h"

#include <atomic>

namespace Velmora::Databases {

namespace {
std::atomic<Database*> mainDatabase{nullptr};
}

void setMainDatabase(Database* database) {
    mainDatabase.store(database);
}

Database& getMainDatabase() {
    Database* database = mainDatabase.load();
    if (!database)
        THROW_EXCEPTION(DatabaseException("No database is open"));
    return *database;
}

} // namespace Velmora::Databases
