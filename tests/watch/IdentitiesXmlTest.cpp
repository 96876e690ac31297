/*
 * Exercises the XML form of a watched file's run and version identities. Identities go through
 * toXml to text, which is compared with a literal or edited, and an XmlReader over that text or a
 * handwritten one feeds deSerialise. Reading has three outcomes here: true with an equal object,
 * false with the fields read so far kept in the object, or an exception for an owner that is not
 * acceptable. Peeking at the reader afterwards tells whether the element was consumed. No state is
 * shared between tests.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "platform/Exceptions.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "streams/crypto/Base64.h"
#include "watch/WatchedFileRun.h"
#include "watch/WatchedVersionID.h"

namespace Velmora {
namespace {

std::string toXml(const Serialisable& object) {
    // The inner scope destroys the writer before the text is taken, so whatever its destructor
    // still writes is part of the result.
    std::ostringstream out;
    {
        xmlw::XmlStream x(out);
        object.serialise(x);
    }
    return out.str();
}

TEST(IdentitiesXmlTest, RunGoldenXmlAndRoundTrip) {
    // The path holds the five characters XML must escape, and the negative time is expected as
    // signed decimal, unlike a version's time, which is written unsigned.
    const WatchedFileRun run(UniqueID("alice"), FilePathEncrypted("a+b/c=\"&<>'"), TimeStamp(-129071737890420000LL));
    const std::string xml = toXml(run);
    EXPECT_EQ(xml, "<WatchedFileRun owner=\"alice\" path=\"a+b/c=&quot;&amp;&lt;&gt;&apos;\" "
                   "firstTimestamp=\"-129071737890420000\"></WatchedFileRun>\n");
    XmlReader reader(xml);
    WatchedFileRun back;
    ASSERT_TRUE(back.deSerialise(&reader));
    EXPECT_EQ(back, run);
    // A null top node means the reader has moved past the whole element, so a sibling after it
    // could be read next.
    EXPECT_EQ(reader.peekAtTopNodeOrElement(), nullptr);
}

// Attributes are taken in the order owner, path, time, and reading ends at the first one missing.
// Values taken before that point stay in the object: without a time, owner and path are already
// new while the old 9 remains.
TEST(IdentitiesXmlTest, RunReadingStopsAtWhatIsMissing) {
    struct Case {
        const char* name;
        std::string xml;
        bool result;
        bool consumed;
        WatchedFileRun expected;
    };
    // Every field differs from the values in the XML, so an untouched field can be told from one
    // that was read.
    const WatchedFileRun before(UniqueID("old"), FilePathEncrypted("oldpath"), TimeStamp(9));
    // A foreign element stays in the reader, whereas a run element is consumed even when reading
    // it fails. An empty path counts as present, and a time of "+12x3" yields 12, because parsing
    // ends at the first non-digit after the sign.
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

// An unacceptable owner raises an exception instead of returning false, so callers must handle
// both kinds of failure.
TEST(IdentitiesXmlTest, RunWithInvalidOwnerThrows) {
    XmlReader reader("<WatchedFileRun owner=\"../x\" path=\"p\" firstTimestamp=\"1\"></WatchedFileRun>\n");
    WatchedFileRun run;
    EXPECT_THROW(run.deSerialise(&reader), InvalidArgException);
}

WatchedVersionID sampleId() {
    // The explicit length 4 is needed because the bytes start with zeros, which would end a C
    // string at once. The time -1 and the delta size 2^63 probe the edges of 64-bit signed and
    // unsigned text.
    return WatchedVersionID(WatchedFileRun(UniqueID("bob"), FilePathEncrypted("cA=="), TimeStamp(5)), 3,
                            TimeStamp(-1), 1234, bytes("\x35\x24\x41\xC2"), bytes("\x00\x00\x00\x01", 4),
                            uint64_t{1} << 63);
}

TEST(IdentitiesXmlTest, VersionGoldenXmlAndRoundTrip) {
    const WatchedVersionID id = sampleId();
    const std::string xml = toXml(id);
    // The time -1 appears as 2^64-1, and the run follows as a child element after the attributes.
    EXPECT_EQ(xml, "<WatchedVersionID version=\"3\" time=\"18446744073709551615\" originalSize=\"1234\" "
                   "check=\"NSRBwg==\" checkDelta=\"AAAAAQ==\" deltaSize=\"9223372036854775808\">"
                   "<WatchedFileRun owner=\"bob\" path=\"cA==\" firstTimestamp=\"5\"></WatchedFileRun>\n"
                   "</WatchedVersionID>\n");
    XmlReader reader(xml);
    WatchedVersionID back;
    ASSERT_TRUE(back.deSerialise(&reader));
    EXPECT_EQ(back, id);
    EXPECT_EQ(reader.peekAtTopNodeOrElement(), nullptr);
}

TEST(IdentitiesXmlTest, MarkerIsNotWritten) {
    WatchedVersionID marked = sampleId();
    marked.marker = 1;
    XmlReader reader(toXml(marked));
    WatchedVersionID back;
    // A nonzero start value shows that reading resets the marker rather than leaving it alone.
    back.marker = 7;
    ASSERT_TRUE(back.deSerialise(&reader));
    EXPECT_EQ(back.marker, 0);
    // The marker takes part in equality, so a marked identity does not survive the trip through
    // XML; with the marker cleared, the two match.
    EXPECT_NE(back, marked);
    marked.marker = 0;
    EXPECT_EQ(back, marked);
}

// A version's mode travels as a decimal attribute after the delta size; an element without it is a
// version without a mode, and one that asks for more than the permission bits is not a version.
TEST(IdentitiesXmlTest, TheModeIsAnAttributeOnlyWhereThereIsOneAndNeverMoreThanThePermissionBits) {
    WatchedVersionID id = sampleId();
    id.mode = 0750;
    const std::string xml = toXml(id);
    // Octal 0750 is 7*64 + 5*8 = 488. The closing bracket in the pattern also checks that no
    // attributes field follows when there is nothing to keep.
    EXPECT_NE(xml.find("deltaSize=\"9223372036854775808\" mode=\"488\">"), std::string::npos) << xml;
    {
        XmlReader reader(xml);
        WatchedVersionID back;
        ASSERT_TRUE(back.deSerialise(&reader));
        EXPECT_EQ(back.mode, std::optional<uint16_t>(0750));
        EXPECT_EQ(back, id);
    }
    {
        XmlReader reader(toXml(sampleId()));
        WatchedVersionID back;
        // The preset mode must be cleared by an element without one, or a reused object would
        // carry a stale mode.
        back.mode = 0644;
        ASSERT_TRUE(back.deSerialise(&reader));
        EXPECT_EQ(back.mode, std::nullopt);
        EXPECT_NE(back, id);
    }
    // 2541 is octal 04755 and 512 is 01000, the first value above the permission bits. 4294967296
    // is 2^32, which would become an innocent 0 if it were narrowed before the range check.
    for (const char* asked : {"2541", "512", "1023", "65535", "4294967296"}) {
        std::string altered = xml;
        altered.replace(altered.find("mode=\"488\""), 10, std::string("mode=\"") + asked + "\"");
        XmlReader reader(altered);
        WatchedVersionID back;
        EXPECT_FALSE(back.deSerialise(&reader)) << asked;
    }
}

// A version's group and folders travel as one Base64 attribute after the mode, only with a mode; an
// element with them but no mode, or with a folder mode of more than the permission bits, is not a
// version.
TEST(IdentitiesXmlTest, TheGroupAndFoldersTravelAfterTheModeAndAreCheckedLikeIt) {
    WatchedVersionID id = sampleId();
    id.mode = 0640;
    id.attributes.group = 1000;
    id.attributes.folders = {KeptFolder{0700, TimeStamp(5)}, KeptFolder{0750, TimeStamp(6)}};
    const std::string xml = toXml(id);
    // The expected text comes from the same toBytes, so this test fixes the attribute's place and
    // its Base64 wrapping, not the byte layout inside.
    const std::string encoded = Cryptography::base64Encode(id.attributes.toBytes());
    EXPECT_NE(xml.find("mode=\"416\" attributes=\"" + encoded + "\">"), std::string::npos) << xml;
    {
        XmlReader reader(xml);
        WatchedVersionID back;
        ASSERT_TRUE(back.deSerialise(&reader));
        EXPECT_EQ(back, id);
    }
    {
        std::string noMode = xml;
        // The 11 characters include the leading space, leaving well-formed XML whose attributes
        // have no mode.
        noMode.erase(noMode.find(" mode=\"416\""), 11);
        XmlReader reader(noMode);
        WatchedVersionID back;
        EXPECT_FALSE(back.deSerialise(&reader)) << noMode;
    }
    {
        KeptAttributes wider = id.attributes;
        wider.folders[1].mode = 0777;
        std::string bytesOfWider = wider.toBytes();
        // The last folder's record ends the bytes: two for the mode, low byte first, then eight
        // for the time. Offsets 10 and 9 from the end are therefore its mode, which becomes
        // 0x0FFF, octal 07777.
        bytesOfWider[bytesOfWider.size() - 10] = '\xFF';
        bytesOfWider[bytesOfWider.size() - 9] = '\x0F';
        std::string altered = xml;
        altered.replace(altered.find(encoded), encoded.size(), Cryptography::base64Encode(bytesOfWider));
        XmlReader reader(altered);
        WatchedVersionID back;
        EXPECT_FALSE(back.deSerialise(&reader)) << altered;
    }
}

TEST(IdentitiesXmlTest, VersionReadingStopsAtWhatIsMissing) {
    const std::string run = "<WatchedFileRun owner=\"bob\" path=\"cA==\" firstTimestamp=\"5\"></WatchedFileRun>\n";
    {
        // The check is missing, so reading ends after the original size. The checkDelta and
        // deltaSize in the text are never reached and keep their defaults, while the marker has
        // already been reset from 9.
        XmlReader reader("<WatchedVersionID version=\"4\" time=\"10\" originalSize=\"20\" checkDelta=\"AAAAAQ==\" "
                         "deltaSize=\"30\">" + run + "</WatchedVersionID>\n");
        WatchedVersionID id;
        id.marker = 9;
        EXPECT_FALSE(id.deSerialise(&reader));
        EXPECT_EQ(id.version, 4u);
        EXPECT_EQ(id.time.getTicks(), 10);
        EXPECT_EQ(id.originalSize, 20u);
        EXPECT_EQ(id.marker, 0);
        EXPECT_TRUE(id.checkDelta.empty());
        EXPECT_EQ(id.deltaSize, 0u);
    }
    {
        // Without its run the identity names no file.
        XmlReader reader("<WatchedVersionID version=\"4\" time=\"10\" originalSize=\"20\" check=\"\" checkDelta=\"\" "
                         "deltaSize=\"30\"><Other></Other>\n</WatchedVersionID>\n");
        WatchedVersionID id;
        EXPECT_FALSE(id.deSerialise(&reader));
        // The attributes are read before the child element, so the delta size is set although the
        // identity as a whole is refused.
        EXPECT_EQ(id.deltaSize, 30u);
        EXPECT_TRUE(id.run.owner.empty());
    }
    {
        // A bare run element is not taken for a version: it is refused and left in the reader for
        // another attempt.
        XmlReader reader(run);
        WatchedVersionID id;
        EXPECT_FALSE(id.deSerialise(&reader));
        EXPECT_NE(reader.peekAtTopNodeOrElement(), nullptr);
    }
}

} // namespace
} // namespace Velmora
