/*
 * Turns attribute values of several types into XML text and back, each type with a write and a
 * read that use the same text form.
 */
#include "runtime/XmlAttributes.h"

#include "platform/Conversions.h"
#include "platform/TextConversion.h"

namespace Velmora {

std::string XMLAttributeText<bool>::write(bool value) { return value ? "1" : "0"; }
// Only the exact text "1" reads as true; "0", an empty text and even "true" give false, with no
// error.
bool XMLAttributeText<bool>::read(const std::string& text) { return text == "1"; }

std::string XMLAttributeText<std::wstring>::write(const std::wstring& value) { return Platform::toUTF8(value); }
std::wstring XMLAttributeText<std::wstring>::read(const std::string& text) { return Platform::fromUTF8(text); }

std::string XMLAttributeText<FilePath>::write(const FilePath& value) { return value.toUTF8(); }
FilePath XMLAttributeText<FilePath>::read(const std::string& text) { return FilePath(text); }

std::string XMLAttributeText<int64_t>::write(int64_t value) { return i64tos(value); }
int64_t XMLAttributeText<int64_t>::read(const std::string& text) { return stoi64(text); }

// The text is the bare tick count, with no date format, so read needs only that number to rebuild
// the time.
std::string XMLAttributeText<TimeStamp>::write(const TimeStamp& value) { return i64tos(value.getTicks()); }
TimeStamp XMLAttributeText<TimeStamp>::read(const std::string& text) { return TimeStamp(stoi64(text)); }

} // namespace Velmora
