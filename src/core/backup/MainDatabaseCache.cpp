/*
 * Forwards a page count to the main database; an Exception is caught and logged, while other
 * exception types still reach the caller.
 */
#include "backup/MainDatabaseCache.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

namespace Velmora {

void MainDatabaseCache::setCachePages(int32_t pages) {
    try {
        Databases::getMainDatabase().setCachePages(pages);
    } catch (Exception& e) {
        LOG_WARNING_EX("Couldn't size the database's page cache", e);
    }
}

} // namespace Velmora
