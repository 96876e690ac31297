/*
 * Implements the path value as text work on the underlying wide string: constructors strip one
 * trailing '/', queries cut at the last '/' or compare characters, and joins append. Concatenation
 * skips the stripping, so a path may still end in '/', and the suffix and ancestor tests therefore
 * measure lengths in normal form. Only the drive-root test looks beyond the text, at the mount
 * table.
 */
#include "platform/FilePath.h"

#include <utility>

#include "platform/Exceptions.h"
#include "platform/MountTable.h"
#include "platform/TextConversion.h"

namespace Velmora {

namespace {

// Folds only A to Z, whatever the locale, so accented letters must match exactly.
wchar_t foldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// The length the text would have in normal form: one trailing '/' does not count, except in "/".
size_t normalisedLength(const std::wstring& text) {
    return text.size() > 1 && text.back() == PATH_SEP ? text.size() - 1 : text.size();
}

bool isRootText(const std::wstring& text) { return text.size() == 1 && text.front() == PATH_SEP; }

} // namespace

FilePath::FilePath(const std::wstring& text) : std::wstring(text) { normalise(); }
FilePath::FilePath(std::wstring&& text) : std::wstring(std::move(text)) { normalise(); }
// Null becomes empty text, because building a string from a null pointer is undefined.
FilePath::FilePath(const wchar_t* text) : std::wstring(text ? text : L"") { normalise(); }
FilePath::FilePath(const std::string& utf8) : std::wstring(Platform::fromUTF8(utf8)) { normalise(); }
FilePath::FilePath(const char* utf8) : FilePath(std::string(utf8 ? utf8 : "")) {}

std::string FilePath::toUTF8() const { return empty() ? std::string() : Platform::toUTF8(*this); }
std::string FilePath::toANSI() const { return empty() ? std::string() : Platform::toANSI(*this); }

void FilePath::normalise() { ensureNotEndsInPathSep(); }

// Drops a single separator, so "/a//" becomes "/a/"; the size test keeps "/" whole.
void FilePath::ensureNotEndsInPathSep() {
    if (size() > 1 && back() == PATH_SEP)
        pop_back();
}

// The qualified name reaches the free function; a plain trim would find this method instead.
void FilePath::trim() { Velmora::trim(*this); }

FilePath FilePath::getParentFolder() const {
    size_t last = rfind(PATH_SEP);
    if (last == npos || size() == 1)
        return FilePath(); // a bare name, or the root "/"
    // For "/a" the cut below would give an empty path, which means "no parent", so the root is
    // returned explicitly.
    if (last == 0)
        return FilePath(L"/");
    return FilePath(substr(0, last));
}

// True for whatever has no parent: "/", but also a bare name such as "a" and the empty path.
bool FilePath::isRootPath() const { return getParentFolder().empty(); }

// Climbs until no parent is left: "/a/b" ends at "/", while the relative "a/b" ends at "a".
FilePath FilePath::getTopFolder() const {
    FilePath top = *this;
    for (FilePath parent = top.getParentFolder(); !parent.empty(); parent = top.getParentFolder())
        top = parent;
    return top;
}

FilePath FilePath::getNamePart() const {
    if (isRootText(*this))
        return *this;
    size_t last = rfind(PATH_SEP);
    if (last == npos)
        return *this;
    return FilePath(substr(last + 1));
}

// Compares the end of the text, with the dot added if absent: "txt" and ".txt" ask the same, and
// "tar.gz" works too.
bool FilePath::hasExtension(const std::wstring& extension) const {
    // Both sides are compared in normal form: a path built with operator+ may still end in '/'.
    std::wstring wanted = extension.empty() || extension.front() != L'.' ? L"." + extension : extension;
    const size_t wantedLength = normalisedLength(wanted);
    const size_t ownLength = normalisedLength(*this);
    // Without this test the unsigned subtraction below would wrap around.
    if (ownLength < wantedLength)
        return false;
    // For "a/B.TXT" and ".txt" this is 7 - 4 = 3, the index of the dot.
    const size_t offset = ownLength - wantedLength;
    for (size_t i = 0; i < wantedLength; ++i)
        if (foldAscii((*this)[offset + i]) != foldAscii(wanted[i]))
            return false;
    return true;
}

bool FilePath::isDescendentOf(const FilePath& ancestor) const {
    if (isRootText(ancestor))
        return size() > 1 && front() == PATH_SEP;
    // The leading part of the path, in normal form, must equal the ancestor; an ancestor that
    // still ends in '/' (built with operator+) can therefore never match.
    if (normalisedLength(ancestor) != ancestor.size())
        return false;
    // The separator test keeps "/ab" from counting as below "/a"; the size test comes first so
    // that the index stays within the text.
    return size() > ancestor.size() && (*this)[ancestor.size()] == PATH_SEP &&
           compare(0, ancestor.size(), ancestor) == 0;
}

FilePath FilePath::removeAncestor(const FilePath& ancestor) const {
    if (!isDescendentOf(ancestor))
        THROW_EXCEPTION(InvalidArgException("Cannot remove " + ancestor.toUTF8() + " from " + toUTF8() +
                                            " as second isn't child of first"));
    // The root is itself the separator, so one character goes; otherwise the ancestor and its '/'
    // go: "/a/b/c" without "/a" starts at index 3, giving "b/c".
    return FilePath(substr(isRootText(ancestor) ? 1 : ancestor.size() + 1));
}

bool FilePath::equalsLiteral(const FilePath& other) const {
    return static_cast<const std::wstring&>(*this) == static_cast<const std::wstring&>(other);
}

bool FilePath::equalsOSCaseAware(const FilePath& other) const { return equalsLiteral(other); }

bool FilePath::isInOSCaseAware(const std::vector<FilePath>& paths) const {
    for (const FilePath& path : paths)
        if (equalsOSCaseAware(path))
            return true;
    return false;
}

namespace {

FilePath concatenate(const std::wstring& a, const std::wstring& b) {
    FilePath result;
    result.reserve(a.size() + b.size());
    result.append(a).append(b); // appended, not constructed: operator+ never normalises
    return result;
}

} // namespace

FilePath operator+(const FilePath& a, const FilePath& b) { return concatenate(a, b); }
FilePath operator+(const FilePath& a, const wchar_t* b) { return concatenate(a, b ? b : L""); }
FilePath operator+(const wchar_t* a, const FilePath& b) { return concatenate(a ? a : L"", b); }

// b is appended unchanged: an empty b leaves a trailing '/', and a leading '/' in b stays, so "/a"
// and "/b" give "/a//b" unless flattenRootPrefix is applied to b first.
FilePath operator/(const FilePath& a, const FilePath& b) {
    if (a.empty() || a.back() == PATH_SEP)
        return concatenate(a, b);
    FilePath result = concatenate(a, PATH_SEP_STRING);
    result.append(b);
    return result;
}

FilePath operator/(const FilePath& a, const wchar_t* b) { return a / FilePath(std::wstring(b ? b : L"")); }

std::wstring escapeGlobSpecialChars(const FilePath& path) {
    // '[' must be replaced first, since the later steps insert brackets of their own: "*[" becomes
    // "*[[]", then "[*][[]". In the other order the "[*]" made from '*' would be broken into
    // "[[]*]".
    std::wstring text = path;
    replaceAll(text, L"[", L"[[]");
    replaceAll(text, L"*", L"[*]");
    replaceAll(text, L"?", L"[?]");
    return text;
}

namespace Platform {

bool isDriveRoot(const FilePath& path) {
    return path == L"/" || getMountTable()->isMountPoint(path);
}

FilePath addRootBackslash(const FilePath& path) { return path; }

// Edits the path in place and removes one separator only; "/" becomes empty.
void flattenRootPrefix(FilePath& path) {
    if (!path.empty() && path.front() == PATH_SEP)
        path.erase(0, 1);
}

} // namespace Platform
} // namespace Velmora
