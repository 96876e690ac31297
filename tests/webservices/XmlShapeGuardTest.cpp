// The tag tokenizer that bounds a reply's depth and width before the SOAP reader sees it.

#include "webservices/XmlShapeGuard.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using Velmora::XmlShapeGuard;
using Verdict = XmlShapeGuard::Verdict;

namespace {

// Feeds the text whole and byte by byte; both must agree.
Verdict judge(const std::string& xml, std::size_t depth = 3, std::size_t children = 3) {
    XmlShapeGuard whole(depth, children);
    const Verdict once = whole.feed(xml.data(), xml.size());
    XmlShapeGuard bytes(depth, children);
    Verdict split = Verdict::Fine;
    for (char c : xml)
        split = bytes.feed(&c, 1);
    EXPECT_EQ(once, split) << xml;
    return once;
}

} // namespace

TEST(XmlShapeGuard, CountsOnlyRealElements) {
    struct Case {
        std::string xml;
        Verdict verdict;
    };
    const std::vector<Case> cases = {
        {"<a><b><c/></b></a>", Verdict::Fine},
        {"<a><b><c><d/></c></b></a>", Verdict::TooDeep},
        {"<a><b><c><d></d></c></b></a>", Verdict::TooDeep},
        {"<a><x/><x/><x/></a>", Verdict::Fine},
        {"<a><x/><x></x><x/><x/></a>", Verdict::TooManyChildren},
        // Siblings are counted per parent: three under each of three parents is fine.
        {"<a><p><x/><x/><x/></p><p><x/><x/><x/></p><p><x/><x/><x/></p></a>", Verdict::Fine},
        // Markup that only looks like elements.
        {"<?xml version=\"1.0\"?><!-- <b><c><d><e> --><a><![CDATA[<b><c><d><e>]]></a>", Verdict::Fine},
        {"<a t=\"<b><c><d>\" u='/>'><b/></a>", Verdict::Fine},
        {"<!DOCTYPE a><a>text &lt;b&gt; more</a>", Verdict::Fine},
        {"<a><b><c/></b></a><x/><y/><z/>", Verdict::TooManyChildren},
        // End tags beyond the document level cannot buy more depth.
        {"</q></q></q><a><b><c><d/></c></b></a>", Verdict::TooDeep},
    };
    for (const Case& c : cases)
        EXPECT_EQ(judge(c.xml), c.verdict) << c.xml;
}

TEST(XmlShapeGuard, KeepsItsVerdictUntilReset) {
    XmlShapeGuard guard(2, 10);
    const std::string deep = "<a><b><c>";
    EXPECT_EQ(guard.feed(deep.data(), deep.size()), Verdict::TooDeep);
    const std::string more = "</c></b></a>";
    EXPECT_EQ(guard.feed(more.data(), more.size()), Verdict::TooDeep);
    guard.reset();
    const std::string fine = "<a><b/></a>";
    EXPECT_EQ(guard.feed(fine.data(), fine.size()), Verdict::Fine);
}
