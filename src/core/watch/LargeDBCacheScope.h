#pragma once
// The large database page cache for long passes over many rows (a folder scan, the history
// clean-up): while at least one LargeDBCacheScope lives, in any thread, the database runs with
// DB_LARGE_CACHE_SIZE pages; the default size returns when the last one ends. The switch itself
// belongs to whoever sizes the database's connections, which installs a LargeDBCache; without
// one, the scopes are only counted.

#include <cstdint>

namespace Velmora {

class LargeDBCache {
public:
    virtual ~LargeDBCache() = default;
    // The number of pages every connection is to use from now on.
    virtual void setCachePages(int32_t pages) = 0;
};

// Null uninstalls it. The object must outlive its use.
void setLargeDBCache(LargeDBCache* cache);

class LargeDBCacheScope {
public:
    LargeDBCacheScope();
    ~LargeDBCacheScope();
    LargeDBCacheScope(const LargeDBCacheScope&) = delete;
    LargeDBCacheScope& operator=(const LargeDBCacheScope&) = delete;

    // The scopes alive now.
    static uint32_t getOpenCount();
};

} // namespace Velmora
