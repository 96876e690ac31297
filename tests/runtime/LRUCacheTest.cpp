/*
 * Exercises an LRU cache through small subclasses that say how large a value is and record the
 * values handed to the removal hook. An add checks for duplicates and measures the value before it
 * evicts anything, then makes room by dropping the entries with the oldest use time. A fake clock
 * sets those times, so tests can create both distinct times and ties. The saved variant writes its
 * entries with size and last use to XML, and another cache rebuilds the eviction order from them.
 * Limits are applied by adding, not by reading.
 */
#include "runtime/LRUCache.h"

#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "watch/WatchedVersionID.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace Velmora {
namespace {

using Testing::FakeClock;
using Testing::LogFileCapture;
using Testing::messageOfThrown;

// A cache whose values count their length and which records every value that leaves.
class RecordingCache : public LRUCache<int, std::string> {
public:
    // The size limit is in bytes of value and the count limit in entries. With allowDuplicates
    // false, a value already held under another key is refused.
    RecordingCache(uint64_t maxSize, uint32_t maxCount, bool allowDuplicates = true)
        : LRUCache<int, std::string>(maxSize, maxCount, "Recording", allowDuplicates) {}
    ~RecordingCache() override = default;

    std::vector<std::string> removed;
    // Makes the next measurement throw, so a test can show that an add which fails while measuring
    // leaves the cache as it was.
    bool failToMeasure = false;

protected:
    uint64_t itemSize(const std::string& value) override {
        if (failToMeasure)
            THROW_EXCEPTION(FileException("Couldn't get file size of " + value));
        return value.size();
    }
    // Runs for evictions and for explicit removals alike, so the order in this vector is the order
    // in which values left.
    void itemRemoved(const std::string& value) override { removed.push_back(value); }
};

// The saved kind, keyed like the decompression cache.
class SavedCache : public LRUCacheS<WatchedVersionID, std::string> {
public:
    // Duplicates are off, so one value cannot be stored under two ids.
    SavedCache(uint64_t maxSize, uint32_t maxCount)
        : LRUCacheS<WatchedVersionID, std::string>(maxSize, maxCount, "SavedCache", false) {}

    std::vector<std::string> removed;

protected:
    uint64_t itemSize(const std::string& value) override { return value.size(); }
    void itemRemoved(const std::string& value) override { removed.push_back(value); }
};

// With the default path, ids differ in the version alone. Two calls with one version therefore
// give equal keys, which lets tests look up an entry with a freshly built id, and keys sort by
// version number.
WatchedVersionID versionId(uint32_t version, const std::string& path = "cGF0aA==") {
    return WatchedVersionID(WatchedFileRun(UniqueID("owner"), FilePathEncrypted(path), TimeStamp(5)), version,
                            TimeStamp(7), 100, bytes("\x01\x02\x03\x04", 4), bytes("\x05\x06\x07\x08", 4),
                            60);
}

std::string written(const Serialisable& object) {
    std::ostringstream out;
    {
        // The stream lives in its own scope so that whatever it writes on destruction is in the
        // buffer before the text is taken.
        xmlw::XmlStream x(out);
        object.serialise(x);
    }
    return out.str();
}

// Matches whole messages, not parts of them.
bool logged(const LogFileCapture& log, const std::string& message) {
    auto messages = log.messages();
    return std::count(messages.begin(), messages.end(), message) > 0;
}

TEST(LRUCacheTest, AFullCacheEvictsTheEntryUsedLeastRecently) {
    FakeClock clock;
    RecordingCache cache(1000, 3);
    cache.add(1, "one");
    clock.advanceMs(1);
    cache.add(2, "two");
    clock.advanceMs(1);
    cache.add(3, "three");
    clock.advanceMs(1);
    std::string value;
    ASSERT_TRUE(cache.get(1, value)); // 1 is now the most recent
    EXPECT_EQ(value, "one");
    clock.advanceMs(1);
    // By last use the order is now 2, 3, 1, and the count is at its limit of 3, so "two" leaves.
    // Without the get above, "one" would have gone.
    cache.add(4, "four");
    EXPECT_EQ(cache.removed, std::vector<std::string>{"two"});
    EXPECT_EQ(cache.getTotalSize(), 3u + 5u + 4u);
    EXPECT_FALSE(cache.get(2, value));
    EXPECT_EQ(cache.keysInEvictionOrder(), (std::vector<int>{3, 1, 4}));
}

TEST(LRUCacheTest, EntriesSharingOneTimeLeaveInTheOrderTheyReceivedIt) {
    FakeClock clock; // never moves: every use shares one time
    RecordingCache cache(1000, 3);
    cache.add(30, "a");
    cache.add(10, "b");
    cache.add(20, "c");
    std::string value;
    ASSERT_TRUE(cache.get(30, value)); // received the time again, last
    // At the shared time the order is now 10, 20, 30. Adding 40 evicts 10 ("b") and adding 50
    // evicts 20 ("c"), so ties follow the order of use and not the order of keys.
    cache.add(40, "d");
    cache.add(50, "e");
    EXPECT_EQ(cache.removed, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(cache.keysInEvictionOrder(), (std::vector<int>{30, 40, 50}));
}

TEST(LRUCacheTest, TheSizeLimitEvictsUntilTheNewValueFits) {
    FakeClock clock;
    RecordingCache cache(10, 100);
    cache.add(1, "aaaa");
    clock.advanceMs(1);
    cache.add(2, "bbbb");
    clock.advanceMs(1);
    cache.add(3, "cc"); // exactly 10
    EXPECT_TRUE(cache.removed.empty());
    clock.advanceMs(1);
    // Dropping "aaaa" leaves 6 bytes, and 6 + 5 = 11 is still over the limit of 10. Dropping
    // "bbbb" as well gives 2 + 5 = 7.
    cache.add(4, "ddddd"); // needs 5: 1 and 2 go
    EXPECT_EQ(cache.removed, (std::vector<std::string>{"aaaa", "bbbb"}));
    EXPECT_EQ(cache.getTotalSize(), 7u);
}

TEST(LRUCacheTest, AnItemLargerThanTheCacheEmptiesItAndIsStoredAlone) {
    FakeClock clock;
    LogFileCapture log(2);
    RecordingCache cache(5, 10);
    cache.add(1, "ab");
    clock.advanceMs(1);
    cache.add(2, "cd");
    clock.advanceMs(1);
    // These 21 bytes cannot fit a limit of 5 however much is evicted. The cache gives up all it
    // holds, logs a warning and stores the value anyway, so the total size may exceed the maximum.
    cache.add(3, "a value of many bytes");
    EXPECT_EQ(cache.removed, (std::vector<std::string>{"ab", "cd"}));
    EXPECT_EQ(cache.getCount(), 1u);
    EXPECT_EQ(cache.getTotalSize(), 21u);
    EXPECT_TRUE(logged(log, "Item to be added to cache Recording is larger than the cache - will add"));
    // The next add makes room again.
    cache.add(4, "x");
    EXPECT_EQ(cache.removed.back(), "a value of many bytes");
    EXPECT_EQ(cache.getTotalSize(), 1u);
}

TEST(LRUCacheTest, ACacheOfNoEntriesHoldsTheLastItemAndWarnsEachTime) {
    LogFileCapture log(2);
    // With room for no entries, even a single one is over the limit. An add therefore evicts the
    // previous value and still keeps its own, and the warning comes even for the first add into an
    // empty cache.
    RecordingCache cache(100, 0);
    cache.add(1, "a");
    cache.add(2, "b");
    cache.add(3, "c");
    EXPECT_EQ(cache.removed, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cache.keysInEvictionOrder(), std::vector<int>{3});
    auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Item to be added to cache Recording is larger than the cache - will add"),
              3);
}

TEST(LRUCacheTest, RefusedAddsChangeNothing) {
    FakeClock clock;
    // Two entries fill this cache, so a further add would have to evict. The three refusals below
    // show that the key check, the value check and the measuring all come before that eviction.
    RecordingCache refusing(100, 2, false);
    refusing.add(1, "one");
    clock.advanceMs(1);
    refusing.add(2, "two");
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { refusing.add(1, "other"); }),
              "Cannot add item as it is already added to cache");
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { refusing.add(3, "two"); }),
              "Cannot add value as it is already added to cache");
    // Key 3 and its value are both new, so this add passes the duplicate checks and gets as far as
    // measuring.
    refusing.failToMeasure = true;
    EXPECT_EQ(messageOfThrown<FileException>([&] { refusing.add(3, "three"); }),
              "Couldn't get file size of three");
    // No eviction happened although the cache was full, and the old value is still there.
    EXPECT_TRUE(refusing.removed.empty());
    std::string value;
    ASSERT_TRUE(refusing.get(1, value));
    EXPECT_EQ(value, "one");
    EXPECT_EQ(refusing.getTotalSize(), 6u);

    RecordingCache allowing(100, 5, true);
    allowing.add(1, "same");
    allowing.add(2, "same");
    EXPECT_EQ(allowing.getCount(), 2u);
    // Removing key 1 must leave the equal value stored under key 2 in place.
    EXPECT_TRUE(allowing.remove(1));
    ASSERT_TRUE(allowing.get(2, value));
    EXPECT_EQ(value, "same");
}

TEST(LRUCacheTest, AbsentKeysChangeNothing) {
    RecordingCache cache(100, 5);
    cache.add(1, "one");
    // Preset so that a miss which wrote to the output would show up.
    std::string value = "untouched";
    EXPECT_FALSE(cache.get(9, value));
    EXPECT_EQ(value, "untouched");
    EXPECT_FALSE(cache.remove(9));
    EXPECT_TRUE(cache.removed.empty());
    EXPECT_TRUE(cache.remove(1));
    EXPECT_EQ(cache.removed, std::vector<std::string>{"one"});
    EXPECT_EQ(cache.getTotalSize(), 0u);
    EXPECT_EQ(cache.getCount(), 0u);
}

TEST(LRUCacheTest, RemoveOlderThanKeepsAnEntryUsedExactlyAtTheCutOff) {
    FakeClock clock;
    RecordingCache cache(100, 10);
    cache.add(1, "oldest");
    clock.advanceMs(1);
    cache.add(2, "older");
    clock.advanceMs(1);
    // Taken without moving the clock before the next add, so entry 3 has exactly the cut-off as
    // its time. The comparison is strict: entries 1 and 2 are earlier and go, 3 is equal and
    // stays.
    TimeStamp cutOff = Platform::getCurrentTime();
    cache.add(3, "at");
    // A single tick is enough to put entry 4 after the cut-off.
    clock.advanceTicks(1);
    cache.add(4, "after");
    cache.removeOlderThan(cutOff);
    EXPECT_EQ(cache.removed, (std::vector<std::string>{"oldest", "older"}));
    EXPECT_EQ(cache.keysInEvictionOrder(), (std::vector<int>{3, 4}));
    EXPECT_EQ(cache.getTotalSize(), 2u + 5u);
}

TEST(LRUCacheTest, DestroyingACacheCallsNoRemoval) {
    // Declared outside the scope because the cache writes to it from its destructor.
    std::vector<std::string> removedAfter;
    {
        struct Watching : RecordingCache {
            std::vector<std::string>* out;
            explicit Watching(std::vector<std::string>* out) : RecordingCache(100, 10), out(out) {}
            ~Watching() override { *out = removed; }
        } cache(&removedAfter);
        cache.add(1, "a");
        cache.add(2, "b");
    }
    EXPECT_TRUE(removedAfter.empty());
}

TEST(LRUCacheTest, SimpleCacheCountsEntries) {
    FakeClock clock;
    // An entry counts as 1 whatever its length, so the limit of 2 and the total size are both
    // numbers of entries. The long text fits, and the third add evicts key 1 by age.
    SimpleLRUCache<int, std::string> cache(2, true);
    EXPECT_EQ(cache.getMaxSize(), 2u);
    EXPECT_EQ(cache.getName(), "");
    cache.add(1, "a long value that would not fit a byte limit");
    clock.advanceMs(1);
    cache.add(2, "b");
    clock.advanceMs(1);
    cache.add(3, "c");
    std::string value;
    EXPECT_FALSE(cache.get(1, value));
    EXPECT_TRUE(cache.get(2, value));
    EXPECT_EQ(cache.getTotalSize(), 2u);
}

TEST(LRUCacheTest, ASavedCacheReadsBackWithItsSizesTimesAndOrder) {
    FakeClock clock;
    SavedCache original(1000, 10);
    // The value holds characters that XML must escape, so the round trip also covers escaping.
    original.add(versionId(2), "two & <two>");
    clock.advanceMs(5);
    original.add(versionId(1), "one");
    original.add(versionId(3), "three"); // same time as 1, received later
    // The cache is written between an outer element and a following one, which shows that reading
    // stops right after the cache's own element.
    std::string document = "<Archive>" + written(original) + "<After></After>\n</Archive>\n";

    XmlReader reader(document);
    // Steps into the outer element, so the cache's element is the next one at the cursor.
    reader.nextElement();
    SavedCache read(1000, 10);
    ASSERT_TRUE(read.deSerialise(&reader));
    ASSERT_NE(reader.peekAtTopNodeOrElement(), nullptr);
    EXPECT_EQ(reader.peekAtTopNodeOrElement()->name, "After");
    EXPECT_EQ(read.getTotalSize(), original.getTotalSize());
    for (uint32_t version : {1u, 2u, 3u}) {
        uint64_t sizeA = 0, sizeB = 0;
        TimeStamp usedA(0), usedB(0);
        // Peeking does not count as a use. If it did, the three entries would now share one time
        // and version 2 would no longer come first in the order checked below.
        ASSERT_TRUE(original.peekEntry(versionId(version), sizeA, usedA));
        ASSERT_TRUE(read.peekEntry(versionId(version), sizeB, usedB));
        EXPECT_EQ(sizeA, sizeB);
        EXPECT_EQ(usedA, usedB);
    }
    std::string value;
    // Equal saved times leave in ascending key order (1 before 3), whatever order they had.
    EXPECT_EQ(read.keysInEvictionOrder(),
              (std::vector<WatchedVersionID>{versionId(2), versionId(1), versionId(3)}));
    // The duplicate check covers values that came from the document, not just those added by a
    // call.
    EXPECT_EQ(messageOfThrown<InvalidArgException>([&] { read.add(versionId(9), "one"); }),
              "Cannot add value as it is already added to cache");
}

TEST(LRUCacheTest, TheSavedEntryForm) {
    // A fixed start time lets the expected lastUsed attribute be spelled out as a literal.
    FakeClock clock(129071737890420000LL);
    SavedCache cache(1000, 10);
    // The size is taken from the raw value, 3 characters, although the quote is written as a
    // longer entity in the attribute.
    cache.add(versionId(1), "a\"b");
    std::string xml = written(cache);
    std::string key = written(versionId(1));
    EXPECT_EQ(
        xml,
        "<SavedCache><item><key>" + key +
            "</key>\n<value><Entry size=\"3\" lastUsed=\"129071737890420000\" item=\"a&quot;b\"></Entry>\n"
            "</value>\n</item>\n</SavedCache>\n");
}

TEST(LRUCacheTest, ASavedCacheBeyondItsLimitsIsReadWholeAndTrimmedByTheNextAdd) {
    FakeClock clock;
    SavedCache big(1000, 10);
    for (uint32_t version = 0; version < 5; ++version) {
        // The clock moves between adds, so "v0" is the oldest entry and "v4" the newest.
        big.add(versionId(version), "v" + std::to_string(version));
        clock.advanceMs(1);
    }
    std::string document = written(big);
    XmlReader reader(document);
    SavedCache small(1000, 2);
    // Reading keeps all 5 entries in a cache limited to 2 and calls no removal.
    ASSERT_TRUE(small.deSerialise(&reader));
    EXPECT_EQ(small.getCount(), 5u);
    EXPECT_TRUE(small.removed.empty());
    // One add trims the whole excess: of 5 entries, four go to leave room for the new one, so "v4"
    // and "new" remain.
    small.add(versionId(7), "new");
    EXPECT_EQ(small.getCount(), 2u);
    EXPECT_EQ(small.removed, (std::vector<std::string>{"v0", "v1", "v2", "v3"}));
}

TEST(LRUCacheTest, ReadingFailures) {
    const std::string key = written(versionId(1));
    const std::string key2 = written(versionId(2));
    // Each document leaves out one required part of an otherwise complete item, and the same
    // assertion message is expected for all of them.
    const struct {
        const char* name;
        std::string document;
        bool throws;
    } cases[] = {
        {"no size",
         "<SavedCache><item><key>" + key +
             "</key><value><Entry lastUsed=\"1\" item=\"x\"></Entry></value></item></SavedCache>",
         true},
        {"no lastUsed",
         "<SavedCache><item><key>" + key +
             "</key><value><Entry size=\"1\" item=\"x\"></Entry></value></item></SavedCache>",
         true},
        {"no item",
         "<SavedCache><item><key>" + key +
             "</key><value><Entry size=\"1\" lastUsed=\"1\"></Entry></value></item></SavedCache>",
         true},
        {"no Entry",
         "<SavedCache><item><key>" + key + "</key><value><Other></Other></value></item></SavedCache>", true},
        {"no key",
         "<SavedCache><item><value><Entry size=\"1\" lastUsed=\"1\" "
         "item=\"x\"></Entry></value></item></SavedCache>",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlReader reader(c.document);
        SavedCache cache(1000, 10);
        EXPECT_EQ(messageOfThrown<Exception>([&] { cache.deSerialise(&reader); }), "Assertion failed.");
    }

    // A reading that fails after good entries keeps them indexed: the cache still evicts and
    // removes them, and adding cannot loop.
    std::string partly = "<SavedCache><item><key>" + key +
                         "</key><value><Entry size=\"4\" lastUsed=\"1\" item=\"good\">"
                         "</Entry></value></item><item><key>" +
                         key2 +
                         "</key><value><Entry item=\"bad\"></Entry>"
                         "</value></item></SavedCache>";
    XmlReader reader(partly);
    // The limit of one entry forces the add below to evict the entry read before the failure. That
    // works only if this entry entered the eviction order as well as the map.
    SavedCache cache(1000, 1);
    EXPECT_THROW(cache.deSerialise(&reader), Exception);
    // The size comes from the saved attribute of the first item; the failed second item adds
    // nothing.
    EXPECT_EQ(cache.getTotalSize(), 4u);
    cache.add(versionId(3), "next");
    EXPECT_EQ(cache.removed, std::vector<std::string>{"good"});

    // Another element at the cursor: false, nothing read.
    XmlReader other("<Elsewhere></Elsewhere>");
    EXPECT_FALSE(cache.deSerialise(&other));
    EXPECT_EQ(cache.getCount(), 1u);
}

TEST(LRUCacheTest, InMemoryValuesHaveNoSavedForm) {
    // A type without an attribute form of its own falls to the general case, which compiles but
    // throws in both directions. Such values can be cached in memory, and an attempt to save them
    // fails at run time.
    struct Unsaved {
        int n = 0;
        bool operator<(const Unsaved& other) const { return n < other.n; }
    };
    EXPECT_EQ(messageOfThrown<InvalidArgException>([] { LRUCacheSerialiseXMLAttribute(Unsaved{}); }),
              "No impl!");
    EXPECT_EQ(messageOfThrown<InvalidArgException>([] { LRUCacheDeserialiseXMLAttribute<Unsaved>("x"); }),
              "No impl!");
}

} // namespace
} // namespace Velmora
