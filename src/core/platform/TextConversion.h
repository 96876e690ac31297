#pragma once
// Conversions between wide text (one wchar_t per Unicode code point) and UTF-8, and in-place
// editing of wide text. The UTF-8 codec is strict: overlong forms, surrogates, code points beyond
// U+10FFFF, truncated sequences and stray continuation bytes are errors (OS error EILSEQ).

#include <string>

namespace Velmora {
namespace Platform {

std::string toUTF8(const std::wstring& text);
std::wstring fromUTF8(const std::string& text);
// The "ANSI code page" of this platform is UTF-8.
std::string toANSI(const std::wstring& text);

} // namespace Platform

// The 31 white-space code points that trim removes.
extern const std::wstring UNICODE_WHITESPACE;

std::wstring& trimLeft(std::wstring& text, const std::wstring& characters);
std::wstring& trimRight(std::wstring& text, const std::wstring& characters);
std::wstring& trim(std::wstring& text);
// Replaces every occurrence; the search resumes after each inserted replacement, so it ends even
// when the replacement contains the searched text. An empty search text changes nothing.
std::wstring& replaceAll(std::wstring& text, const std::wstring& find, const std::wstring& replacement);

// The narrow forms. Narrow white space is tab, line feed, vertical tab, form feed, carriage return
// and blank.
std::string& trim(std::string& text);
std::string& replaceAll(std::string& text, const std::string& find, const std::string& replacement);
// A copy without any carriage return or line feed (public-key texts are compared this way).
std::string stripNewlines(const std::string& text);

} // namespace Velmora
