/*
 * Pins down which XML the reader accepts and what it makes of odd or broken input. The reader
 * presents a document as a flat sequence in document order, known in size as soon as it is
 * constructed, and a cursor moves over it. Most tests turn that sequence into short texts and
 * compare them with the expected ones; others check the cursor, the lookup helpers and attribute
 * parsing. The remaining ones use deep nesting, repeated end tags and very many attributes, to
 * show that neither stack use nor time gets out of hand.
 */
#include "runtime/XmlReader.h"

#include "platform/Exceptions.h"
#include "runtime/XmlWriter.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sstream>
#include <unistd.h>

namespace Velmora {
namespace {

// kind:name[attributes]"value", e.g. 1:a[x=1]"" for a leaf element a with attribute x.
std::string describe(const XMLNodeOrElement& e) {
    std::string text = std::to_string(e.kind) + ":" + e.name + "[";
    bool first = true;
    // Two attributes come out as [x=1,y=2]; names and values are not escaped, so a expected text
    // shows exactly the bytes the reader stored.
    for (const auto& [key, value] : e.attributes) {
        text += (first ? "" : ",") + key + "=" + value;
        first = false;
    }
    return text + "]\"" + e.value + "\"";
}

// Constructs a reader and walks it to the end, describing each element before stepping on. A
// document in which nothing is found gives an empty list, not a failure.
std::vector<std::string> readAll(const std::string& document) {
    XmlReader reader(document);
    std::vector<std::string> found;
    while (XMLNodeOrElement* e = reader.peekAtTopNodeOrElement()) {
        found.push_back(describe(*e));
        reader.nextElement();
    }
    return found;
}

struct ReaderCase {
    const char* name;
    // A std::string and not a char pointer, because some documents contain a zero byte and need an
    // explicit length: "<a></a>", the zero and "<b></b>" make 7 + 1 + 7 = 15.
    std::string document;
    std::vector<std::string> expected;
};

TEST(XmlReaderTest, ReadsTheSubsetWithItsQuirks) {
    // An element ends at the first end tag with its name, and a less-than sign in its content
    // makes it a node (0) instead of a leaf (1). In "<a><a></a>\n</a>\n" the outer a therefore
    // ends at the first "</a>"; its content is just "<a>", which makes it a node, and the inner a
    // has no end tag left within that content, so it is not reported.
    const ReaderCase cases[] = {
        {"leaf with an attribute", "<a x=\"1\"></a>", {"1:a[x=1]\"\""}},
        {"node and child as the writer writes them",
         "<a x=\"1\"><b y=\"2\"></b>\n</a>\n",
         {"0:a[x=1]\"\"", "1:b[y=2]\"\""}},
        {"document order, each node before its children",
         "<r><a><b></b>\n</a>\n<c></c>\n</r>\n",
         {"0:r[]\"\"", "0:a[]\"\"", "1:b[]\"\"", "1:c[]\"\""}},
        {"leaf text is raw, entities kept", "<a>text&amp;more</a>", {"1:a[]\"text&amp;more\""}},
        {"leaf text is not trimmed", "<a> x \n</a>", {"1:a[]\" x \n\""}},
        {"attribute entities decoded, numeric reference kept",
         "<a v=\"&quot;&amp;&gt;&lt;&apos;&#65;\"></a>",
         {"1:a[v=\"&><'&#65;]\"\""}},
        {"entities are decoded once", "<a v=\"&amp;lt;&amp\"></a>", {"1:a[v=&lt;&amp]\"\""}},
        {"an XML declaration first gives nothing", "<?xml version=\"1.0\"?><a></a>", {}},
        {"a comment first gives nothing", "<!-- saved --><a></a>", {}},
        {"a root without its end tag gives nothing", "<a><b></b>\n", {}},
        {"an element holding one of its own name", "<a><a></a>\n</a>\n", {"0:a[]\"\""}},
        {"a less-than sign in text makes a node without text", "<a>1 < 2</a>", {"0:a[]\"\""}},
        {"a self-closed last child ends its parent's level",
         "<r><c/></r><s></s>",
         {"0:r[]\"\"", "1:c[]\"\""}},
        {"a line feed after the self-closed child keeps the level going",
         "<r><c/>\n</r><s></s>",
         {"0:r[]\"\"", "1:c[]\"\"", "1:s[]\"\""}},
        {"self-closed with attributes", "<a x=\"1\" />", {"1:a[x=1]\"\""}},
        {"self-closed without attributes", "<a/>", {"1:a[]\"\""}},
        {"extra spaces around names and equals signs",
         "<a  x = \"1\"   y =\"2\" ></a>",
         {"1:a[x=1,y=2]\"\""}},
        {"single quotes are not recognised", "<a x='1' y=\"2\"></a>", {"1:a[x'1' y=2]\"\""}},
        {"a repeated attribute keeps its last value", "<a x=\"1\" x=\"2\"></a>", {"1:a[x=2]\"\""}},
        {"bytes after the last closing quote are ignored", "<a x=\"1\" junk></a>", {"1:a[x=1]\"\""}},
        {"only a space ends a name: a tab belongs to it", "<a\tb></a\tb>", {"1:a\tb[]\"\""}},
        {"text outside elements is ignored", "junk<a></a>more<b></b>tail", {"1:a[]\"\"", "1:b[]\"\""}},
        {"the text of a node outside its children is dropped",
         "<a>lead<b>x</b>tail</a>",
         {"0:a[]\"\"", "1:b[]\"x\""}},
        {"a stray end tag ends the scan of its level", "<a></a></x><b></b>", {"1:a[]\"\""}},
        {"a stray end tag inside a node ends only that node's level",
         "<r><a></a></x><b></b></r><s></s>",
         {"0:r[]\"\"", "1:a[]\"\"", "1:s[]\"\""}},
        {"an end tag that only starts with the name does not close", "<a></ab></a>", {"0:a[]\"\""}},
        {"an element with an empty name is not reported", "<></><a></a>", {"1:a[]\"\""}},
        {"a less-than sign without a greater-than sign ends the scan", "<a></a><b", {"1:a[]\"\""}},
        {"a zero byte ends the document", std::string("<a></a>\0<b></b>", 15), {"1:a[]\"\""}},
        {"a zero byte inside an element hides its end tag", std::string("<a>x\0</a>", 9), {}},
        {"a zero byte first gives nothing", std::string("\0<a></a>", 8), {}},
        {"no markup at all", "plain text", {}},
        {"a space after the name alone gives no attributes", "<ab ></ab>", {"1:ab[]\"\""}},
        {"carriage returns are kept in values", "<a v=\"x\r\ny\"></a>", {"1:a[v=x\r\ny]\"\""}},
    };
    // In the single-quote case the key is everything before the first double quote, less its
    // equals signs and outer blanks. That turns x='1' y="2" into one attribute with the key x'1' y
    // and the value 2.
    for (const ReaderCase& c : cases)
        EXPECT_EQ(readAll(c.document), c.expected) << c.name;
}

TEST(XmlReaderTest, AnEmptyTextIsRefused) {
    try {
        XmlReader reader("", 0);
        FAIL() << "an empty text was accepted";
    } catch (Exception& e) {
        EXPECT_EQ(e.getMessage(), "XML corrupted: ");
    }
    // A null pointer is refused even when the length claims that there are bytes to read.
    EXPECT_THROW(XmlReader(nullptr, 5), Exception);
    // One blank is enough to count as text: construction succeeds, and the reader simply has no
    // elements.
    XmlReader spaceOnly(" ", 1);
    EXPECT_EQ(spaceOnly.peekAtTopNodeOrElement(), nullptr);
}

TEST(XmlReaderTest, TheReaderKeepsNoPointerIntoTheCallersBuffer) {
    std::string document = "<a x=\"1\">t</a>";
    XmlReader reader(document);
    // The new content has the same length, so the string normally keeps its storage and a reader
    // still pointing into it would see only # characters.
    document.assign(document.size(), '#');
    XMLNodeOrElement* e = reader.peekAtTopNodeOrElement();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(describe(*e), "1:a[x=1]\"t\"");
}

TEST(XmlReaderTest, CursorStopsAtTheEnd) {
    XmlReader reader(std::string("<a></a>"));
    EXPECT_EQ(reader.size(), 1u);
    reader.nextElement();
    EXPECT_EQ(reader.peekAtTopNodeOrElement(), nullptr);
    // Stepping on at the end must leave the cursor there, so a caller may do it without checking
    // first.
    reader.nextElement();
    EXPECT_EQ(reader.peekAtTopNodeOrElement(), nullptr);
}

TEST(XmlReaderTest, GetXMLElementMatchesExactlyAndNeverSkips) {
    XmlReader reader(std::string("<Root><item></item>\n</Root>\n"));
    // The last argument says whether to step past a match. A mismatch never moves the cursor,
    // which lets a caller try one name after another at the same place.
    EXPECT_EQ(getXMLElement(&reader, "root", true), nullptr); // case differs
    EXPECT_EQ(getXMLElement(&reader, "item", true), nullptr); // not at the cursor
    EXPECT_EQ(reader.getPosition(), 0u);
    XMLNodeOrElement* root = getXMLElement(&reader, "Root", false);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(reader.getPosition(), 0u);
    // The earlier call with false left the cursor on Root, so this one returns the very same
    // object and only now moves on.
    EXPECT_EQ(getXMLElement(&reader, "Root", true), root);
    EXPECT_EQ(reader.getPosition(), 1u);
    // The sequence is flat, so the first child comes straight after its parent and no separate
    // step into Root is needed.
    EXPECT_NE(getXMLElementOrThrow(&reader, "item", true), nullptr);
    EXPECT_EQ(getXMLElement(&reader, "item", true), nullptr); // past the end
    try {
        getXMLElementOrThrow(&reader, "item", true);
        FAIL() << "no exception at the end of the document";
    } catch (InvalidArgException& e) {
        EXPECT_EQ(e.getMessage(), "Couldn't find XML element item");
    }
}

TEST(XmlReaderTest, RequiredAttributes) {
    XmlReader reader(std::string("<e size=\"-42\" when=\"129071737890420000\"></e>"));
    XMLNodeOrElement* e = reader.peekAtTopNodeOrElement();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(getRequiredXMLAttribute<int64_t>(*e, "size"), -42);
    EXPECT_EQ(getRequiredXMLAttribute<TimeStamp>(*e, "when"), TimeStamp(129071737890420000LL));
    // A missing attribute reads as an empty text here, so only hasAttribute can tell it from one
    // that is present and empty.
    EXPECT_EQ(e->getAttribute("missing"), "");
    EXPECT_FALSE(e->hasAttribute("missing"));
    try {
        // The required form throws instead, and its message names the attribute.
        getRequiredXMLAttribute<int64_t>(*e, "lastUsed");
        FAIL() << "a missing attribute was not reported";
    } catch (InvalidArgException& e) {
        EXPECT_EQ(e.getMessage(), "Attribute lastUsed not found in XML element");
    }
}

TEST(XmlReaderTest, AttributeTextParsing) {
    struct Case {
        std::string text;
        std::map<std::string, std::string> expected;
    };
    // The input is what follows the element's name, with or without the closing bytes of the tag.
    // Blanks around a name are dropped, a name may be empty, an equals sign inside the quotes
    // belongs to the value, and a value without its closing quote yields no attribute.
    const Case cases[] = {
        {"", {}},
        {"x=\"1\"/>", {{"x", "1"}}},
        {"x=\"1\">", {{"x", "1"}}},
        {"\t\nx\r=\"1\"", {{"x", "1"}}},
        {"=\"v\"", {{"", "v"}}},
        {"x=\"unterminated", {}},
        {"a=\"1\"b=\"2\"", {{"a", "1"}, {"b", "2"}}},
        {"a=\"x=y\"", {{"a", "x=y"}}},
    };
    for (const Case& c : cases) {
        // A new map for each case keeps the pairs of one from being counted in the next.
        std::map<std::string, std::string> attributes;
        xmlp::XmlStream::parseAttributes(c.text, attributes);
        EXPECT_EQ(attributes, c.expected) << c.text;
    }
}

TEST(XmlReaderTest, EveryTruncationOfAWrittenDocumentReadsAsNothingUntilTheRootIsClosed) {
    std::ostringstream out;
    {
        xmlw::XmlStream x(out);
        x << xmlw::tag("Root") << xmlw::attr("v") << "1";
        for (int i = 0; i < 3; ++i)
            x << xmlw::tag("item") << xmlw::attr("key") << std::to_string(i) << xmlw::attr("value") << "a&b"
              << xmlw::endtag();
        // Root, three items, Child and Leaf make the six elements expected below. Root itself is
        // closed by the writer's destructor at the end of this block.
        x << xmlw::tag("Child") << xmlw::tag("Leaf") << xmlw::endtag() << xmlw::endtag();
    }
    const std::string document = out.str();
    // "</Root>" has 7 characters, so this is the length of the shortest prefix that includes the
    // whole end tag. Only that prefix and the full document, one line feed longer, may give
    // elements.
    const size_t rootClosed = document.rfind("</Root>") + 7;
    // Starts at 1 because a text of length 0 makes the constructor throw.
    for (size_t length = 1; length <= document.size(); ++length) {
        XmlReader reader(document.data(), length);
        EXPECT_EQ(reader.size(), length < rootClosed ? 0u : 6u) << "length " << length;
    }
}

// Runs `body` on a thread with a small stack, so that reading that recursed once per level of
// nesting would overflow it at once.
void runOnSmallStack(const std::function<void()>& body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    pthread_t thread;
    // pthread_create takes a plain function pointer, which a lambda can become only without
    // captures, so the body travels through the void pointer argument.
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    // The const_cast is only needed to pass the body as void*; the lambda restores the const
    // before calling it.
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
    // The join also keeps the body and the caller's captured variables alive for as long as the
    // thread uses them.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(XmlReaderTest, DeepNestingNeedsNoStack) {
    // On 512 KiB, 10000 levels leave about 52 bytes for each, less than a recursive parsing call
    // would realistically need.
    const int depth = 10000;
    std::string document;
    // Each level has a name of its own, since an element ends at the first end tag that carries
    // its name.
    for (int i = 0; i < depth; ++i)
        document += "<e" + std::to_string(i) + " d=\"" + std::to_string(i) + "\">";
    for (int i = depth - 1; i >= 0; --i)
        document += "</e" + std::to_string(i) + ">\n";
    size_t found = 0, nodes = 0;
    std::string last;
    runOnSmallStack([&]() {
        XmlReader reader(document);
        found = reader.size();
        for (XMLNodeOrElement* e; (e = reader.peekAtTopNodeOrElement()); reader.nextElement()) {
            // Counts the nodes whose attribute matches the number in their name. The innermost
            // element is a leaf, so the total is 9999 and not 10000.
            nodes += e->kind == XMLNodeOrElement::NODE && e->getAttribute("d") == e->name.substr(1);
            last = describe(*e);
        }
    });
    EXPECT_EQ(found, static_cast<size_t>(depth));
    EXPECT_EQ(nodes, static_cast<size_t>(depth - 1));
    EXPECT_EQ(last, "1:e9999[d=9999]\"\"");
}

// Texts that once made the end-tag index quadratic: "</" (or "</a") repeated, then one ">", so that
// every candidate name runs to that ">". Reading a megabyte of each must stay near linear: a child
// process reads them all under an alarm far above what linear work needs, not a timed assertion.
void readHostileEndTags() {
    alarm(60);
    auto repeated = [](const std::string& head, const std::string& unit, const std::string& tail) {
        std::string text = head;
        // Fills each text to at least 1048576 bytes, which means 524288 copies of "</" in the
        // first one.
        while (text.size() < (1u << 20))
            text += unit;
        return text + tail;
    };
    const std::string texts[] = {
        repeated("", "</", ">"),
        repeated("", "</a", ">"),
        repeated("<a>", "</", ">"),
        repeated("<a>", "</a", "</a>"),
    };
    size_t elements = 0;
    for (const std::string& text : texts)
        elements += XmlReader(text).size();
    fprintf(stderr, "read all, %zu elements\n", elements);
    _exit(0);
}

TEST(XmlReaderDeathTest, HostileEndTagsAreReadInNearLinearTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The element count is printed but not compared: the test is about finishing before the alarm,
    // whose signal would end the child without exit code 0.
    EXPECT_EXIT(readHostileEndTags(), testing::ExitedWithCode(0), "read all");
}

// Names that share their length and bytes up to the last: the index must tell them apart.
TEST(XmlReaderTest, EndTagsOfNamesThatDifferLateAreTold) {
    // If names were compared only by length and leading bytes, abcx would already end at
    // "</abcy>".
    EXPECT_EQ(readAll("<abcx><abcy>1</abcy></abcx><abcz>2</abcz>"),
              (std::vector<std::string>{"0:abcx[]\"\"", "1:abcy[]\"1\"", "1:abcz[]\"2\""}));
}

TEST(XmlReaderTest, DeepNestingWithoutEndTagsEndsAtOnce) {
    std::string document;
    for (int i = 0; i < 10000; ++i)
        document += "<e" + std::to_string(i) + ">";
    // Starts at 1 so that the check for 0 cannot pass when the body has not run.
    size_t found = 1;
    runOnSmallStack([&]() { found = XmlReader(document).size(); });
    EXPECT_EQ(found, 0u);
}

TEST(XmlReaderTest, ManyAttributesInOneTag) {
    std::string document = "<a";
    for (int i = 0; i < 10000; ++i)
        document += " k" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    document += "></a>";
    XmlReader reader(document);
    // This has to be an ASSERT, as the next line dereferences the element without a null check.
    ASSERT_EQ(reader.size(), 1u);
    const auto& attributes = reader.peekAtTopNodeOrElement()->attributes;
    EXPECT_EQ(attributes.size(), 10000u);
    EXPECT_EQ(attributes.at("k9999"), "9999");
}

} // namespace
} // namespace Velmora
