/*
 * Checks the writer byte for byte, since the exact line breaks, entities and closing order are
 * part of its output. Each case drives a writer through a small function and compares the finished
 * text with a literal. Escaping is then checked on its own for every byte value. Finally the
 * writer runs against a stream buffer that fails after a set number of bytes, both with and
 * without stream exceptions.
 */
#include "runtime/XmlWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace Velmora {
namespace {

using xmlw::attr;
using xmlw::endtag;
using xmlw::tag;

struct WriterCase {
    const char* name;
    // Takes the writer by reference and leaves its lifetime to the caller, so a case can stop with
    // elements open and test what destruction writes.
    std::function<void(xmlw::XmlStream&)> write;
    std::string expected;
};

std::string written(const std::function<void(xmlw::XmlStream&)>& write) {
    std::ostringstream out;
    {
        // The inner block destroys the writer before the text is fetched; otherwise end tags and
        // values still pending would be missing from it.
        xmlw::XmlStream x(out);
        write(x);
    }
    return out.str();
}

TEST(XmlWriterTest, WritesExactBytes) {
    // A line feed follows each end tag and no start tag. Text after attr is that attribute's value
    // until the next token, so attr("x") << attr("y") leaves x with an empty value. Once no start
    // tag is open, attr has nothing to attach to, and the text after it goes out as escaped
    // content.
    const WriterCase cases[] = {
        {"empty element", [](auto& x) { x << tag("a") << endtag(); }, "<a></a>\n"},
        {"one attribute", [](auto& x) { x << tag("a") << attr("x") << "1" << endtag(); }, "<a x=\"1\"></a>\n"},
        {"two attributes",
         [](auto& x) { x << tag("a") << attr("x") << "1" << attr("y") << "2" << endtag(); },
         "<a x=\"1\" y=\"2\"></a>\n"},
        {"nested, each with an attribute, no break after start tags",
         [](auto& x) {
             x << tag("a") << attr("x") << "1";
             x << tag("b") << attr("y") << "2" << endtag();
             x << endtag();
         },
         "<a x=\"1\"><b y=\"2\"></b>\n</a>\n"},
        {"child straight after a start tag without attributes",
         [](auto& x) { x << tag("a") << tag("b") << endtag() << endtag(); }, "<a><b></b>\n</a>\n"},
        {"five special characters become the five entities in order",
         [](auto& x) { x << tag("a") << attr("v") << "\"&><'" << endtag(); },
         "<a v=\"&quot;&amp;&gt;&lt;&apos;\"></a>\n"},
        {"tab, line feed, carriage return and UTF-8 bytes are written unchanged",
         [](auto& x) { x << tag("a") << attr("v") << "t\tl\nr\r\xC3\xBC" << endtag(); },
         "<a v=\"t\tl\nr\r\xC3\xBC\"></a>\n"},
        {"empty value", [](auto& x) { x << tag("a") << attr("v") << "" << endtag(); }, "<a v=\"\"></a>\n"},
        {"attribute without a value, then another",
         [](auto& x) { x << tag("a") << attr("x") << attr("y") << "2" << endtag(); },
         "<a x=\"\" y=\"2\"></a>\n"},
        {"endtag with nothing open writes nothing", [](auto& x) { x << endtag() << endtag(); }, ""},
        {"extra endtag after the root writes nothing",
         [](auto& x) { x << tag("a") << endtag() << endtag(); }, "<a></a>\n"},
        {"destruction closes three open elements innermost first",
         [](auto& x) { x << tag("a") << tag("b") << attr("k") << "v" << tag("c"); },
         "<a><b k=\"v\"><c></c>\n</b>\n</a>\n"},
        {"destruction finishes a pending attribute value",
         [](auto& x) { x << tag("a") << attr("k") << "v"; }, "<a k=\"v\"></a>\n"},
        {"attr after an end tag writes nothing and the value goes out as escaped text",
         [](auto& x) { x << tag("a") << endtag() << attr("x") << "<v>"; }, "<a></a>\n&lt;v&gt;"},
        {"names are not escaped", [](auto& x) { x << tag("a&b") << attr("c<d") << "" << endtag(); },
         "<a&b c<d=\"\"></a&b>\n"},
        {"a map entry as the settings map writes it",
         [](auto& x) {
             // Each entry is an item with its key and value as attributes, so a key may hold
             // characters that an element name could not, and both are escaped like other values.
             x << tag("MiscSettings");
             x << tag("item") << attr("key") << "a" << attr("value") << "x<y" << endtag();
             x << endtag();
         },
         "<MiscSettings><item key=\"a\" value=\"x&lt;y\"></item>\n</MiscSettings>\n"},
        {"siblings", [](auto& x) { x << tag("r") << tag("a") << endtag() << tag("b") << endtag() << endtag(); },
         "<r><a></a>\n<b></b>\n</r>\n"},
    };
    for (const WriterCase& c : cases)
        EXPECT_EQ(written(c.write), c.expected) << c.name;
}

TEST(XmlWriterTest, EscapeLeavesOtherBytesAlone) {
    std::string all;
    // The counter is an int because a char could not reach 256. Zero is left out here and checked
    // separately below.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    std::string escaped = xmlw::XmlStream::escape(all);
    std::string expected;
    // Builds the expected text independently of the writer: 250 of the 255 bytes stay as they are
    // and five become entities of 25 bytes together, 275 in all.
    for (char c : all) {
        switch (c) {
        case '"': expected += "&quot;"; break;
        case '&': expected += "&amp;"; break;
        case '>': expected += "&gt;"; break;
        case '<': expected += "&lt;"; break;
        case '\'': expected += "&apos;"; break;
        default: expected += c;
        }
    }
    EXPECT_EQ(escaped, expected);
    // The explicit length of 3 carries the zero byte into the string; escaping must not stop at
    // it.
    EXPECT_EQ(xmlw::XmlStream::escape(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// A stream buffer that accepts a fixed number of bytes and then fails every write.
class FailingBuffer : public std::streambuf {
public:
    explicit FailingBuffer(size_t capacity) : capacity(capacity) {}
    std::string data;

protected:
    // The buffer sets up no put area, so every byte written to the stream arrives here one at a
    // time and the capacity is exact.
    int_type overflow(int_type c) override {
        // An end-of-file argument carries no byte to store, and the answer must be something other
        // than end-of-file to count as success.
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        // Returning end-of-file is how a buffer reports failure; the stream then sets its badbit.
        if (data.size() >= capacity)
            return traits_type::eof();
        data += traits_type::to_char_type(c);
        return c;
    }

private:
    size_t capacity;
};

TEST(XmlWriterTest, AFailingStreamThatThrowsDoesNotEndTheProcessWhenTheWriterUnwinds) {
    // The ten bytes that fit are <Root, a blank, a=, the opening quote and the first letter of the
    // value.
    FailingBuffer buffer(10);
    std::ostream out(&buffer);
    out.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
    // The writer lives inside the lambda, so the exception destroys it while unwinding. Its
    // destructor still has open elements to close on a stream that throws, and an exception
    // escaping from there would terminate the process.
    auto serialise = [&out]() {
        xmlw::XmlStream x(out);
        x << xmlw::tag("Root") << xmlw::attr("a") << "some value longer than the buffer";
        x << xmlw::tag("Child");
    };
    EXPECT_THROW(serialise(), std::ios_base::failure);
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(buffer.data, "<Root a=\"s");
}

TEST(XmlWriterTest, AFailingStreamWithoutExceptionsKeepsItsErrorState) {
    // Four bytes end within the first start tag, so all later output, the destructor's end tags
    // included, meets a stream that is already bad.
    FailingBuffer buffer(4);
    std::ostream out(&buffer);
    {
        xmlw::XmlStream x(out);
        x << xmlw::tag("Root") << xmlw::tag("Child");
    }
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(buffer.data, "<Roo");
}

} // namespace
} // namespace Velmora
