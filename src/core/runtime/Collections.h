#pragma once
// The locked containers: an ordered map and set, each with a mutex of its own that every
// operation holds for its own duration only. The mutex is recursive, so an owner that holds it
// (to make several calls one step, or to walk the entries) may call the operations too.
// MapIterator walks a Map taking the mutex per call; an owner makes a walk atomic by holding the
// map's mutex around it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/Mutex.h"

namespace Velmora {

template <class K, class V>
class MapIterator;

// What Map and Set share: the entries, their mutex, copying under the other's lock, and the
// operations on the whole collection.
template <class Items>
class LockedCollection {
public:
    LockedCollection() = default;
    // Copies hold their own mutex.
    LockedCollection(const LockedCollection& other) : items(other.snapshot()) {}
    LockedCollection& operator=(const LockedCollection& other) {
        if (this != &other) {
            Items copy = other.snapshot(); // never both locks at once
            FunctionMutexLock lock(mutex);
            items.swap(copy);
        }
        return *this;
    }

    size_t size() const {
        FunctionMutexLock lock(mutex);
        return items.size();
    }
    bool empty() const {
        FunctionMutexLock lock(mutex);
        return items.empty();
    }
    void clear() {
        FunctionMutexLock lock(mutex);
        items.clear();
    }

    const Mutex& getMutex() const { return mutex; }
    // The entries themselves, for an owner that holds getMutex() while it uses them.
    Items& unlockedItems() { return items; }
    const Items& unlockedItems() const { return items; }

protected:
    Items snapshot() const {
        FunctionMutexLock lock(mutex);
        return items;
    }

    Items items;
    Mutex mutex;
};

template <class K, class V>
class Map : public LockedCollection<std::map<K, V>> {
    using Base = LockedCollection<std::map<K, V>>;

protected:
    using Base::items;
    using Base::mutex;

public:
    using Items = std::map<K, V>;
    using LockedIterator = MapIterator<K, V>;
    static constexpr uint32_t ALL = 4294967295u;

    // Stores the value under the key, replacing an earlier one.
    void set(const K& key, V value) {
        FunctionMutexLock lock(mutex);
        items.insert_or_assign(key, std::move(value));
    }
    // Copies the key's value into `value`; false (and `value` untouched) when absent.
    bool get(const K& key, V& value) const {
        FunctionMutexLock lock(mutex);
        auto found = items.find(key);
        if (found == items.end())
            return false;
        value = found->second;
        return true;
    }
    bool contains(const K& key) const {
        FunctionMutexLock lock(mutex);
        return items.count(key) != 0;
    }
    // The stored value or null; valid while the entry exists.
    V* getPointer(const K& key) {
        FunctionMutexLock lock(mutex);
        auto found = items.find(key);
        return found == items.end() ? nullptr : &found->second;
    }
    void remove(const K& key) {
        FunctionMutexLock lock(mutex);
        items.erase(key);
    }
    // Copies out and erases the entry with the smallest key; false when the map is empty.
    bool popFirst(K& key, V& value) {
        FunctionMutexLock lock(mutex);
        if (items.empty())
            return false;
        auto first = items.begin();
        key = first->first;
        value = first->second;
        items.erase(first);
        return true;
    }
    // Copies at most `count` entries, in ascending key order, into `out` (ALL: every entry).
    void copyInto(std::map<K, V>& out, uint32_t count = ALL) const {
        FunctionMutexLock lock(mutex);
        uint64_t copied = 0;
        for (auto it = items.begin(); it != items.end() && (count == ALL || copied < count); ++it, ++copied)
            out.insert_or_assign(it->first, it->second);
    }
};

template <class T>
class Set : public LockedCollection<std::set<T>> {
    using Base = LockedCollection<std::set<T>>;

protected:
    using Base::items;
    using Base::mutex;

public:
    using Items = std::set<T>;

    // True when the element was not there yet.
    bool insert(const T& element) {
        FunctionMutexLock lock(mutex);
        return items.insert(element).second;
    }
    bool contains(const T& element) const {
        FunctionMutexLock lock(mutex);
        return items.count(element) != 0;
    }
    void remove(const T& element) {
        FunctionMutexLock lock(mutex);
        items.erase(element);
    }
    // Inserts the first elements, in order, into `out` until `maximum` of them have been copied or
    // the set is exhausted.
    void copyUpTo(std::set<T>& out, size_t maximum) const {
        FunctionMutexLock lock(mutex);
        size_t copied = 0;
        for (auto it = items.begin(); it != items.end() && copied < maximum; ++it, ++copied)
            out.insert(*it);
    }
    // Adds every element to `out` (a snapshot taken under the mutex).
    void getItems(std::set<T>* out) const {
        FunctionMutexLock lock(mutex);
        out->insert(items.begin(), items.end());
    }
};

// A cursor over a Map. It holds the map's mutex only during each call, so between calls other
// threads may change the map; removing the entry under the cursor from elsewhere invalidates it.
template <class K, class V>
class MapIterator {
public:
    MapIterator(std::map<K, V>& items, const Mutex& mutex) : items(&items), mutex(&mutex) {
        FunctionMutexLock lock(mutex);
        position = items.begin();
    }
    explicit MapIterator(Map<K, V>& map) : MapIterator(map.unlockedItems(), map.getMutex()) {}

    bool hasCurrent() const {
        FunctionMutexLock lock(mutex);
        return position != items->end();
    }
    // A copy of the current key; InvalidArgException past the end.
    K getCurrentKey() const {
        FunctionMutexLock lock(mutex);
        if (position == items->end())
            THROW_EXCEPTION(InvalidArgException("The map iterator has no current entry"));
        return position->first;
    }
    // The current value, valid while its entry exists; null past the end.
    V* getCurrent() const {
        FunctionMutexLock lock(mutex);
        return position == items->end() ? nullptr : &position->second;
    }
    void next() {
        FunctionMutexLock lock(mutex);
        if (position != items->end())
            ++position;
    }
    // Erases the current entry; the cursor moves to the entry that followed it.
    void erase() {
        FunctionMutexLock lock(mutex);
        if (position != items->end())
            position = items->erase(position);
    }

private:
    typename std::map<K, V>::iterator position;
    std::map<K, V>* items;
    const Mutex* mutex;
};

} // namespace Velmora
