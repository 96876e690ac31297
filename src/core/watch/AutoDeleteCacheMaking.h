#pragma once
// What the file watcher asks of the version archive when it is given no auto-delete cache: one of
// its own, on the watcher's keep-local rule, which the watcher owns and hands to its snapshotter
// and its deletion routines. The archive's maker implements it and is the installed one while it
// lives (the root object holds one from before it makes the watcher); with none installed, a
// watcher given no cache has none.

#include "platform/FilePath.h"

#include <functional>
#include <memory>

namespace Velmora {

class AutoDeleteCache;
class AutoDeleteCacheControl;
class AutoDeleteCacheSnapshots;
class AutoDeleteVersionRemoval;

class AutoDeleteCacheMaking {
public:
    // True for a path whose versions keep no local copy.
    using AutoDeleteRule = std::function<bool(const FilePath& path)>;

    // A cache made, and the parts of it that the watcher hands on; all null for none. The owner
    // ends the cache, where only the archive knows its type.
    struct Made {
        std::shared_ptr<AutoDeleteCache> cache;
        AutoDeleteCacheControl* control = nullptr;
        AutoDeleteCacheSnapshots* snapshots = nullptr;
        AutoDeleteVersionRemoval* removal = nullptr;
    };

    virtual ~AutoDeleteCacheMaking() = default;
    virtual Made makeAutoDeleteCache(AutoDeleteRule isAutoDelete) = 0;
};

// The maker must outlive its installation; clearing takes it away only if it is still installed.
void setAutoDeleteCacheMaking(AutoDeleteCacheMaking* making);
void clearAutoDeleteCacheMaking(AutoDeleteCacheMaking* making);
AutoDeleteCacheMaking* getAutoDeleteCacheMaking();

} // namespace Velmora
