/*
 * Turns an offline message into one XML element and back. The payload travels as Base64 and the
 * type as signed decimal text. Reading checks the required attributes one after another and writes
 * straight into the object's fields, with no temporary copy.
 */
#include "database/OfflineMessage.h"

#include <climits>
#include <cstdlib>

#include "platform/Conversions.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "streams/crypto/Base64.h"

namespace Velmora {

namespace {

// The C library's atoi (leading blanks, sign, digits) without its undefined behaviour on values
// out of range: those are clamped.
int32_t readSignedNumber(const std::string& text) {
    // strtol itself clamps to the range of long; the checks below narrow that to 32 bits where
    // long is wider. "3000000000" gives 2147483647, "-5" gives -5, and text without digits gives
    // 0.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

} // namespace

void OfflineMessage::serialise(xmlw::XmlStream& x) const {
    x << xmlw::tag("OfflineMessage") << xmlw::attr("source") << serialiseXMLAttribute(source)
      << xmlw::attr("destination") << serialiseXMLAttribute(destination) << xmlw::attr("message") << itos(message)
      << xmlw::attr("date") << ui64tos(date) << xmlw::attr("id") << id << xmlw::attr("data")
      << (data.empty() ? std::string() : Cryptography::base64Encode(data)) << xmlw::endtag();
}

bool OfflineMessage::deSerialise(XmlReader* reader) {
    const XMLNodeOrElement* element = getXMLElement(reader, "OfflineMessage", true);
    if (!element)
        return false;
    if (!element->hasAttribute("source"))
        return false;
    source = deserialiseXMLAttribute<UniqueID>(element->getAttribute("source"));
    if (!element->hasAttribute("destination"))
        return false;
    destination = deserialiseXMLAttribute<UniqueID>(element->getAttribute("destination"));
    if (!element->hasAttribute("message"))
        return false;
    message = readSignedNumber(element->getAttribute("message"));
    // Empty text is not decoded and the payload keeps its present bytes, so a reused object does
    // not lose them here.
    if (const std::string text = element->getAttribute("data"); !text.empty())
        data = Cryptography::base64Decode(text);
    if (element->hasAttribute("id"))
        id = element->getAttribute("id");
    date = element->hasAttribute("date") ? stoui64(element->getAttribute("date")) : 0;
    return true;
}

} // namespace Velmora
