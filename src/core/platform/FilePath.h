#pragma once
// FilePath: the program's one type for a file-system path. A value over native POSIX text (one
// wchar_t per code point) with '/' separators; every operation here is purely textual.
//
// Normal form: one trailing '/' is removed, except from the root "/" itself. Every constructor
// from text normalises; operator+ concatenates exactly and does not.

#include <string>
#include <vector>

namespace Velmora {

inline constexpr wchar_t PATH_SEP = L'/';
inline constexpr const wchar_t* PATH_SEP_STRING = L"/";

class FilePath : public std::wstring {
public:
    FilePath() = default;
    FilePath(const std::wstring& text);
    FilePath(std::wstring&& text);
    FilePath(const wchar_t* text);
    // The text is UTF-8; invalid UTF-8 raises the conversion's exception.
    explicit FilePath(const std::string& utf8);
    explicit FilePath(const char* utf8);

    std::wstring getOSPath() const { return *this; }
    std::string toUTF8() const;
    std::string toANSI() const;

    void normalise();
    void ensureNotEndsInPathSep();
    void trim();

    FilePath getParentFolder() const;
    bool isRootPath() const;
    FilePath getTopFolder() const;
    FilePath getNamePart() const;
    bool hasExtension(const std::wstring& extension) const; // ASCII case-insensitive
    bool isDescendentOf(const FilePath& ancestor) const;
    FilePath removeAncestor(const FilePath& ancestor) const; // InvalidArgException when not below it

    bool equalsLiteral(const FilePath& other) const;
    // Linux file systems compare names exactly, so the "case-aware" forms are exact too.
    bool equalsOSCaseAware(const FilePath& other) const;
    bool isInOSCaseAware(const std::vector<FilePath>& paths) const;

    struct EqualsPredicateLiteral {
        bool operator()(const FilePath& a, const FilePath& b) const { return a.equalsLiteral(b); }
    };
    struct EqualsPredicateOSCaseAware {
        bool operator()(const FilePath& a, const FilePath& b) const { return a.equalsOSCaseAware(b); }
    };
    struct LessPredicateOSCaseAware {
        bool operator()(const FilePath& a, const FilePath& b) const {
            return static_cast<const std::wstring&>(a) < static_cast<const std::wstring&>(b);
        }
    };
};

// Exact concatenation, no separator, not normalised.
FilePath operator+(const FilePath& a, const FilePath& b);
FilePath operator+(const FilePath& a, const wchar_t* b);
FilePath operator+(const wchar_t* a, const FilePath& b);

// Joins with exactly one '/': none is added when a is empty or already ends with '/'.
FilePath operator/(const FilePath& a, const FilePath& b);
FilePath operator/(const FilePath& a, const wchar_t* b);

// A path held as UTF-8 text, as database columns hold it.
class FilePathUTF8 {
public:
    FilePathUTF8() = default;
    explicit FilePathUTF8(const FilePath& path) : text(path.toUTF8()) {}
    explicit FilePathUTF8(const std::string& utf8) : text(utf8) {}
    FilePath toFilePath() const { return FilePath(text); }
    const std::string& str() const { return text; }
    bool operator==(const FilePathUTF8& other) const = default;
    bool operator<(const FilePathUTF8& other) const { return text < other.text; }

private:
    std::string text;
};

// The path as a literal inside an SQLite GLOB pattern: [ becomes [[], then * becomes [*], then
// ? becomes [?]. The caller appends its own wildcards.
std::wstring escapeGlobSpecialChars(const FilePath& path);

namespace Platform {

// "/" and every mount point of the mount table.
bool isDriveRoot(const FilePath& path);
// Drive roots need no extra separator here: returns its argument.
FilePath addRootBackslash(const FilePath& path);
// Drops the leading '/', so that an absolute path can be nested under another folder.
void flattenRootPrefix(FilePath& path);

} // namespace Platform
} // namespace Velmora
