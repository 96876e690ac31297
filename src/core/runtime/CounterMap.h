#pragma once
// Small counting helpers shared by the work manager and others.
//
// CounterMap keeps a positive count per key: a key is present exactly while its count is above 0.
// Decrementer takes one off a counter when its scope ends, however the scope is left.

#include "platform/Exceptions.h"
#include "platform/Mutex.h"

#include <cstddef>
#include <cstdint>
#include <map>

namespace Velmora {

template <class K> class CounterMap {
public:
    // The mutex is borrowed, never owned; null means the owner serialises the calls itself.
    CounterMap(bool ignoreBelowZero, const Mutex* mutex) : ignoreBelowZero(ignoreBelowZero), mutex(mutex) {}
    CounterMap(const CounterMap&) = delete;
    CounterMap& operator=(const CounterMap&) = delete;

    int32_t increment(const K& key) {
        FunctionMutexLock lock(mutex);
        return ++counts[key];
    }

    // A missing key gives 0 when below-zero is ignored; otherwise it is a caller's mistake.
    int32_t decrement(const K& key) {
        FunctionMutexLock lock(mutex);
        auto found = counts.find(key);
        if (found == counts.end()) {
            if (ignoreBelowZero)
                return 0;
            THROW_EXCEPTION(InvalidArgException("Tried to decrement below zero"));
        }
        if (found->second > 1)
            return --found->second;
        counts.erase(found);
        return 0;
    }

    int32_t get(const K& key) const {
        FunctionMutexLock lock(mutex);
        auto found = counts.find(key);
        return found == counts.end() ? 0 : found->second;
    }

    // The number of keys counted.
    size_t size() const {
        FunctionMutexLock lock(mutex);
        return counts.size();
    }

    void clear() {
        FunctionMutexLock lock(mutex);
        counts.clear();
    }

    // A copy of the keys with their counts, for diagnostics and tests.
    std::map<K, int32_t> snapshot() const {
        FunctionMutexLock lock(mutex);
        return counts;
    }

private:
    bool ignoreBelowZero;
    std::map<K, int32_t> counts;
    const Mutex* mutex;
};

template <class T> class Decrementer {
public:
    explicit Decrementer(T* counter, const Mutex* mutex = nullptr) : counter(counter), mutex(mutex) {}
    Decrementer(const Decrementer&) = delete;
    Decrementer& operator=(const Decrementer&) = delete;
    virtual ~Decrementer() {
        FunctionMutexLock lock(mutex);
        --*counter;
    }

private:
    T* counter;
    const Mutex* mutex;
};

} // namespace Velmora
