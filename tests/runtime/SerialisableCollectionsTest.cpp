/*
 * Pins the XML that MapS, SetS and MapSComplex write, and how they read it back. Writing goes
 * through an XmlStream into a string; reading moves an XmlReader's cursor, so many tests check the
 * element left current as well as the entries read. MapS and SetS keep their data in attributes of
 * item elements, while MapSComplex nests key and value elements written by serialiser classes.
 * Reading adds to what the collection holds, and the broken items below make MapS and SetS return
 * false but MapSComplex throw.
 */
#include "runtime/SerialisableCollections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>

#include "runtime/UniqueID.h"
#include "support/ExpectException.h"

namespace Velmora {
namespace {

using namespace std::chrono_literals;

std::string written(const Serialisable& object) {
    std::ostringstream out;
    {
        // The inner scope destroys the XmlStream before the text is taken, so whatever it writes
        // on destruction is part of the result.
        xmlw::XmlStream x(out);
        object.serialise(x);
    }
    return out.str();
}

// Peeking leaves the cursor where it is, so this can be called between reads. At the end of the
// document it gives "<end>", which no element can be called because of its angle brackets.
std::string currentName(XmlReader& reader) {
    XMLNodeOrElement* e = reader.peekAtTopNodeOrElement();
    return e ? e->name : "<end>";
}

TEST(SerialisableCollectionsTest, MapSGoldenForms) {
    MapS<std::wstring, std::wstring> misc("MiscSettings");
    EXPECT_EQ(written(misc), "<MiscSettings></MiscSettings>\n");
    misc.set(L"a", L"x<y");
    EXPECT_EQ(written(misc), "<MiscSettings><item key=\"a\" value=\"x&lt;y\"></item>\n</MiscSettings>\n");

    MapS<UniqueID, bool> permissions("Permissions");
    // Set in the order zed, amy but written amy first: the output follows key order, not insertion
    // order. A bool becomes 1 or 0.
    permissions.set(UniqueID("zed"), false);
    permissions.set(UniqueID("amy"), true);
    EXPECT_EQ(written(permissions), "<Permissions><item key=\"amy\" value=\"1\"></item>\n"
                                    "<item key=\"zed\" value=\"0\"></item>\n</Permissions>\n");

    MapS<std::string, TimeStamp> starts("LastStarts");
    starts.set("Backup \"LAN\"", TimeStamp(129071737890420000LL));
    EXPECT_EQ(written(starts),
              "<LastStarts><item key=\"Backup &quot;LAN&quot;\" value=\"129071737890420000\"></item>\n</LastStarts>\n");
}

TEST(SerialisableCollectionsTest, MapSRoundTrip) {
    MapS<std::wstring, std::wstring> original("MiscSettings");
    // The entries cover what attribute text easily loses: markup characters, a line break and a
    // tab (which XML parsers turn into spaces unless they are escaped), an empty key with an empty
    // value, and a character beyond 16 bits.
    original.set(L"\u00e4&\"'<>", L"line\nbreak\ttab");
    original.set(L"", L"");
    original.set(L"k", L"\U0001F600");
    // The After element shows that the read consumes the map's own end tag and stops at the next
    // sibling.
    const std::string document = "<Root>" + written(original) + "<After></After>\n</Root>\n";
    XmlReader reader(document);
    reader.nextElement(); // Root
    MapS<std::wstring, std::wstring> read("MiscSettings");
    EXPECT_TRUE(read.deSerialise(&reader));
    EXPECT_EQ(read.unlockedItems(), original.unlockedItems());
    EXPECT_EQ(currentName(reader), "After");
}

TEST(SerialisableCollectionsTest, MapSReadingRules) {
    // Each map starts with a=1, so the expected entries also show what a read leaves alone. A
    // failed read is not rolled back: in the case of the item without a value, b=2 is already
    // stored when c fails, the result is false and the cursor stays on the failing item. An
    // unexpected element inside the map ends the read with true instead.
    const struct {
        const char* name;
        const char* document;
        bool result;
        std::map<std::string, std::string> entries; // starting from {a: 1}
        const char* currentAfter;
    } cases[] = {
        {"empty element", "<X></X>\n", true, {{"a", "1"}}, "<end>"},
        {"an element of another name inside stops the read", "<X><item key=\"b\" value=\"2\"></item>\n<other></other>\n</X>\n",
         true, {{"a", "1"}, {"b", "2"}}, "other"},
        {"an item without a value", "<X><item key=\"b\" value=\"2\"></item>\n<item key=\"c\"></item>\n</X>\n", false,
         {{"a", "1"}, {"b", "2"}}, "item"},
        {"an item without a key", "<X><item value=\"2\"></item>\n</X>\n", false, {{"a", "1"}}, "item"},
        {"a key read again replaces the value", "<X><item key=\"a\" value=\"2\"></item>\n</X>\n", true,
         {{"a", "2"}}, "<end>"},
        {"another element at the cursor: nothing consumed", "<Y><item key=\"b\" value=\"2\"></item>\n</Y>\n", false,
         {{"a", "1"}}, "Y"},
        {"the next sibling stays current", "<R><X><item key=\"b\" value=\"\"></item>\n</X>\n<S></S>\n</R>\n", true,
         {{"a", "1"}, {"b", ""}}, "S"},
    };
    for (const auto& c : cases) {
        XmlReader reader{std::string(c.document)};
        // The case with a sibling needs an enclosing root, which is stepped over here so that X is
        // current as in the other cases.
        if (currentName(reader) == "R")
            reader.nextElement();
        MapS<std::string, std::string> map("X");
        map.set("a", "1");
        EXPECT_EQ(map.deSerialise(&reader), c.result) << c.name;
        EXPECT_EQ(map.unlockedItems(), c.entries) << c.name;
        EXPECT_EQ(currentName(reader), c.currentAfter) << c.name;
    }

    XmlReader atEnd(std::string("<Z></Z>"));
    // Moves past the sole element, so the map finds no element at all at the cursor and returns
    // false.
    atEnd.nextElement();
    MapS<std::string, std::string> map("Z");
    EXPECT_FALSE(map.deSerialise(&atEnd));
}

TEST(SerialisableCollectionsTest, AnInvalidUniqueIDKeyEndsTheRead) {
    XmlReader reader(std::string("<Permissions><item key=\"../x\" value=\"1\"></item>\n</Permissions>\n"));
    MapS<UniqueID, bool> permissions("Permissions");
    // A key that is present but cannot be converted throws, unlike a missing key attribute, which
    // gives false. The conversion fails before anything is stored, so the map stays empty.
    EXPECT_THROW(permissions.deSerialise(&reader), InvalidArgException);
    EXPECT_TRUE(permissions.empty());
}

TEST(SerialisableCollectionsTest, AMapWithoutTextFormsIsKeptInMemoryOnly) {
    int target = 0;
    // A pointer value has no text form. The map still compiles and works in memory, and the
    // refusal comes at run time, when it is written or read.
    MapS<UniqueID, int*> locations("Locations");
    locations.set(UniqueID("amy"), &target);
    int* found = nullptr;
    EXPECT_TRUE(locations.get(UniqueID("amy"), found));
    EXPECT_EQ(found, &target);
    std::ostringstream out;
    xmlw::XmlStream x(out);
    EXPECT_EQ(Testing::messageOfThrown<InvalidArgException>([&]() { locations.serialise(x); }), "No impl!");
    // The element holds no items, so the exception does not depend on there being a value to
    // convert.
    XmlReader reader(std::string("<Locations></Locations>"));
    EXPECT_THROW(locations.deSerialise(&reader), InvalidArgException);
}

TEST(SerialisableCollectionsTest, SetSGoldenFormsAndReading) {
    SetS<FilePath> dirs("ignoredSubDirs");
    EXPECT_EQ(written(dirs), "<ignoredSubDirs></ignoredSubDirs>\n");
    dirs.insert(FilePath(L"/home/me/b"));
    dirs.insert(FilePath(L"/home/me/a&b"));
    EXPECT_EQ(written(dirs), "<ignoredSubDirs><item value=\"/home/me/a&amp;b\"></item>\n"
                             "<item value=\"/home/me/b\"></item>\n</ignoredSubDirs>\n");

    // FilePath treats "/x/" and "/x" as the same path, so two items become one element of the set.
    XmlReader twice(std::string("<ignoredSubDirs><item value=\"/x/\"></item>\n<item value=\"/x\"></item>\n"
                                "</ignoredSubDirs>\n"));
    SetS<FilePath> read("ignoredSubDirs");
    EXPECT_TRUE(read.deSerialise(&twice));
    EXPECT_EQ(read.unlockedItems(), (std::set<FilePath>{FilePath(L"/x")}));

    // As with MapS, the element read before the broken item is kept and the cursor stays on that
    // item.
    XmlReader missing(std::string("<s><item value=\"a\"></item>\n<item key=\"b\"></item>\n</s>\n"));
    SetS<std::string> strings("s");
    EXPECT_FALSE(strings.deSerialise(&missing));
    EXPECT_EQ(strings.unlockedItems(), (std::set<std::string>{"a"}));
    EXPECT_EQ(currentName(missing), "item");

    XmlReader other(std::string("<t></t>"));
    EXPECT_FALSE(strings.deSerialise(&other));
    EXPECT_EQ(currentName(other), "t");

    SetS<std::wstring> extensions("ignoredExtensions");
    extensions.insert(L".t\u00fcp");
    XmlReader wide(written(extensions));
    SetS<std::wstring> wideRead("ignoredExtensions");
    EXPECT_TRUE(wideRead.deSerialise(&wide));
    EXPECT_TRUE(wideRead.contains(L".t\u00fcp"));
}

TEST(SerialisableCollectionsTest, SetSAssignmentCopiesElementsAndName) {
    SetS<std::string> a("first");
    a.insert("x");
    SetS<std::string> b("second");
    b.insert("y");
    // Assignment replaces the old elements and takes over the XML name too, so b would now be
    // written as "first". The copy is independent: inserting z into b does not reach a, and each
    // set keeps a mutex of its own.
    b = a;
    EXPECT_EQ(b.getXmlElName(), "first");
    EXPECT_EQ(b.unlockedItems(), (std::set<std::string>{"x"}));
    b.insert("z");
    EXPECT_FALSE(a.contains("z"));
    EXPECT_NE(&a.getMutex(), &b.getMutex());
}

// Small serialisable key and value types, as the caches use.
struct Id : Serialisable {
    int64_t v = 0;
    Id() = default;
    explicit Id(int64_t v) : v(v) {}
    // The ordering that lets Id be a map key; it also decides the order in which the items are
    // written.
    bool operator<(const Id& other) const { return v < other.v; }
    void serialise(xmlw::XmlStream& x) const override {
        x << xmlw::tag("Id") << xmlw::attr("v") << serialiseXMLAttribute(v) << xmlw::endtag();
    }
    bool deSerialise(XmlReader* reader) override {
        // A null result means that the cursor is not on an Id element. The false returned for it
        // becomes an exception in MapSComplex, as the broken items below show.
        XMLNodeOrElement* e = getXMLElement(reader, "Id", true);
        if (!e)
            return false;
        v = getRequiredXMLAttribute<int64_t>(*e, "v");
        return true;
    }
};

struct Entry : Serialisable {
    int64_t size = 0;
    std::function<void()> whileWriting; // lets a test act while the map is being written
    Entry() = default;
    explicit Entry(int64_t size) : size(size) {}
    // Compares the size alone; the hook is left out, as std::function objects cannot be compared
    // with each other.
    bool operator==(const Entry& other) const { return size == other.size; }
    void serialise(xmlw::XmlStream& x) const override {
        // The hook runs before any of this entry's output, while the map's serialise is still
        // under way, so a test can hold the map in the middle of writing.
        if (whileWriting)
            whileWriting();
        x << xmlw::tag("Entry") << xmlw::attr("size") << serialiseXMLAttribute(size) << xmlw::endtag();
    }
    bool deSerialise(XmlReader* reader) override {
        XMLNodeOrElement* e = getXMLElement(reader, "Entry", true);
        if (!e)
            return false;
        size = getRequiredXMLAttribute<int64_t>(*e, "size");
        return true;
    }
};

using Cache = MapSComplex<Id, Entry, SerialiserUsingSerialisable<Id>, SerialiserUsingSerialisable<Entry>>;
using MemoryCache = MapSComplex<Id, Entry, DummySerialiser<Id>, SerialiserUsingSerialisable<Entry>>;

TEST(SerialisableCollectionsTest, MapSComplexGoldenFormAndRoundTrip) {
    Cache cache("Cache");
    EXPECT_EQ(written(cache), "<Cache></Cache>\n");
    cache.set(Id(2), Entry(20));
    // Added last but written first, because -1 sorts before 2.
    cache.set(Id(-1), Entry(5));
    const std::string document = written(cache);
    EXPECT_EQ(document, "<Cache><item><key><Id v=\"-1\"></Id>\n</key>\n<value><Entry size=\"5\"></Entry>\n</value>\n"
                        "</item>\n<item><key><Id v=\"2\"></Id>\n</key>\n<value><Entry size=\"20\"></Entry>\n"
                        "</value>\n</item>\n</Cache>\n");

    XmlReader reader(document + "<Next></Next>\n");
    Cache read("Cache");
    read.set(Id(7), Entry(70)); // reading does not clear
    read.set(Id(2), Entry(0));  // a key read again is replaced
    EXPECT_TRUE(read.deSerialise(&reader));
    // Three entries: 7 was there before, -1 is new, and 2 was in both, with its size going from 0
    // to 20.
    EXPECT_EQ(read.size(), 3u);
    Entry entry;
    EXPECT_TRUE(read.get(Id(2), entry));
    EXPECT_EQ(entry.size, 20);
    EXPECT_TRUE(read.get(Id(7), entry));
    EXPECT_EQ(currentName(reader), "Next");

    XmlReader other(std::string("<Other></Other>"));
    EXPECT_FALSE(read.deSerialise(&other));
    EXPECT_EQ(currentName(other), "Other");
}

// The dummy serialiser writes nothing, so the key element comes out empty and the keys are lost in
// the text. Reading such a document throws instead of making up a key.
TEST(SerialisableCollectionsTest, MapSComplexWithMemoryOnlyKeys) {
    MemoryCache cache("Cache");
    cache.set(Id(1), Entry(3));
    const std::string document = written(cache);
    EXPECT_EQ(document, "<Cache><item><key></key>\n<value><Entry size=\"3\"></Entry>\n</value>\n</item>\n</Cache>\n");
    XmlReader reader(document);
    MemoryCache read("Cache");
    EXPECT_EQ(Testing::messageOfThrown<Exception>([&]() { read.deSerialise(&reader); }), "Assertion failed.");
}

TEST(SerialisableCollectionsTest, MapSComplexBrokenItemsThrow) {
    // Each document breaks one step of reading an item: find the key, read it, find the value,
    // read it. An entry is stored only after all four, so the map is still empty after the
    // exception, even where the key was fine.
    const struct {
        const char* name;
        const char* document;
    } cases[] = {
        {"no key element", "<C><item><value><Entry size=\"1\"></Entry>\n</value>\n</item>\n</C>\n"},
        {"a key the key serialiser cannot read", "<C><item><key><Other></Other>\n</key>\n</item>\n</C>\n"},
        {"no value element", "<C><item><key><Id v=\"1\"></Id>\n</key>\n</item>\n</C>\n"},
        {"a value the value serialiser cannot read",
         "<C><item><key><Id v=\"1\"></Id>\n</key>\n<value><Other></Other>\n</value>\n</item>\n</C>\n"},
    };
    for (const auto& c : cases) {
        XmlReader reader{std::string(c.document)};
        Cache cache("C");
        EXPECT_EQ(Testing::messageOfThrown<Exception>([&]() { cache.deSerialise(&reader); }), "Assertion failed.")
            << c.name;
        EXPECT_TRUE(cache.empty()) << c.name;
    }
}

TEST(SerialisableCollectionsTest, SerialiseWritesOneConsistentSnapshot) {
    Cache cache("Cache");
    // Declared before the futures from std::async, whose destructors wait for their threads. The
    // promise that the hook uses by reference is therefore still alive if an assertion ends the
    // test early.
    std::promise<void> writing, release;
    std::shared_future<void> released = release.get_future().share();
    Entry blocking(1);
    blocking.whileWriting = [&writing, released]() {
        // A promise can be set once, so the blocking entry may be written only once in this test.
        writing.set_value();
        // The bound lets the writer finish even if the test stops before it opens the way.
        released.wait_for(10s);
    };
    cache.set(Id(1), blocking);
    auto saver = std::async(std::launch::async, [&cache]() { return written(cache); });
    ASSERT_EQ(writing.get_future().wait_for(10s), std::future_status::ready);
    // Id 0 sorts before the blocked Id 1, and its entry has no hook. The set must wait for the
    // writer, so the document lacks Id 0 while the final size of 2 shows that the change went
    // through afterwards.
    auto changer = std::async(std::launch::async, [&cache]() { cache.set(Id(0), Entry(0)); });
    // A timeout is the expected result, so a slow start of this thread cannot make the check fail
    // by mistake.
    EXPECT_EQ(changer.wait_for(20ms), std::future_status::timeout) << "the map changed while it was written";
    release.set_value();
    ASSERT_EQ(saver.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(changer.wait_for(10s), std::future_status::ready);
    const std::string document = saver.get();
    EXPECT_EQ(document.find("<Id v=\"0\">"), std::string::npos);
    EXPECT_NE(document.find("<Id v=\"1\">"), std::string::npos);
    EXPECT_EQ(cache.size(), 2u);
}

} // namespace
} // namespace Velmora
