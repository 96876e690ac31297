/*
 * Checks that an OfflineMessage written as an XML element reads back equal, and what reading does
 * with missing, malformed and out-of-range attributes. toXml and sample supply the text and the
 * message that the tests compare with. Reading changes an existing object in place, so the table
 * of cases starts each one from sample() and can tell a kept field from an overwritten one.
 */
#include "database/OfflineMessage.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "platform/Exceptions.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"

namespace Velmora {
namespace {

std::string toXml(const OfflineMessage& message) {
    std::ostringstream out;
    {
        // The inner block destroys the XmlStream before the text is taken, so anything it still
        // has to write at its end is included.
        xmlw::XmlStream x(out);
        message.serialise(x);
    }
    return out.str();
}

OfflineMessage sample() {
    OfflineMessage m;
    m.message = 7;
    m.destination = UniqueID("bob");
    m.source = UniqueID("alice");
    // The length keeps the leading NUL. In the expected XML these six bytes are AAH/PCYi: 00 01 ff
    // gives AAH/ and 3c 26 22 gives PCYi.
    m.data = bytes(std::string("\x00\x01\xff<&\"", 6));
    m.date = 129071737890420000ULL;
    m.id = "msg&1";
    return m;
}

TEST(OfflineMessageTest, GoldenXmlAndRoundTrip) {
    const OfflineMessage m = sample();
    const std::string xml = toXml(m);
    EXPECT_EQ(xml, "<OfflineMessage source=\"alice\" destination=\"bob\" message=\"7\" date=\"129071737890420000\" "
                   "id=\"msg&amp;1\" data=\"AAH/PCYi\"></OfflineMessage>\n");
    XmlReader reader(xml);
    OfflineMessage back;
    ASSERT_TRUE(back.deSerialise(&reader));
    EXPECT_EQ(back, m);
    EXPECT_EQ(reader.peekAtTopNodeOrElement(), nullptr);

    OfflineMessage negative = m;
    // A negative message and the largest date must survive the trip as text; back is reused and
    // has both replaced.
    negative.message = -3;
    negative.date = UINT64_MAX;
    XmlReader negativeReader(toXml(negative));
    ASSERT_TRUE(back.deSerialise(&negativeReader));
    EXPECT_EQ(back, negative);
}

TEST(OfflineMessageTest, EmptyDataIsAnEmptyAttribute) {
    OfflineMessage m = sample();
    m.data = bytes();
    const std::string xml = toXml(m);
    // A missing data attribute leaves the old data in place on reading, so an empty value has to
    // be written out for it to clear the receiver's.
    EXPECT_NE(xml.find(" data=\"\""), std::string::npos);
    XmlReader reader(xml);
    OfflineMessage back;
    ASSERT_TRUE(back.deSerialise(&reader));
    EXPECT_TRUE(back.data.empty());
}

TEST(OfflineMessageTest, ReadingTable) {
    struct Case {
        const char* name;
        std::string xml;
        bool result;
        // True when the reader has moved past the element, which happens even when a required
        // attribute is missing; an element of another name stays unread.
        bool consumed;
        std::function<void(const OfflineMessage&)> check;
    };
    const std::vector<Case> cases = {
        {"other element", "<Message source=\"a\" destination=\"b\" message=\"1\"></Message>\n", false, false,
         [](const OfflineMessage& m) { EXPECT_EQ(m, sample()); }},
        {"no source", "<OfflineMessage destination=\"b\" message=\"1\"></OfflineMessage>\n", false, true,
         [](const OfflineMessage& m) { EXPECT_EQ(m, sample()); }},
        {"no destination", "<OfflineMessage source=\"x\" message=\"1\"></OfflineMessage>\n", false, true,
         [](const OfflineMessage& m) {
             // source is set before destination is looked for, so a failed read can leave the
             // message partly changed.
             EXPECT_EQ(m.source, UniqueID("x"));
             EXPECT_EQ(m.destination, UniqueID("bob"));
         }},
        {"no message", "<OfflineMessage source=\"x\" destination=\"y\"></OfflineMessage>\n", false, true,
         [](const OfflineMessage& m) { EXPECT_EQ(m.message, 7); }},
        {"only the required three", "<OfflineMessage source=\"x\" destination=\"y\" message=\"12x\"></OfflineMessage>\n",
         true, true,
         [](const OfflineMessage& m) {
             EXPECT_EQ(m.message, 12);
             EXPECT_EQ(m.date, 0u);               // a missing date reads as 0
             EXPECT_EQ(m.id, "msg&1");            // a missing id keeps the old one
             EXPECT_EQ(m.data, sample().data);    // so does missing data
         }},
        {"numbers that are not numbers",
         "<OfflineMessage source=\"x\" destination=\"y\" message=\"abc\" date=\"-5\" id=\"\"></OfflineMessage>\n", true,
         true,
         [](const OfflineMessage& m) {
             // Text without leading digits gives 0, and the negative date gives 0 as well and does
             // not wrap to a huge unsigned value.
             EXPECT_EQ(m.message, 0);
             EXPECT_EQ(m.date, 0u);
             EXPECT_EQ(m.id, "");
         }},
        {"message out of range",
         "<OfflineMessage source=\"x\" destination=\"y\" message=\"99999999999999999999\"></OfflineMessage>\n", true,
         true, [](const OfflineMessage& m) { EXPECT_EQ(m.message, INT32_MAX); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XmlReader reader(c.xml);
        OfflineMessage m = sample();
        EXPECT_EQ(m.deSerialise(&reader), c.result);
        EXPECT_EQ(reader.peekAtTopNodeOrElement() == nullptr, c.consumed);
        c.check(m);
    }
}

TEST(OfflineMessageTest, InvalidIdentifiersThrow) {
    for (const char* xml : {"<OfflineMessage source=\"Alice\" destination=\"b\" message=\"1\"></OfflineMessage>\n",
                            "<OfflineMessage source=\"a\" destination=\"\" message=\"1\"></OfflineMessage>\n"}) {
        XmlReader reader(xml);
        OfflineMessage m;
        // A malformed identifier throws, whereas a missing one makes deSerialise return false.
        EXPECT_THROW(m.deSerialise(&reader), InvalidArgException) << xml;
    }
}

TEST(OfflineMessageTest, DefaultAndCopy) {
    const OfflineMessage empty;
    EXPECT_TRUE(empty.source.empty());
    EXPECT_TRUE(empty.destination.empty());
    EXPECT_TRUE(empty.data.empty());
    EXPECT_TRUE(empty.id.empty());
    EXPECT_EQ(empty.date, 0u);
    const OfflineMessage copy(sample());
    EXPECT_EQ(copy, sample());
}

} // namespace
} // namespace Velmora
