#pragma once
// The text forms of attribute values in every saved XML document (before the writer escapes them
// and after the reader decodes them):
//   bool          "1" / "0"; read back as true exactly when the text is "1"
//   std::string   unchanged
//   std::wstring  UTF-8 (strict: invalid UTF-8 throws when read)
//   FilePath      UTF-8; read back through the UTF-8 constructor, which normalises
//   int64_t       decimal, "-" for negative values; read with stoi64 (optional sign, then digits
//                 up to the first other byte, no digits giving 0)
//   TimeStamp     its tick count, as int64_t
//   UniqueID      its text; read back through the validating constructor (InvalidArgException)
// A type gets a text form by specialising XMLAttributeText.

#include <concepts>
#include <cstdint>
#include <string>

#include "platform/FilePath.h"
#include "platform/TimeStamp.h"
#include "runtime/UniqueID.h"

namespace Velmora {

// No text form unless specialised.
template <class T>
struct XMLAttributeText {};

template <class T>
concept HasXMLAttributeText = requires(const T& value, const std::string& text) {
    { XMLAttributeText<T>::write(value) } -> std::same_as<std::string>;
    { XMLAttributeText<T>::read(text) } -> std::same_as<T>;
};

template <>
struct XMLAttributeText<bool> {
    static std::string write(bool value);
    static bool read(const std::string& text);
};

template <>
struct XMLAttributeText<std::string> {
    static std::string write(const std::string& value) { return value; }
    static std::string read(const std::string& text) { return text; }
};

template <>
struct XMLAttributeText<std::wstring> {
    static std::string write(const std::wstring& value);
    static std::wstring read(const std::string& text);
};

template <>
struct XMLAttributeText<FilePath> {
    static std::string write(const FilePath& value);
    static FilePath read(const std::string& text);
};

template <>
struct XMLAttributeText<int64_t> {
    static std::string write(int64_t value);
    static int64_t read(const std::string& text);
};

template <>
struct XMLAttributeText<TimeStamp> {
    static std::string write(const TimeStamp& value);
    static TimeStamp read(const std::string& text);
};

template <>
struct XMLAttributeText<UniqueID> {
    static std::string write(const UniqueID& value) { return value.toString(); }
    static UniqueID read(const std::string& text) { return UniqueID(text); }
};

template <class T>
std::string serialiseXMLAttribute(const T& value) {
    return XMLAttributeText<T>::write(value);
}

template <class T>
T deserialiseXMLAttribute(const std::string& text) {
    return XMLAttributeText<T>::read(text);
}

} // namespace Velmora
