#pragma once
// Pools that never make items themselves: objects arrive from elsewhere, wait under a key until
// the thread that expects them claims them, and (in the time-limited form) are dropped when
// nobody claims them in time.
//
// PoolContainer: items enter only through addItem and are claimed by key (checkout with a key and
// a wait, checkoutAndRemove to take one for good). TimeLimitedContainer: a free item that has waited
// longer than the test age is destroyed at the next upkeep, since its test always fails; with
// background testing every P ms and test age A, an unclaimed item goes between A and A + P after
// it arrived. A check-in does not renew the arrival time. A test age of 0 switches expiry off.

#include "platform/Exceptions.h"
#include "runtime/Pool.h"

#include <cstdint>

namespace Velmora {

template <class K, class T> class PoolContainer : public PoolBase<K, T> {
public:
    PoolContainer(uint32_t hardLimit, uint32_t acquireTimeoutMs, uint32_t testAgeMs)
        : PoolBase<K, T>(containerLimits(hardLimit, acquireTimeoutMs, testAgeMs)) {}

protected:
    bool canCreateItem() override { return false; }
    T* createItemWithKey(K&) override { THROW_EXCEPTION(Exception("Should not get called")); }
    bool testItem(T* item) override = 0;

private:
    static PoolLimits containerLimits(uint32_t hardLimit, uint32_t acquireTimeoutMs, uint32_t testAgeMs) {
        PoolLimits limits;
        limits.min = 0;
        limits.hardLimit = hardLimit;
        limits.softLimit = hardLimit;
        limits.acquireTimeoutMs = acquireTimeoutMs;
        limits.idleTimeoutMs = 0;
        limits.testAgeMs = testAgeMs;
        return limits;
    }
};

// A class built on it supplies destroyItem and calls removeAllItems(-1) in its own destructor.
template <class K, class T> class TimeLimitedContainer : public PoolContainer<K, T> {
public:
    TimeLimitedContainer(uint32_t hardLimit, uint32_t acquireTimeoutMs, uint32_t testAgeMs)
        : PoolContainer<K, T>(hardLimit, acquireTimeoutMs, testAgeMs) {}

protected:
    // Every test fails: an item that has waited out the test age expires.
    bool testItem(T*) override { return false; }
};

} // namespace Velmora
