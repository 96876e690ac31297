/*
 * Each request builds a new AutoDeleteCache and returns three interface pointers to that one
 * object, with its ownership alongside them in the same result.
 */
#include "archive/AutoDeleteCacheMaker.h"

#include "archive/AutoDeleteCache.h"

#include <utility>

namespace Velmora {

AutoDeleteCacheMaker::AutoDeleteCacheMaker() {
    setAutoDeleteCacheMaking(this);
}

AutoDeleteCacheMaker::~AutoDeleteCacheMaker() {
    clearAutoDeleteCacheMaking(this);
}

AutoDeleteCacheMaking::Made AutoDeleteCacheMaker::makeAutoDeleteCache(AutoDeleteRule isAutoDelete) {
    auto cache = std::make_shared<AutoDeleteCache>(std::move(isAutoDelete));
    Made made;
    made.control = cache.get();
    made.snapshots = cache.get();
    made.removal = cache.get();
    // Moved last, because a moved-from shared pointer is null and get() would then yield null
    // interfaces.
    made.cache = std::move(cache);
    return made;
}

} // namespace Velmora
