#include "watch/LargeDBCacheScope.h"

#include "platform/Mutex.h"
#include "platform/Settings.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<LargeDBCache*> installedCache{nullptr};
// The count and the switch change together, so two threads never leave the wrong size behind.
Mutex& scopeMutex() {
    static Mutex mutex;
    return mutex;
}
uint32_t openScopes = 0;
} // namespace

void setLargeDBCache(LargeDBCache* cache) {
    installedCache.store(cache);
}

LargeDBCacheScope::LargeDBCacheScope() {
    FunctionMutexLock lock(scopeMutex());
    if (openScopes++ == 0)
        if (LargeDBCache* cache = installedCache.load())
            cache->setCachePages(DB_LARGE_CACHE_SIZE);
}

LargeDBCacheScope::~LargeDBCacheScope() {
    FunctionMutexLock lock(scopeMutex());
    if (--openScopes == 0)
        if (LargeDBCache* cache = installedCache.load())
            cache->setCachePages(DB_DEFAULT_CACHE_SIZE);
}

uint32_t LargeDBCacheScope::getOpenCount() {
    FunctionMutexLock lock(scopeMutex());
    return openScopes;
}

} // namespace Velmora
