#pragma once
// Object pools: costly objects (random generators, worker threads, HTTP handles, database
// connections, connections to a buddy) lent to one thread at a time.
//
// PoolBase does all the bookkeeping: it lends items out and takes them back, makes new ones within
// the hard limit, trims idle ones above the soft limit, tops the pool up to its minimum, tests idle
// items and drops those that fail. A concrete pool says only how an item is made, destroyed and
// tested. Every item is stored under a key; Pool is the form for interchangeable items, where an
// item is its own key.
//
// Locking: one re-entrant mutex per pool, held whenever the store is read or changed and across
// every destroyItem, never while an item is made or tested, never while the pool sleeps and never
// while it calls the WorkManager (which is always locked before a pool, not after).

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "platform/TimeStamp.h"
#include "platform/Timer.h"
#include "runtime/WorkManager.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Velmora {

inline constexpr uint32_t POOL_UNLIMITED = 4294967295u;

struct PoolLimits {
    uint32_t min = 0;                    // every upkeep tops the pool up to this many items
    uint32_t hardLimit = POOL_UNLIMITED; // no item is made while the pool holds this many
    uint32_t softLimit = POOL_UNLIMITED; // above this, idle free items are destroyed
    uint32_t acquireTimeoutMs = 0;       // longest wait of a check-out; 0: no limit
    uint32_t idleTimeoutMs = 10000;      // idle time after which a free item above softLimit goes
    uint32_t testAgeMs = 0;              // free items untested for longer are tested; 0: never
};

struct PoolEntry {
    TimeStamp lastTested; // entry into the pool or last passed test
    TimeStamp lastUsed;   // entry, last check-out or check-in, or taken for a test
    bool checkedOut = false;
};

// The item store: three maps kept in step, so that an item is in all of them or in none.
template <class K, class T> class TwoWayMap {
public:
    using EntryMap = std::map<T*, PoolEntry>;

    void insert(T* item, const K& key, const PoolEntry& entry) {
        auto known = entries.find(item);
        if (known != entries.end()) {
            auto reverse = itemToKey.find(item);
            if (reverse == itemToKey.end())
                THROW_EXCEPTION(Exception("Expected reverse mapping to exist"));
            if (keyDiffers(reverse->second, key))
                THROW_EXCEPTION(Exception("Cannot insert as the keys already exist with different values"));
        }
        auto forward = keyToItem.find(key);
        if (forward != keyToItem.end() && forward->second != item)
            THROW_EXCEPTION(Exception("Cannot insert as the keys already exist with different values"));
        entries[item] = entry;
        keyToItem[key] = item;
        itemToKey[item] = key;
    }

    void erase(T* item) {
        auto reverse = itemToKey.find(item);
        if (reverse != itemToKey.end()) {
            keyToItem.erase(reverse->second);
            itemToKey.erase(reverse);
        }
        entries.erase(item);
    }

    typename EntryMap::iterator findByKey(const K& key) {
        auto forward = keyToItem.find(key);
        if (forward == keyToItem.end())
            return entries.end();
        return entries.find(forward->second);
    }

    EntryMap entries;
    std::map<K, T*> keyToItem;
    std::map<T*, K> itemToKey;

private:
    static bool keyDiffers(const K& a, const K& b) { return a < b || b < a; }
};

template <class K, class T> class PoolBase;

// A scoped check-out: at its end the item goes back to its pool, or is destroyed when
// removeOnRelease was set. Movable, never copyable (two copies would give one item back twice).
template <class K, class T> class AutoCheckin {
public:
    AutoCheckin(bool removeOnRelease, T* item, PoolBase<K, T>* pool)
        : removeOnRelease(removeOnRelease), item(item), pool(pool) {}
    AutoCheckin(AutoCheckin&& other) noexcept
        : removeOnRelease(other.removeOnRelease), item(std::exchange(other.item, nullptr)), pool(other.pool) {
    }
    AutoCheckin& operator=(AutoCheckin&&) = delete;
    AutoCheckin(const AutoCheckin&) = delete;
    AutoCheckin& operator=(const AutoCheckin&) = delete;
    virtual ~AutoCheckin();

    bool removeOnRelease;
    T* item;
    PoolBase<K, T>* pool;
};

template <class K, class T> class PoolBase {
public:
    // The recurring work that runs the upkeep once background testing has been started.
    class PoolBackgroundTestingWork : public Work {
    public:
        explicit PoolBackgroundTestingWork(PoolBase* pool) : pool(pool) {}
        void doWork() override { pool->_maintain(); }
        PoolBase* pool;
    };

    explicit PoolBase(PoolLimits limits)
        : min(limits.min), hardLimit(limits.hardLimit), softLimit(limits.softLimit),
          acquireTimeoutMs(limits.acquireTimeoutMs), idleTimeoutMs(limits.idleTimeoutMs),
          testAgeMs(limits.testAgeMs) {
        if (min > hardLimit || min > softLimit)
            THROW_EXCEPTION(PoolException("Min must be <= max"));
        if (softLimit > hardLimit)
            THROW_EXCEPTION(PoolException("softLimit must be <= hardLimit"));
    }
    PoolBase(const PoolBase&) = delete;
    PoolBase& operator=(const PoolBase&) = delete;

    // Stops the testing work. Items still held are not destroyed here (destroyItem is out of
    // reach in a base destructor): a concrete pool that owns items calls removeAllItems first,
    // and one that tests in the background stops the testing before that, so that no upkeep
    // runs while the concrete part is being torn down.
    virtual ~PoolBase() { stopBackgroundTesting(); }

    // The item of the key, waiting up to waitMs for the key to arrive; null when it does not.
    // With a null key, any item (never null: it throws after acquireTimeoutMs instead).
    virtual T* checkout(const K* key, uint32_t waitMs) {
        Timer wait(waitMs);
        for (;;) {
            if (T* item = _checkout(key))
                return item;
            if (waitMs == 0)
                return nullptr;
            Thread::sleep(10);
            if (wait.isDone())
                return nullptr;
        }
    }

    // As checkout, and the item leaves the pool for good: the caller owns it.
    virtual T* checkoutAndRemove(const K* key, uint32_t waitMs) {
        T* item = checkout(key, waitMs);
        if (item) {
            FunctionMutexLock lock(mutex);
            items.erase(item);
        }
        return item;
    }

    virtual T* checkout() { return _checkout(nullptr); }

    // Gives an item back. An item the pool does not know, or one returned while the pool holds
    // more than hardLimit items, is destroyed instead of kept.
    virtual void checkin(T* item) {
        FunctionMutexLock lock(mutex);
        auto known = items.entries.find(item);
        if (known != items.entries.end() && items.entries.size() <= hardLimit) {
            known->second.checkedOut = false;
            known->second.lastUsed = TimeStamp();
            return;
        }
        _removeItem(item, true);
    }

    // Parks an item made elsewhere as a free item under the key; the pool owns it from then on.
    // A full pool refuses (also a replacement under an existing key) and the caller keeps it.
    void addItem(const K& key, T* item) {
        FunctionMutexLock lock(mutex);
        if (items.entries.size() >= hardLimit)
            THROW_EXCEPTION(PoolException("Pool has reached maximum size - cannot add another item"));
        _addItem(key, item, false);
    }

    AutoCheckin<K, T> autoCheckout(bool removeOnRelease) {
        return AutoCheckin<K, T>(removeOnRelease, checkout(), this);
    }

    AutoCheckin<K, T> autoCheckout(const K* key, uint32_t waitMs) {
        return AutoCheckin<K, T>(false, checkout(key, waitMs), this);
    }

    uint32_t getItemCount() const {
        FunctionMutexLock lock(mutex);
        return static_cast<uint32_t>(items.entries.size());
    }

    std::vector<T*> getAllItems() const {
        FunctionMutexLock lock(mutex);
        std::vector<T*> all;
        all.reserve(items.entries.size());
        for (const auto& [item, entry] : items.entries)
            all.push_back(item);
        return all;
    }

    // Takes every item out: free ones are destroyed now, checked-out ones when they come back.
    // A negative wait returns at once whether the pool is empty.
    bool removeAllItems(int32_t waitMs) {
        FunctionMutexLock lock(mutex);
        for (T* item : getAllItems())
            _removeItem(item, false);
        if (waitMs < 0)
            return items.entries.empty();
        Timer wait(static_cast<uint64_t>(waitMs));
        for (;;) {
            if (items.entries.empty())
                return true;
            if (waitMs != 0 && wait.isDone())
                return false;
            Thread::sleep(1);
        }
    }

    // Hands the upkeep to a recurring work at low priority; check-outs no longer run it.
    void startBackgroundTesting(WorkManager* manager, uint32_t periodMs) {
        PoolBackgroundTestingWork* work;
        {
            FunctionMutexLock lock(mutex);
            work = new PoolBackgroundTestingWork(this);
            testWork.store(work);
            workManager.store(manager);
        }
        work->params.setPriority(PRIORITY_LOW);
        manager->addRecurringWork(work, periodMs, WorkGroups(), WorkManager::RUN_AFTER_PERIOD);
    }

    void stopBackgroundTesting() {
        Work* work = testWork.exchange(nullptr);
        if (!work)
            return;
        try {
            workManager.load()->destroyRecurringWork(work, 60000);
        } catch (ExceptionWithLine& e) {
            LOG_WARNING_EX("Caught exception in stopBackgroundTesting: " + e.getMessage(), e);
        } catch (std::exception& e) {
            LOG_WARNING(std::string("Caught exception in stopBackgroundTesting: ") + e.what());
        }
    }

    uint32_t getMin() const { return min; }
    uint32_t getHardLimit() const { return hardLimit; }
    uint32_t getSoftLimit() const { return softLimit; }
    uint32_t getAcquireTimeoutMs() const { return acquireTimeoutMs; }
    uint32_t getIdleTimeoutMs() const { return idleTimeoutMs; }
    uint32_t getTestAgeMs() const { return testAgeMs; }
    bool isBackgroundTesting() const { return testWork.load() != nullptr; }
    // Whether the item is in the pool and lent out (or under test).
    bool isCheckedOut(T* item) const {
        FunctionMutexLock lock(mutex);
        auto known = items.entries.find(item);
        return known != items.entries.end() && known->second.checkedOut;
    }

    // Called by AutoCheckin; public so that the scope object needs no friendship.
    void _removeItem(T* item, bool evenIfCheckedOut) {
        FunctionMutexLock lock(mutex);
        auto known = items.entries.find(item);
        if (!evenIfCheckedOut && known != items.entries.end() && known->second.checkedOut) {
            items.erase(item);
            LOG_DEBUG(3,
                      "Couldn't delete item from pool as it is checked out - will get destroyed on check in");
            return;
        }
        items.erase(item);
        // An interruption is swallowed here too: the thread's flag stays set, so its next
        // interruption point throws again, and a check-in from a scope's end must not throw.
        try {
            destroyItem(item);
        } catch (ExceptionWithLine& e) {
            LOG_WARNING_EX("Caught exception when trying to destroy object from pool: " + e.getMessage(), e);
        } catch (std::exception& e) {
            LOG_WARNING(std::string("Caught exception when trying to destroy object from pool: ") + e.what());
        }
    }

    // The upkeep: test idle items, trim above the soft limit, top up to the minimum.
    void _maintain() {
        _testIdleItems();
        _shrinkToSoftLimit();
        if (min > 0) {
            try {
                _growToMin();
            } catch (ExceptionWithLine& e) {
                LOG_WARNING_EX(
                    "Caught exception when trying to increase size of object pool: " + e.getMessage(), e);
            } catch (std::exception& e) {
                LOG_WARNING(std::string("Caught exception when trying to increase size of object pool: ") +
                            e.what());
            }
        }
    }

protected:
    virtual bool canCreateItem() = 0;
    virtual T* createItemWithKey(K& key) = 0;
    virtual void destroyItem(T* item) = 0;
    virtual bool testItem(T* /*item*/) { return true; }

    // Waits for an item, making one when the pool may. With a key: null at once when the key is
    // not in the pool; otherwise waits for its item to come free.
    T* _checkout(const K* key) {
        TimeStamp start;
        for (;;) {
            if (!testWork.load())
                _maintain();
            T* item;
            if (!key) {
                item = _takeFreeItem();
            } else {
                bool found = false;
                item = _takeFreeItemForKey(key, found);
                if (!found)
                    return nullptr;
            }
            if (item)
                return item;
            if ((item = _createItem(true)))
                return item;
            Thread::sleep(100 + backOffJitterMs());
            if (acquireTimeoutMs != 0 && start.isOutOfDateMs(acquireTimeoutMs))
                THROW_EXCEPTION(PoolException("Cannot acquire resource from object - took longer than " +
                                              uitos(acquireTimeoutMs) + " ms"));
        }
    }

    T* _takeFreeItem() {
        FunctionMutexLock lock(mutex);
        for (auto& [item, entry] : items.entries) {
            if (!entry.checkedOut) {
                entry.checkedOut = true;
                entry.lastUsed = TimeStamp();
                return item;
            }
        }
        return nullptr;
    }

    T* _takeFreeItemForKey(const K* key, bool& found) {
        FunctionMutexLock lock(mutex);
        auto place = items.findByKey(*key);
        found = place != items.entries.end();
        if (!found || place->second.checkedOut)
            return nullptr;
        place->second.checkedOut = true;
        place->second.lastUsed = TimeStamp();
        return place->first;
    }

    // Makes an item unless the pool may not or is full. The count is read before the item is made
    // and the lock is not held meanwhile, so racing creators can pass hardLimit; check-in corrects it.
    T* _createItem(bool checkedOut) {
        if (!canCreateItem())
            return nullptr;
        if (getItemCount() >= hardLimit)
            return nullptr;
        K key{};
        T* item = createItemWithKey(key);
        if (!item)
            THROW_EXCEPTION(PoolException("created object was null"));
        _addItem(key, item, checkedOut);
        return item;
    }

    void _addItem(const K& key, T* item, bool checkedOut) {
        FunctionMutexLock lock(mutex);
        auto previous = items.keyToItem.find(key);
        if (previous != items.keyToItem.end() && previous->second != item)
            _removeItem(previous->second, false);
        TimeStamp now;
        items.insert(item, key, PoolEntry{now, now, checkedOut});
    }

    // Tests every free item whose last passed test lies more than testAgeMs back. The items are
    // marked checked out first, so that no check-out receives one under test. A test that throws
    // counts as failed; an interruption puts the untested items back and passes on.
    void _testIdleItems() {
        if (testAgeMs == 0)
            return;
        std::vector<T*> due;
        {
            FunctionMutexLock lock(mutex);
            TimeStamp now;
            for (auto& [item, entry] : items.entries) {
                if (!entry.checkedOut && entry.lastTested.isOutOfDateMs(testAgeMs)) {
                    entry.checkedOut = true;
                    entry.lastUsed = now;
                    due.push_back(item);
                }
            }
        }
        for (size_t i = 0; i < due.size(); ++i) {
            T* item = due[i];
            bool passed = false;
            try {
                passed = testItem(item);
            } catch (ThreadInterruptedException&) {
                for (size_t j = i; j < due.size(); ++j)
                    checkin(due[j]);
                throw;
            } catch (ExceptionWithLine& e) {
                LOG_WARNING_EX("Test of item in pool threw: " + e.getMessage(), e);
            } catch (std::exception& e) {
                LOG_WARNING(std::string("Test of item in pool threw: ") + e.what());
            }
            if (passed) {
                {
                    FunctionMutexLock lock(mutex);
                    auto known = items.entries.find(item);
                    if (known != items.entries.end())
                        known->second.lastTested = TimeStamp();
                }
                checkin(item);
            } else {
                LOG_DEBUG(4, "Test failed for item in pool - removing now");
                _removeItem(item, true);
            }
        }
    }

    void _shrinkToSoftLimit() {
        int64_t excess = static_cast<int64_t>(getItemCount()) - static_cast<int64_t>(softLimit);
        if (excess < 1)
            return;
        FunctionMutexLock lock(mutex);
        std::vector<T*> idle;
        for (auto& [item, entry] : items.entries) {
            if (static_cast<int64_t>(idle.size()) >= excess)
                break;
            if (!entry.checkedOut && entry.lastUsed.isOutOfDateMs(idleTimeoutMs))
                idle.push_back(item);
        }
        for (T* item : idle)
            _removeItem(item, true);
    }

    void _growToMin() {
        if (min == 0 || !canCreateItem())
            return;
        uint32_t count = getItemCount();
        for (uint32_t i = count; i < min; ++i)
            _createItem(false);
    }

    // The pseudo-random part of the check-out back-off: 0 to 99 ms, drawn afresh each time.
    static uint32_t backOffJitterMs() {
        thread_local std::minstd_rand generator(std::random_device{}());
        return static_cast<uint32_t>(generator() % 100);
    }

    mutable Mutex mutex;
    std::atomic<WorkManager*> workManager{nullptr};
    TwoWayMap<K, T> items;
    uint32_t min;
    uint32_t hardLimit;
    uint32_t softLimit;
    uint32_t acquireTimeoutMs;
    uint32_t idleTimeoutMs;
    uint32_t testAgeMs;
    std::atomic<Work*> testWork{nullptr};
};

template <class K, class T> AutoCheckin<K, T>::~AutoCheckin() {
    if (!item)
        return;
    if (removeOnRelease)
        pool->_removeItem(item, true);
    else
        pool->checkin(item);
}

// A pool of interchangeable items: each item is its own key.
template <class T> class Pool : public PoolBase<T*, T> {
public:
    explicit Pool(PoolLimits limits) : PoolBase<T*, T>(limits) {}

protected:
    bool canCreateItem() override { return true; }
    T* createItemWithKey(T*& key) override {
        T* item = createItem();
        key = item;
        return item;
    }
    bool testItem(T* item) override = 0;
    virtual T* createItem() = 0;
};

template <class T> using PoolAutoCheckin = AutoCheckin<T*, T>;

} // namespace Velmora
