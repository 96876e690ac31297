/*
 * Translates text between wide strings and UTF-8 and trims, replaces or strips characters in
 * strings. Both directions of the codec apply the same scalar-value test and end at the first NUL:
 * encoding measures, then writes, while decoding takes one code point at a time. Malformed input
 * raises an exception, so no partial result is returned. The editing functions, apart from the
 * newline stripper, change the caller's string and return a reference to it, which lets calls be
 * nested.
 */
#include "platform/TextConversion.h"

#include <cerrno>

#include "platform/Exceptions.h"

namespace Velmora {

// Zero-width characters (U+200B to U+200D, U+2060) and the byte order mark U+FEFF are in the set,
// so trimming also takes a leading mark off.
const std::wstring UNICODE_WHITESPACE = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x180E, 0x2000,
    0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x200B,
    0x200C, 0x200D, 0x2028, 0x2029, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF};

namespace Platform {

namespace {

bool isScalarValue(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Decodes one code point starting at text[i]; returns false on any malformed form.
bool decodeOne(const std::string& text, size_t& i, uint32_t& out) {
    // Plain char may be signed; without the cast, bytes from 0x80 on could turn negative and fail
    // the comparisons below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length;
    uint32_t minimum;
    if (lead < 0x80) {
        out = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, out = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        // The lead byte supplies the top bits and each continuation byte six more: E2 82 AC starts
        // with 0x2, becomes 0x82, then 0x20AC.
        length = 3, minimum = 0x800, out = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, out = lead & 0x07;
    } else {
        return false; // a stray continuation byte or an invalid lead byte
    }
    // Must come before the loop, which reads the continuation bytes without checking bounds.
    if (i + length > text.size())
        return false;
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80)
            return false;
        out = (out << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below the minimum 0x80, and F4 90 80 80 to 0x110000, past the last code
    // point; both are refused here.
    if (out < minimum || !isScalarValue(out))
        return false;
    // The index moves only on success; after a failure it still points at the lead byte.
    i += length;
    return true;
}

} // namespace

// Paths go through here several times for every file a scan records: the size is measured first so
// that the text is written once into a string of its exact length.
std::string toUTF8(const std::wstring& text) {
    size_t length = 0;
    size_t count = 0;
    for (wchar_t wc : text) {
        const uint32_t c = static_cast<uint32_t>(wc);
        if (c == 0)
            break; // the text ends at its first NUL, as a C string would
        if (!isScalarValue(c))
            THROW_EXCEPTION(Exception("Failed to convert string to UTF8", EILSEQ));
        // These sizes must match the branches of the second loop, which writes through a bare
        // pointer with no bounds check.
        length += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        ++count;
    }
    std::string result(length, '\0');
    char* out = result.data();
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if (c < 0x80) {
            *out++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *out++ = static_cast<char>(0xC0 | (c >> 6));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out++ = static_cast<char>(0xE0 | (c >> 12));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | (c >> 18));
            *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return result;
}

std::wstring fromUTF8(const std::string& text) {
    std::wstring result;
    // Each code point takes at least one byte, so the byte count is an upper bound for the wide
    // length.
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size() && text[i] != '\0') {
        uint32_t c;
        if (!decodeOne(text, i, c))
            THROW_EXCEPTION(Exception("Failed to convert string from UTF8: " + text, EILSEQ));
        result += static_cast<wchar_t>(c);
    }
    return result;
}

std::string toANSI(const std::wstring& text) { return toUTF8(text); }

} // namespace Platform

std::wstring& trimRight(std::wstring& text, const std::wstring& characters) {
    size_t last = text.find_last_not_of(characters);
    if (last == std::wstring::npos)
        text.clear();
    else
        text.erase(last + 1);
    return text;
}

std::wstring& trimLeft(std::wstring& text, const std::wstring& characters) {
    size_t first = text.find_first_not_of(characters);
    if (first == std::wstring::npos)
        text.clear();
    else
        text.erase(0, first);
    return text;
}

// With the right side first, text that is all white space is already empty when trimLeft sees it.
std::wstring& trim(std::wstring& text) { return trimLeft(trimRight(text, UNICODE_WHITESPACE), UNICODE_WHITESPACE); }

std::wstring& replaceAll(std::wstring& text, const std::wstring& find, const std::wstring& replacement) {
    // An empty search text would match at every position, and the loop would never end.
    if (find.empty())
        return text;
    size_t position = 0;
    while ((position = text.find(find, position)) != std::wstring::npos) {
        text.replace(position, find.size(), replacement);
        // Replacing "aa" by "b" in "aaa" gives "ba", and the search goes on at index 1.
        position += replacement.size();
    }
    return text;
}

namespace {

const char NARROW_WHITESPACE[] = "\t\n\v\f\r ";

} // namespace

std::string& trim(std::string& text) {
    size_t last = text.find_last_not_of(NARROW_WHITESPACE);
    if (last == std::string::npos) {
        text.clear();
        return text;
    }
    text.erase(last + 1);
    // Some other character is known to remain here, so the search finds a position.
    text.erase(0, text.find_first_not_of(NARROW_WHITESPACE));
    return text;
}

std::string& replaceAll(std::string& text, const std::string& find, const std::string& replacement) {
    if (find.empty())
        return text;
    size_t position = 0;
    while ((position = text.find(find, position)) != std::string::npos) {
        text.replace(position, find.size(), replacement);
        position += replacement.size();
    }
    return text;
}

std::string stripNewlines(const std::string& text) {
    std::string stripped;
    stripped.reserve(text.size());
    // Going byte by byte cannot split a UTF-8 character, since the bytes of multi-byte sequences
    // are all 0x80 or above.
    for (char c : text)
        if (c != '\r' && c != '\n')
            stripped += c;
    return stripped;
}

} // namespace Velmora
