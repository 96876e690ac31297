#pragma once
// AutoDeleteCacheMaker: the version archive's auto-delete caches for file watchers made without
// one: an AutoDeleteCache on the watcher's keep-local rule, with no locations until they are
// given. Making the maker installs it as the process's AutoDeleteCacheMaking; destroying it takes
// it away again. Declared before the watchers it makes caches for, so that it outlives their
// making.

#include "watch/AutoDeleteCacheMaking.h"

namespace Velmora {

class AutoDeleteCacheMaker : public AutoDeleteCacheMaking {
public:
    AutoDeleteCacheMaker();
    ~AutoDeleteCacheMaker() override;
    AutoDeleteCacheMaker(const AutoDeleteCacheMaker&) = delete;
    AutoDeleteCacheMaker& operator=(const AutoDeleteCacheMaker&) = delete;

    Made makeAutoDeleteCache(AutoDeleteRule isAutoDelete) override;
};

} // namespace Velmora
