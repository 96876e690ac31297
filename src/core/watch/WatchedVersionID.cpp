#include "watch/WatchedVersionID.h"

#include <utility>

#include "runtime/Conversions.h"
#include "streams/XmlReader.h"
#include "streams/XmlWriter.h"
#include "streams/crypto/Base64.h"

namespace Velmora {

WatchedVersionID::WatchedVersionID(WatchedFileRun versionRun, uint32_t versionNumber, TimeStamp versionTime,
                                   uint64_t versionOriginalSize, bytes versionCheck, bytes versionCheckDelta,
                                   uint64_t versionDeltaSize)
    : run(std::move(versionRun)), version(versionNumber), time(versionTime), originalSize(versionOriginalSize),
      check(std::move(versionCheck)), checkDelta(std::move(versionCheckDelta)), deltaSize(versionDeltaSize) {}

bool WatchedVersionID::operator==(const WatchedVersionID& other) const {
    return run == other.run && version == other.version && time == other.time && check == other.check &&
           checkDelta == other.checkDelta && deltaSize == other.deltaSize && originalSize == other.originalSize &&
           marker == other.marker;
}

std::strong_ordering WatchedVersionID::operator<=>(const WatchedVersionID& other) const {
    if (auto order = run <=> other.run; order != 0)
        return order;
    if (auto order = version <=> other.version; order != 0)
        return order;
    if (auto order = time.getTicks() <=> other.time.getTicks(); order != 0)
        return order;
    if (auto order = originalSize <=> other.originalSize; order != 0)
        return order;
    if (auto order = marker <=> other.marker; order != 0)
        return order;
    if (auto order = check.str() <=> other.check.str(); order != 0)
        return order;
    if (auto order = deltaSize <=> other.deltaSize; order != 0)
        return order;
    return checkDelta.str() <=> other.checkDelta.str();
}

std::string WatchedVersionID::toString() const {
    return "[Owner: " + run.owner.toString() + " path: " + run.path.toString() + " version: " + uitos(version) +
           " time:" + ui64tos(static_cast<uint64_t>(time.getTicks())) + "]";
}

void WatchedVersionID::serialise(xmlw::XmlStream& x) const {
    x << xmlw::tag("WatchedVersionID") << xmlw::attr("version") << uitos(version) << xmlw::attr("time")
      << ui64tos(static_cast<uint64_t>(time.getTicks())) << xmlw::attr("originalSize") << ui64tos(originalSize)
      << xmlw::attr("check") << Cryptography::base64Encode(check) << xmlw::attr("checkDelta")
      << Cryptography::base64Encode(checkDelta) << xmlw::attr("deltaSize") << ui64tos(deltaSize);
    run.serialise(x);
    x << xmlw::endtag();
}

bool WatchedVersionID::deSerialise(XmlReader* reader) {
    const XMLNodeOrElement* element = getXMLElement(reader, "WatchedVersionID", true);
    if (!element)
        return false;
    if (!element->hasAttribute("version"))
        return false;
    version = static_cast<uint32_t>(Velmora::stoi(element->getAttribute("version")));
    if (!element->hasAttribute("time"))
        return false;
    time = TimeStamp(static_cast<int64_t>(stoui64(element->getAttribute("time"))));
    if (!element->hasAttribute("originalSize"))
        return false;
    originalSize = stoui64(element->getAttribute("originalSize"));
    marker = 0;
    if (!element->hasAttribute("check"))
        return false;
    check = Cryptography::base64Decode(element->getAttribute("check"));
    if (!element->hasAttribute("checkDelta"))
        return false;
    checkDelta = Cryptography::base64Decode(element->getAttribute("checkDelta"));
    if (!element->hasAttribute("deltaSize"))
        return false;
    deltaSize = stoui64(element->getAttribute("deltaSize"));
    // An identity without its run would name no file; treat it like a missing attribute.
    return run.deSerialise(reader);
}

std::string ValueCodec<WatchedVersionID>::toBytes(const WatchedVersionID& value) {
    std::string out;
    appendField(value.marker, out);
    appendField(value.run, out);
    appendField(value.version, out);
    appendField(value.time, out);
    appendField(value.originalSize, out);
    appendField(value.check, out);
    appendField(value.checkDelta, out);
    appendField(value.deltaSize, out);
    return out;
}

WatchedVersionID ValueCodec<WatchedVersionID>::fromBytes(std::string_view data) {
    WatchedVersionID id;
    size_t position = 0;
    id.marker = readField<uint8_t>(data, position);
    id.run = readField<WatchedFileRun>(data, position);
    id.version = readField<uint32_t>(data, position);
    id.time = readField<TimeStamp>(data, position);
    id.originalSize = readField<uint64_t>(data, position);
    id.check = readField<bytes>(data, position);
    id.checkDelta = readField<bytes>(data, position);
    id.deltaSize = readField<uint64_t>(data, position);
    checkAllDataConsumed(data, position);
    return id;
}

} // namespace Velmora
