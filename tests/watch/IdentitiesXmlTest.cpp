#include <gtest/gtest.h>

#include <sstream>

#include "runtime/Exceptions.h"
#include "streams/XmlReader.h"
#include "streams/XmlWriter.h"
#include "watch/WatchedFileRun.h"

namespace Velmora {
namespace {

std::string toXml(const Serialisable& object) {
    std::ostringstream out;
    {
        xmlw::XmlStream x(out);
        object.serialise(x);
    }
    return out.str();
}

TEST(IdentitiesXmlTest, RunGoldenXmlAndRoundTrip) {
    const WatchedFileRun run(UniqueID("alice"), FilePathEncrypted("a+b/c=\"&<>'"), TimeStamp(-129071737890420000LL));
    const std::string xml = toXml(run);
    EXPECT_EQ(xml, "<WatchedFileRun owner=\"alice\" path=\"a+b/c=&quot;&amp;&lt;&gt;&apos;\" "
                   "firstTimestamp=\"-129071737890420000\"></WatchedFileRun>\n");
    XmlReader reader(xml);
    WatchedFileRun back;
    ASSERT_TRUE(back.deSerialise(&reader));
    EXPECT_EQ(back, run);
    EXPECT_EQ(reader.peekAtTopNodeOrElement(), nullptr);
}

TEST(IdentitiesXmlTest, RunReadingStopsAtWhatIsMissing) {
    struct Case {
        const char* name;
        std::string xml;
        bool result;
        bool consumed;
        WatchedFileRun expected;
    };
    const WatchedFileRun before(UniqueID("old"), FilePathEncrypted("oldpath"), TimeStamp(9));
    const std::vector<Case> cases = {
        {"other element", "<Other owner=\"a\" path=\"p\" firstTimestamp=\"1\"></Other>\n", false, false, before},
        {"no owner", "<WatchedFileRun path=\"p\" firstTimestamp=\"1\"></WatchedFileRun>\n", false, true, before},
        {"no path", "<WatchedFileRun owner=\"new\" firstTimestamp=\"1\"></WatchedFileRun>\n", false, true,
         WatchedFileRun(UniqueID("new"), FilePathEncrypted("oldpath"), TimeStamp(9))},
        {"no time", "<WatchedFileRun owner=\"new\" path=\"p\"></WatchedFileRun>\n", false, true,
         WatchedFileRun(UniqueID("new"), FilePathEncrypted("p"), TimeStamp(9))},
        {"leading digits of the time", "<WatchedFileRun owner=\"new\" path=\"\" firstTimestamp=\"+12x3\"></WatchedFileRun>\n",
         true, true, WatchedFileRun(UniqueID("new"), FilePathEncrypted(""), TimeStamp(12))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XmlReader reader(c.xml);
        WatchedFileRun run = before;
        EXPECT_EQ(run.deSerialise(&reader), c.result);
        EXPECT_EQ(run, c.expected);
        EXPECT_EQ(reader.peekAtTopNodeOrElement() == nullptr, c.consumed);
    }
}

TEST(IdentitiesXmlTest, RunWithInvalidOwnerThrows) {
    XmlReader reader("<WatchedFileRun owner=\"../x\" path=\"p\" firstTimestamp=\"1\"></WatchedFileRun>\n");
    WatchedFileRun run;
    EXPECT_THROW(run.deSerialise(&reader), InvalidArgException);
}

} // namespace
} // namespace Velmora
