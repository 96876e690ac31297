#pragma once
// The switch of the local database's page cache that the backup manager installs for the
// large-cache scopes of long passes (LargeDBCacheScope): every pooled connection takes the new
// size at its next transaction, so a connection lent out now keeps its size until it comes back.
// A failure to size it is logged; the pass goes on with the cache it has.

#include "watch/LargeDBCacheScope.h"

namespace Velmora {

class MainDatabaseCache : public LargeDBCache {
public:
    void setCachePages(int32_t pages) override;
};

} // namespace Velmora
