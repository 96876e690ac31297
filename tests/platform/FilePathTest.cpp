/*
 * Checks FilePath as text in which "/" separates the parts and a backslash is an ordinary
 * character. Tables of inputs and expected texts are run through the methods that build, cut,
 * join, compare, convert and escape paths. The constructors drop one trailing separator, so an
 * input that has to keep its own comes from raw(), which builds it by concatenation. One table of
 * ancestors serves two tests, which holds isDescendentOf() and removeAncestor() to the same
 * answers.
 */
#include "platform/FilePath.h"

#include "platform/Exceptions.h"
#include "support/FilePathPrinting.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

namespace Velmora {
namespace {

// A path exactly as written, without the normalisation of the constructors.
FilePath raw(const std::wstring& text) {
    // Appending to an empty path keeps every character: raw(L"/home/") still ends in "/", where
    // FilePath(L"/home/") has lost it.
    return FilePath() + text.c_str();
}

// An input and the text that a method without arguments must give for it. The expectation is a
// plain string and results are cast to one, so a separator left at the end of a result makes the
// comparison fail.
struct UnaryCase {
    FilePath path;
    std::wstring expected;
};

TEST(FilePathTest, ConstructionRemovesOneTrailingSeparator) {
    // One separator goes, not all of them: "/home//" becomes "/home/" and "//" becomes "/". A lone
    // "/" stays, because without it the root would turn into the empty path.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"", L""},
        {L"/", L"/"},
        {L"//", L"/"},
        {L"/home/", L"/home"},
        {L"/home//", L"/home/"},
        {L"/home/me", L"/home/me"},
        {L"a/", L"a"},
        {L"/a\\", L"/a\\"}, // a backslash is an ordinary character
        {L"C:\\", L"C:\\"},
    };
    // The wide string, the wide pointer and the temporary string must all lead to the same normal
    // form.
    for (const auto& [text, normal] : cases) {
        EXPECT_EQ(static_cast<std::wstring>(FilePath(text)), normal) << text;
        EXPECT_EQ(static_cast<std::wstring>(FilePath(text.c_str())), normal) << text;
        EXPECT_EQ(static_cast<std::wstring>(FilePath(std::wstring(text))), normal) << text;
        // The raw copy still has its trailing separator, so here normalise() has to do the work
        // that the constructors did above.
        FilePath copied = raw(text);
        copied.normalise();
        EXPECT_EQ(static_cast<std::wstring>(copied), normal) << text;
    }
    EXPECT_EQ(FilePath(std::string("/home/me/")), L"/home/me");
    // A null pointer counts as empty text. The cast selects the wide pointer constructor, which a
    // bare nullptr would leave open.
    EXPECT_EQ(FilePath(static_cast<const wchar_t*>(nullptr)), L"");
}

// operator+ neither adds a separator between the parts nor removes one at the end; putting in a
// separator is the work of operator/.
TEST(FilePathTest, ConcatenationIsExact) {
    EXPECT_EQ(FilePath(L"/home") + L"/", std::wstring(L"/home/"));
    EXPECT_EQ(FilePath(L"/home") + FilePath(L"me"), std::wstring(L"/homeme"));
    EXPECT_EQ(L"/" + FilePath(L"home"), std::wstring(L"/home"));
    // Both characters must survive: normalising the sum would cut "//" down to "/" and give a size
    // of 1.
    EXPECT_EQ((FilePath(L"/") + L"/").size(), 2u);
}

TEST(FilePathTest, ParentFolder) {
    // The parent is what stands before the last "/", in normal form. For the raw "/a//b" that text
    // is "/a/", which gives "/a"; for "/home/me/" it is "/home/me". The root is special on both
    // sides: "/home" has the parent "/", and "/" has none. "C:\dir" holds no "/", so its parent is
    // empty as well.
    const std::vector<UnaryCase> cases = {
        {FilePath(L""), L""},
        {FilePath(L"/"), L""},
        {FilePath(L"/home"), L"/"},
        {FilePath(L"/home/me"), L"/home"},
        {FilePath(L"/home/me/f.txt"), L"/home/me"},
        {FilePath(L"readme.txt"), L""},
        {FilePath(L"a/b"), L"a"},
        {FilePath(L"C:\\dir"), L""},
        {raw(L"/home/me/"), L"/home/me"},
        {raw(L"/a//b"), L"/a"},
    };
    for (const UnaryCase& c : cases)
        EXPECT_EQ(static_cast<std::wstring>(c.path.getParentFolder()), c.expected) << c.path;
}

TEST(FilePathTest, ParentChainOfAnAbsolutePathEndsAtTheRoot) {
    std::vector<std::wstring> chain;
    // The loop ends only because the parent of "/" is empty. If the root were its own parent, it
    // would run forever.
    for (FilePath p(L"/home/me/docs/a.txt"); !p.empty(); p = p.getParentFolder())
        chain.push_back(p);
    EXPECT_EQ(chain, (std::vector<std::wstring>{L"/home/me/docs/a.txt", L"/home/me/docs", L"/home/me",
                                                L"/home", L"/"}));
}

TEST(FilePathTest, RootPathsHaveNoParent) {
    // Being a root here means having no parent, not starting with "/": a bare file name and the
    // empty path count, while "a/b" does not because "a" is above it.
    const std::vector<std::pair<FilePath, bool>> cases = {
        {FilePath(L"/"), true},          {FilePath(L""), true},
        {FilePath(L"readme.txt"), true}, {FilePath(L"\\\\server\\share"), true},
        {FilePath(L"/home"), false},     {FilePath(L"a/b"), false},
    };
    for (const auto& [path, root] : cases)
        EXPECT_EQ(path.isRootPath(), root) << path;
}

TEST(FilePathTest, TopFolder) {
    // An absolute path gives "/" at any depth, a relative one its first part, and a single name
    // gives itself.
    const std::vector<UnaryCase> cases = {
        {FilePath(L"/home/me/f.txt"), L"/"}, {FilePath(L"/"), L"/"},       {FilePath(L"/home"), L"/"},
        {FilePath(L"a/b/c"), L"a"},          {FilePath(L"name"), L"name"}, {FilePath(L""), L""},
    };
    for (const UnaryCase& c : cases)
        EXPECT_EQ(static_cast<std::wstring>(c.path.getTopFolder()), c.expected) << c.path;
}

TEST(FilePathTest, NamePart) {
    // The name is the text after the last "/", so a path that still ends in a separator has an
    // empty one. The root is the exception and is its own name.
    const std::vector<UnaryCase> cases = {
        {FilePath(L"/"), L"/"},
        {FilePath(L"/home"), L"home"},
        {FilePath(L"/home/me/f.txt"), L"f.txt"},
        {FilePath(L"f.txt"), L"f.txt"},
        {FilePath(L""), L""},
        {FilePath(L"a\\b"), L"a\\b"},
        {raw(L"/home/me/"), L""},
        {FilePath(L"/home/m\u00e9/\u65e5\u672c.txt"), L"\u65e5\u672c.txt"},
    };
    for (const UnaryCase& c : cases)
        EXPECT_EQ(static_cast<std::wstring>(c.path.getNamePart()), c.expected) << c.path;
}

TEST(FilePathTest, ExtensionIgnoresAsciiCase) {
    struct Case {
        FilePath path;
        std::wstring extension;
        bool has;
    };
    // The extension may be given with or without its dot, but in the path a dot must stand before
    // it: "/a.txt" has "txt" and not "xt", and "/data/atxt" has none. It may hold dots of its own,
    // as "tar.gz" does, and a name made of nothing but the extension, ".txt", matches too.
    const std::vector<Case> cases = {
        {FilePath(L"/data/a.TXT"), L"txt", true},
        {FilePath(L"/data/a.TXT"), L".TxT", true},
        {FilePath(L"txt"), L".txt", false}, // shorter than the extension
        {FilePath(L".txt"), L"txt", true},
        {FilePath(L"/data/atxt"), L"txt", false},
        {FilePath(L"/a.tar.gz"), L"gz", true},
        {FilePath(L"/a.tar.gz"), L"tar.gz", true},
        {FilePath(L"/a.txt"), L"xt", false},
        {FilePath(L"/a.txt"), L"txt/", true},          // the extension is normalised too
        {raw(L"/a.txt/"), L"txt", true},               // and so is the path
        {FilePath(L"/a.\u00c4B"), L".\u00e4b", false}, // only ASCII letters fold
        {FilePath(L"/a.\u00e4b"), L".\u00e4B", true},
        {FilePath(L""), L"txt", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.path.hasExtension(c.extension), c.has) << c.path << " / " << c.extension;
}

// One question of ancestry with its answer, used both by the test that asks and by the one that
// removes the ancestor. The remainder is read only where descendant is true.
struct AncestorCase {
    FilePath path;
    FilePath ancestor;
    bool descendant;
    std::wstring remainder; // when a descendant
};

// To be below an ancestor, a path must continue with a separator after it and then something more,
// so "/homes" is not below "/home" and no path is below itself. The root already ends in its
// separator, which leaves "home" of "/home". The empty ancestor matches "/a/b", whose first
// character is the separator, but not "a".
const std::vector<AncestorCase> ANCESTOR_CASES = {
    {FilePath(L"/home/me"), FilePath(L"/home"), true, L"me"},
    {FilePath(L"/home/me/a.txt"), FilePath(L"/home"), true, L"me/a.txt"},
    {FilePath(L"/home"), FilePath(L"/home"), false, L""},
    {FilePath(L"/homes"), FilePath(L"/home"), false, L""},
    {FilePath(L"/Home/me"), FilePath(L"/home"), false, L""}, // names compare exactly
    {FilePath(L"/home"), FilePath(L"/home/me"), false, L""},
    {FilePath(L"/home"), FilePath(L"/"), true, L"home"},
    {FilePath(L"/home/me"), FilePath(L"/"), true, L"home/me"},
    {FilePath(L"/"), FilePath(L"/"), false, L""},
    {FilePath(L"relative"), FilePath(L"/"), false, L""},
    {FilePath(L"/a/b"), FilePath(L""), true, L"a/b"},
    {FilePath(L"a"), FilePath(L""), false, L""},
    {FilePath(L"a/b"), FilePath(L"a"), true, L"b"},
    {FilePath(L"/a/b/c/"), FilePath(L"/a/b"), true, L"c"},
    {raw(L"/a//b"), raw(L"/a/"), false, L""}, // an ancestor must be in normal form to match
};

TEST(FilePathTest, DescendantsAreBelowTheirAncestor) {
    for (const AncestorCase& c : ANCESTOR_CASES)
        EXPECT_EQ(c.path.isDescendentOf(c.ancestor), c.descendant) << c.path << " below " << c.ancestor;
}

TEST(FilePathTest, RemoveAncestorLeavesTheRelativePart) {
    for (const AncestorCase& c : ANCESTOR_CASES) {
        SCOPED_TRACE(c.path.toUTF8() + " less " + c.ancestor.toUTF8());
        if (c.descendant) {
            EXPECT_EQ(static_cast<std::wstring>(c.path.removeAncestor(c.ancestor)), c.remainder);
            continue;
        }
        // The exception is caught by hand because its text is checked too. It names the ancestor
        // first: for "/homes" less "/home" it reads "Cannot remove /home from /homes as second
        // isn't child of first".
        try {
            c.path.removeAncestor(c.ancestor);
            ADD_FAILURE() << "no exception";
        } catch (InvalidArgException& e) {
            EXPECT_EQ(e.getMessage(), "Cannot remove " + c.ancestor.toUTF8() + " from " + c.path.toUTF8() +
                                          " as second isn't child of first");
        }
    }
}

TEST(FilePathTest, JoinInsertsExactlyOneSeparator) {
    struct Case {
        FilePath folder;
        std::wstring name;
        std::wstring joined;
    };
    // A folder that already ends in "/", be it the root or a raw path, gets no second one. An
    // empty folder gets none at all, since "/x" would turn the relative name into an absolute
    // path.
    const std::vector<Case> cases = {
        {FilePath(L"/"), L"home", L"/home"},
        {FilePath(L"/"), L"*", L"/*"},
        {FilePath(L""), L"x", L"x"},
        {FilePath(L"/home"), L"me", L"/home/me"},
        {raw(L"/home/"), L"me", L"/home/me"},
        {FilePath(L"/a"), L"b/c", L"/a/b/c"},
        {FilePath(L"rel"), L"f.txt", L"rel/f.txt"},
        {FilePath(L"/home/m\u00e9"), L"\U0001F4C1", L"/home/m\u00e9/\U0001F4C1"},
    };
    for (const Case& c : cases) {
        // The name can be given as wide text or as a FilePath, and both forms must join alike.
        EXPECT_EQ(static_cast<std::wstring>(c.folder / c.name.c_str()), c.joined)
            << c.folder << " / " << c.name;
        EXPECT_EQ(static_cast<std::wstring>(c.folder / FilePath(c.name)), c.joined)
            << c.folder << " / " << c.name;
    }
    EXPECT_EQ(FilePath(L"/a") / L"b/", L"/a/b"); // the name is a path, so in normal form
}

TEST(FilePathTest, FlattenRootPrefixNestsAbsolutePaths) {
    // Only the leading "/" goes, so the root becomes empty. Relative paths and names with a
    // backslash stay as they are.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"/home/me/a.txt", L"home/me/a.txt"},
        {L"/", L""},
        {L"rel/x", L"rel/x"},
        {L"", L""},
        {L"C:\\x", L"C:\\x"},
    };
    for (const auto& [path, flat] : cases) {
        FilePath flattened(path);
        Platform::flattenRootPrefix(flattened);
        EXPECT_EQ(static_cast<std::wstring>(flattened), flat) << path;
    }
    FilePath restored(L"/home/me/a.txt");
    Platform::flattenRootPrefix(restored);
    // With its root removed, the whole former path fits below another folder, and the join
    // supplies the one separator between them.
    EXPECT_EQ(FilePath(L"/tmp/out") / restored, L"/tmp/out/home/me/a.txt");
    EXPECT_EQ(Platform::addRootBackslash(FilePath(L"/media/usb")), L"/media/usb");
}

TEST(FilePathTest, ComparisonsAreExact) {
    struct Case {
        FilePath a;
        FilePath b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {FilePath(L"/a"), FilePath(L"/a"), true},
        {FilePath(L"/a"), FilePath(L"/a/"), true}, // both constructed, so both normal
        {FilePath(L"/a"), raw(L"/a/"), false},     // lengths differ
        {FilePath(L"/A"), FilePath(L"/a"), false},
        {FilePath(L"/\u00c4b"), FilePath(L"/\u00e4b"), false},
        {FilePath(L""), FilePath(L""), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.equalsLiteral(c.b), c.equal) << c.a << " = " << c.b;
        EXPECT_EQ(c.a.equalsOSCaseAware(c.b), c.equal) << c.a << " = " << c.b;
        EXPECT_EQ(FilePath::EqualsPredicateLiteral()(c.a, c.b), c.equal);
        EXPECT_EQ(FilePath::EqualsPredicateOSCaseAware()(c.a, c.b), c.equal);
        // Sets and maps take two keys for the same one when neither is less than the other, so the
        // order must separate exactly the paths that equality separates.
        const bool orderedEither =
            FilePath::LessPredicateOSCaseAware()(c.a, c.b) || FilePath::LessPredicateOSCaseAware()(c.b, c.a);
        EXPECT_EQ(orderedEither, !c.equal) << c.a << " <> " << c.b;
    }
    // "B" is 0x42 and "a" is 0x61, so the capital comes first although the alphabet has it the
    // other way round.
    EXPECT_TRUE(FilePath(L"/B") < FilePath(L"/a")); // by code point, case-sensitive
    EXPECT_TRUE(FilePath(L"/a") < FilePath(L"/a/b"));
    EXPECT_FALSE(FilePath(L"/a/b") < FilePath(L"/a"));

    // "/a/" is normalised to "/a" on construction and is a duplicate, so three entries leave two
    // keys.
    const std::set<FilePath> keys = {FilePath(L"/A"), FilePath(L"/a"), FilePath(L"/a/")};
    EXPECT_EQ(keys.size(), 2u);
    std::map<FilePath, int, FilePath::LessPredicateOSCaseAware> byPath;
    byPath[FilePath(L"/x")] = 1;
    byPath[FilePath(L"/X")] = 2;
    EXPECT_EQ(byPath.size(), 2u);

    const std::vector<FilePath> list = {FilePath(L"/one"), FilePath(L"/Two")};
    EXPECT_TRUE(FilePath(L"/Two").isInOSCaseAware(list));
    EXPECT_FALSE(FilePath(L"/two").isInOSCaseAware(list));
    EXPECT_FALSE(FilePath(L"/one").isInOSCaseAware({}));
}

TEST(FilePathTest, NonAsciiNamesRoundTripThroughUTF8) {
    const std::vector<std::pair<std::wstring, std::string>> cases = {
        {L"/home/j\u00fcrgen/Fotos", "/home/j\xc3\xbcrgen/Fotos"},
        {L"/srv/\u65e5\u672c\u8a9e/\U0001F600.jpg",
         "/srv/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xf0\x9f\x98\x80.jpg"},
        {L"/tmp/\u00c5ngstr\u00f6m \u2013 notes.txt", "/tmp/\xc3\x85ngstr\xc3\xb6m \xe2\x80\x93 notes.txt"},
        {L"", ""},
    };
    // Each name goes from wide text to UTF-8 and back, directly and through FilePathUTF8. toANSI()
    // must give the same bytes as toUTF8().
    for (const auto& [wide, utf8] : cases) {
        FilePath path(wide);
        EXPECT_EQ(path.toUTF8(), utf8);
        EXPECT_EQ(path.toANSI(), utf8);
        EXPECT_EQ(FilePath(utf8), path);
        FilePathUTF8 column(path);
        EXPECT_EQ(column.str(), utf8);
        EXPECT_EQ(column.toFilePath(), path);
        EXPECT_EQ(FilePathUTF8(utf8).toFilePath(), path);
        EXPECT_EQ(path.getOSPath(), wide);
    }
    // Text read back from a column is normalised like any other constructed path.
    EXPECT_EQ(FilePathUTF8(std::string("/a/b/")).toFilePath(), L"/a/b");
    // The byte 0xFF occurs nowhere in valid UTF-8, so the conversion has to throw instead of
    // yielding a changed name.
    EXPECT_THROW(FilePath(std::string("/bad\xff")), Exception);
}

TEST(FilePathTest, TrimRemovesWhiteSpaceAtBothEnds) {
    // White space is more than ASCII here: the ideographic space U+3000 and the no-break space
    // U+00A0 go as well. The constructor leaves them in place, so trimming is a step of its own.
    FilePath path(L" \u3000/home/me\t\u00a0");
    path.trim();
    EXPECT_EQ(path, L"/home/me");
    FilePath blank(L" \t ");
    blank.trim();
    EXPECT_TRUE(blank.empty());
}

TEST(FilePathTest, GlobEscapingMakesSpecialCharactersLiteral) {
    // Each "[", "*" and "?" is wrapped in a class of one character, as in "[*]". A "]" needs
    // nothing, because outside a class it stands for itself. So "[x]" becomes "[[]x]".
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"/a/[x]*?", L"/a/[[]x][*][?]"},
        {L"/plain/path", L"/plain/path"},
        {L"[[", L"[[][[]"},
        {L"]", L"]"},
        {L"**", L"[*][*]"},
        {L"/m\u00e9?", L"/m\u00e9[?]"},
    };
    for (const auto& [path, escaped] : cases)
        EXPECT_EQ(escapeGlobSpecialChars(FilePath(path)), escaped) << path;
}

} // namespace
} // namespace Velmora
