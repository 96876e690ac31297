#pragma once
// Bounded caches that drop the least recently used entry when they are full.
//
// LRUCacheBase keeps all of the bookkeeping, the locking and the eviction; the classes built on it
// only say how a value is measured (itemSize), what happens to a value that leaves (itemRemoved)
// and whether the entries are saved in XML:
//   SimpleLRUCache  in memory; every value counts 1, so the size limit is a count limit
//   LRUCacheS       entries with their recorded sizes and last-use times saved in the owner's XML
//   LRUFileCache    (LRUFileCache.h) an LRUCacheS of files that the cache owns
//
// A size is measured once, when its entry enters the cache, and that recorded size is what leaves
// with it. Entries used within one millisecond share their last-use time; among them the one that
// received the time first is evicted first.
//
// XML form of a saved cache (the MapSComplex form):
//   <Name><item><key>KEY</key><value><Entry size=".." lastUsed="<ticks>" item="..."></Entry>
//   </value></item>...</Name>
// where KEY is the key's own element. Only the entries are saved; the limits, the name and the
// duplicate rule come from the constructor, everything else is rebuilt when the entries are read.
//
// Each cache has one lock, the recursive mutex of its entries map; every operation holds it for
// its whole run, itemSize and itemRemoved included.

#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Mutex.h"
#include "platform/TimeStamp.h"
#include "runtime/Serialisable.h"
#include "runtime/SerialisableCollections.h"
#include "runtime/XmlAttributes.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Velmora {

// The text of a cached value in the "item" attribute. Values with an attribute text form (a
// FilePath: its UTF-8 text) use it; the values of the in-memory caches have none and raise
// InvalidArgException "No impl!", as those caches are never written.
template <class V> std::string LRUCacheSerialiseXMLAttribute(const V& value) {
    if constexpr (HasXMLAttributeText<V>) {
        return serialiseXMLAttribute(value);
    } else {
        (void)value;
        THROW_EXCEPTION(InvalidArgException("No impl!"));
    }
}

template <class V> V LRUCacheDeserialiseXMLAttribute(const std::string& text) {
    if constexpr (HasXMLAttributeText<V>) {
        return deserialiseXMLAttribute<V>(text);
    } else {
        (void)text;
        THROW_EXCEPTION(InvalidArgException("No impl!"));
    }
}

template <class K, class V, class KS> class LRUCacheBase {
public:
    // One cached value with the size recorded when it entered and the time of its last use.
    class Entry : public Serialisable {
    public:
        Entry() = default;
        Entry(V item, uint64_t size, TimeStamp lastUsed)
            : item(std::move(item)), size(size), lastUsed(lastUsed) {}

        void serialise(xmlw::XmlStream& x) const override {
            x << xmlw::tag("Entry") << xmlw::attr("size") << serialiseXMLAttribute(static_cast<int64_t>(size))
              << xmlw::attr("lastUsed") << serialiseXMLAttribute(lastUsed) << xmlw::attr("item")
              << LRUCacheSerialiseXMLAttribute(item) << xmlw::endtag();
        }

        // False when the element at the cursor is not an "Entry" or lacks "size" or "lastUsed", or
        // when an attribute cannot be converted; an "Entry" without "item" raises Exception
        // "Assertion failed.".
        bool deSerialise(XmlReader* reader) override {
            XMLNodeOrElement* element = getXMLElement(reader, "Entry", true);
            if (!element)
                return false;
            try {
                size = static_cast<uint64_t>(
                    deserialiseXMLAttribute<int64_t>(requiredAttribute(*element, "size")));
                lastUsed = deserialiseXMLAttribute<TimeStamp>(requiredAttribute(*element, "lastUsed"));
                auto itemText = element->attributes.find("item");
                if (itemText == element->attributes.end())
                    THROW_EXCEPTION(Exception("Assertion failed."));
                item = LRUCacheDeserialiseXMLAttribute<V>(itemText->second);
            } catch (InvalidArgException&) {
                return false;
            }
            return true;
        }

        V item{};
        uint64_t size = 0;
        TimeStamp lastUsed{0};

    private:
        static const std::string& requiredAttribute(const XMLNodeOrElement& element,
                                                    const std::string& name) {
            auto found = element.attributes.find(name);
            if (found == element.attributes.end())
                THROW_EXCEPTION(InvalidArgException("Attribute " + name + " not found in XML element"));
            return found->second;
        }
    };

    using Entries = MapSComplex<K, Entry, KS, SerialiserUsingSerialisable<Entry>>;

    LRUCacheBase(uint64_t maxSize, uint32_t maxCount, const std::string& name, bool allowDuplicateValues)
        : allowDuplicateValues(allowDuplicateValues), name(name), maxSize(maxSize), maxCount(maxCount),
          entries(name) {}
    // Drops the entries without calling itemRemoved: a file cache's files outlive the object.
    virtual ~LRUCacheBase() = default;
    LRUCacheBase(const LRUCacheBase&) = delete;
    LRUCacheBase& operator=(const LRUCacheBase&) = delete;

    // Copies the key's value into `value` and makes the entry the most recently used; false, with
    // nothing changed, for an absent key.
    virtual bool get(K key, V& value) {
        FunctionMutexLock lock(entries.getMutex());
        const Entry* entry = findEntry(key);
        if (!entry)
            return false;
        value = entry->item;
        _touch(key);
        return true;
    }

    // Stores a new entry, first evicting the least recently used entries until it fits. A key
    // already cached, or (with duplicates refused) a value already cached, raises
    // InvalidArgException before anything changes; so does a failure of itemSize. A value larger
    // than the whole cache empties it and is stored alone, with a warning.
    void add(K key, V value) {
        FunctionMutexLock lock(entries.getMutex());
        if (findEntry(key))
            THROW_EXCEPTION(InvalidArgException("Cannot add item as it is already added to cache"));
        if (!allowDuplicateValues && values.count(value) != 0)
            THROW_EXCEPTION(InvalidArgException("Cannot add value as it is already added to cache"));
        uint64_t size = itemSize(value);
        while (!_hasRoomFor(size))
            if (!_removeLastUsed())
                break;
        totalSize += size;
        values.insert(value);
        entries.unlockedItems().insert_or_assign(key, Entry(std::move(value), size, TimeStamp(0)));
        _touch(key);
    }

    // Removes the key's entry, calling itemRemoved with its value; false for an absent key.
    bool remove(K key) {
        FunctionMutexLock lock(entries.getMutex());
        auto& items = entries.unlockedItems();
        auto found = items.find(key);
        if (found == items.end())
            return false;
        totalSize -= found->second.size;
        values.erase(found->second.item);
        _removeFromUsageIndex(key);
        // The value is handed over while its entry is still stored; the entry goes whatever
        // itemRemoved does, so that the index and the entries keep the same keys.
        try {
            itemRemoved(found->second.item);
        } catch (...) {
            items.erase(found);
            throw;
        }
        items.erase(found);
        return true;
    }

    // Removes every entry last used before the cut-off; one used exactly at it stays.
    void removeOlderThan(TimeStamp cutOff) {
        FunctionMutexLock lock(entries.getMutex());
        std::map<K, Entry> copy;
        entries.copyInto(copy);
        for (const auto& [key, entry] : copy)
            if (entry.lastUsed.getTicks() < cutOff.getTicks())
                remove(key);
    }

    size_t getCount() const { return entries.size(); }
    uint64_t getTotalSize() const {
        FunctionMutexLock lock(entries.getMutex());
        return totalSize;
    }
    uint64_t getMaxSize() const { return maxSize; }
    uint32_t getMaxCount() const { return maxCount; }
    const std::string& getName() const { return name; }
    // The keys from the next to be evicted to the most recently used.
    std::vector<K> keysInEvictionOrder() const {
        FunctionMutexLock lock(entries.getMutex());
        std::vector<K> keys;
        for (const auto& [time, key] : usageIndex)
            keys.push_back(key);
        return keys;
    }
    // The entry's recorded size and last use; false for an absent key. Marks nothing used.
    bool peekEntry(const K& key, uint64_t& size, TimeStamp& lastUsed) const {
        FunctionMutexLock lock(entries.getMutex());
        const Entry* entry = findEntry(key);
        if (!entry)
            return false;
        size = entry->size;
        lastUsed = entry->lastUsed;
        return true;
    }

protected:
    virtual uint64_t itemSize(const V& value) = 0;
    // Called once for every entry that leaves through eviction, remove or removeOlderThan, with
    // the cache's lock held.
    virtual void itemRemoved(const V& value) = 0;

    // Derives the index, the held values and the total size from the entries, for a cache whose
    // entries were just read.
    void rebuildFromEntries() {
        FunctionMutexLock lock(entries.getMutex());
        usageIndex.clear();
        values.clear();
        totalSize = 0;
        // In ascending key order, so that saved entries sharing one time leave in key order.
        for (const auto& [key, entry] : entries.unlockedItems()) {
            usageIndex.emplace(entry.lastUsed, key);
            values.insert(entry.item);
            totalSize += entry.size;
        }
    }

    const bool allowDuplicateValues;
    const std::string name;
    const uint64_t maxSize;
    uint64_t totalSize = 0;
    const uint32_t maxCount;
    Entries entries;
    std::multimap<TimeStamp, K> usageIndex;
    std::set<V> values;

private:
    const Entry* findEntry(const K& key) const {
        const auto& items = entries.unlockedItems();
        auto found = items.find(key);
        return found == items.end() ? nullptr : &found->second;
    }
    Entry& requireEntry(const K& key) {
        auto& items = entries.unlockedItems();
        auto found = items.find(key);
        if (found == items.end())
            THROW_EXCEPTION(Exception("Assertion failed."));
        return found->second;
    }

    bool _hasRoomFor(uint64_t size) {
        // Written so that a size near the 64-bit limit cannot wrap the sum.
        if (size <= maxSize && totalSize <= maxSize - size && entries.size() < maxCount)
            return true;
        if (!entries.empty())
            return false;
        LOG_WARNING("Item to be added to cache " + name + " is larger than the cache - will add");
        return true;
    }

    // Evicts the entry used least recently; false when there is none.
    bool _removeLastUsed() {
        if (usageIndex.empty()) {
            LOG_WARNING("Expected to find items in cache to removeLastUsed");
            return false;
        }
        K oldest = usageIndex.begin()->second;
        remove(oldest);
        return true;
    }

    void _touch(const K& key) {
        Entry& entry = requireEntry(key);
        _removeFromUsageIndex(key);
        entry.lastUsed = TimeStamp();
        // A multimap inserts after the pairs with an equal time: first come, first evicted.
        usageIndex.emplace(entry.lastUsed, key);
    }

    void _removeFromUsageIndex(const K& key) {
        const Entry& entry = requireEntry(key);
        auto [first, last] = usageIndex.equal_range(entry.lastUsed);
        for (auto it = first; it != last; ++it)
            if (it->second == key) {
                usageIndex.erase(it);
                return;
            }
    }
};

template <class K, class V> class LRUCache : public LRUCacheBase<K, V, DummySerialiser<K>> {
public:
    using LRUCacheBase<K, V, DummySerialiser<K>>::LRUCacheBase;
};

// In memory, unnamed; every value counts 1.
template <class K, class V> class SimpleLRUCache : public LRUCache<K, V> {
public:
    SimpleLRUCache(uint32_t maxCount, bool allowDuplicateValues)
        : LRUCache<K, V>(maxCount, maxCount, "", allowDuplicateValues) {}

protected:
    uint64_t itemSize(const V&) override { return 1; }
    void itemRemoved(const V&) override {}
};

// A cache whose entries are saved in, and read back from, the owner's XML.
template <class K, class V>
class LRUCacheS : public Serialisable, public LRUCacheBase<K, V, SerialiserUsingSerialisable<K>> {
    using Base = LRUCacheBase<K, V, SerialiserUsingSerialisable<K>>;

public:
    using Base::Base;

    void serialise(xmlw::XmlStream& x) const override { this->entries.serialise(x); }

    // False, reading nothing, when the cache's element is not at the cursor. The entries read are
    // taken as saved, with their sizes and times and even beyond the limits (the next add evicts
    // down to them); nothing is measured. A reading that fails part-way keeps the entries read so
    // far, consistently indexed, and raises the failure.
    bool deSerialise(XmlReader* reader) override {
        bool read = false;
        try {
            read = this->entries.deSerialise(reader);
        } catch (...) {
            this->rebuildFromEntries();
            throw;
        }
        this->rebuildFromEntries();
        return read;
    }
};

} // namespace Velmora
