/*
 * Compares a version's identity and converts it to and from two stored forms, an XML element and a
 * binary record. Both writers emit the mode and attributes only when present, and both readers
 * refuse mode bits outside the kept set. The XML reader reports a bad element mostly by returning
 * false, while the binary decoder throws. In each form the run is nested inside the version, and
 * the binary fields are read in exactly the order they were written.
 */
#include "watch/WatchedVersionID.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "streams/crypto/Base64.h"

#include <utility>

namespace Velmora {

namespace {
// The marker byte of a version record that carries a mode, and of one that carries attributes too.
constexpr uint8_t MARKER_WITH_MODE = 1;
constexpr uint8_t MARKER_WITH_ATTRIBUTES = 2;
} // namespace

// Attributes passed without a mode are dropped here, because neither stored form can carry them
// alone; keeping them would make an identity unequal to its own copy read back. The marker keeps
// its default of 0.
WatchedVersionID::WatchedVersionID(WatchedFileRun versionRun, uint32_t versionNumber, TimeStamp versionTime,
                                   uint64_t versionOriginalSize, bytes versionCheck, bytes versionCheckDelta,
                                   uint64_t versionDeltaSize, std::optional<uint16_t> versionMode,
                                   KeptAttributes versionAttributes)
    : run(std::move(versionRun)), version(versionNumber), time(versionTime),
      originalSize(versionOriginalSize), check(std::move(versionCheck)),
      checkDelta(std::move(versionCheckDelta)), deltaSize(versionDeltaSize), mode(versionMode),
      attributes(versionMode ? std::move(versionAttributes) : KeptAttributes()) {}

// Covers the same ten fields as operator<=>, so that two identities are equal exactly when neither
// sorts before the other. A new field has to be added to both.
bool WatchedVersionID::operator==(const WatchedVersionID& other) const {
    return run == other.run && version == other.version && time == other.time && check == other.check &&
           checkDelta == other.checkDelta && deltaSize == other.deltaSize &&
           originalSize == other.originalSize && marker == other.marker && mode == other.mode &&
           attributes == other.attributes;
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
    if (auto order = checkDelta.str() <=> other.checkDelta.str(); order != 0)
        return order;
    if (auto order = mode <=> other.mode; order != 0)
        return order;
    return attributes <=> other.attributes;
}

// The ticks are printed as unsigned, as in the XML, so a time of -1 ticks shows as
// 18446744073709551615.
std::string WatchedVersionID::toString() const {
    return "[Owner: " + run.owner.toString() + " path: " + run.path.toString() + " version: " + uitos(version) +
           " time:" + ui64tos(static_cast<uint64_t>(time.getTicks())) + "]";
}

// The run is written last because it is a child element: the version's own attributes must be
// complete before it starts.
void WatchedVersionID::serialise(xmlw::XmlStream& x) const {
    x << xmlw::tag("WatchedVersionID") << xmlw::attr("version") << uitos(version) << xmlw::attr("time")
      << ui64tos(static_cast<uint64_t>(time.getTicks())) << xmlw::attr("originalSize") << ui64tos(originalSize)
      << xmlw::attr("check") << Cryptography::base64Encode(check) << xmlw::attr("checkDelta")
      << Cryptography::base64Encode(checkDelta) << xmlw::attr("deltaSize") << ui64tos(deltaSize);
    if (mode)
        x << xmlw::attr("mode") << uitos(*mode);
    if (mode && !attributes.empty())
        x << xmlw::attr("attributes") << Cryptography::base64Encode(bytes(attributes.toBytes()));
    run.serialise(x);
    x << xmlw::endtag();
}

// Fields are assigned as they are read, so after a false result the object may mix new and old
// values and should not be used.
bool WatchedVersionID::deSerialise(XmlReader* reader) {
    const XMLNodeOrElement* element = getXMLElement(reader, "WatchedVersionID", true);
    if (!element)
        return false;
    if (!element->hasAttribute("version"))
        return false;
    version = static_cast<uint32_t>(Velmora::stoi(element->getAttribute("version")));
    if (!element->hasAttribute("time"))
        return false;
    // Undoes the unsigned form used in writing: 18446744073709551615 becomes -1 ticks again.
    time = TimeStamp(static_cast<int64_t>(stoui64(element->getAttribute("time"))));
    if (!element->hasAttribute("originalSize"))
        return false;
    originalSize = stoui64(element->getAttribute("originalSize"));
    // The object may have held another identity before, and the XML carries no marker, so an old
    // one must not survive into comparisons.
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
    mode.reset();
    if (element->hasAttribute("mode")) {
        const uint64_t value = stoui64(element->getAttribute("mode"));
        // Tested on the full 64 bits before narrowing: 65536 cut to 16 bits would become 0 and
        // pass as a valid mode.
        if ((value & ~static_cast<uint64_t>(KEPT_MODE_BITS)) != 0)
            return false;
        mode = static_cast<uint16_t>(value);
    }
    attributes = KeptAttributes();
    if (element->hasAttribute("attributes")) {
        if (!mode)
            return false;
        try {
            attributes = KeptAttributes::fromBytes(
                Cryptography::base64Decode(element->getAttribute("attributes")).str());
        } catch (ExceptionWithLine&) {
            return false;
        }
    }
    // An identity without its run would name no file; treat it like a missing attribute.
    return run.deSerialise(reader);
}

std::string ValueCodec<WatchedVersionID>::toBytes(const WatchedVersionID& value) {
    std::string out;
    const bool withAttributes = value.mode && !value.attributes.empty();
    // The marker follows from the content: 2 for a mode with attributes, 1 for a mode alone.
    // Without a mode the stored marker is written back unchanged, so an unusual value survives
    // decoding and encoding.
    appendField(withAttributes ? MARKER_WITH_ATTRIBUTES : value.mode ? MARKER_WITH_MODE : value.marker, out);
    appendField(value.run, out);
    appendField(value.version, out);
    appendField(value.time, out);
    appendField(value.originalSize, out);
    appendField(value.check, out);
    appendField(value.checkDelta, out);
    appendField(value.deltaSize, out);
    if (value.mode)
        appendField(static_cast<uint16_t>(*value.mode & KEPT_MODE_BITS), out);
    if (withAttributes)
        appendField(value.attributes.toBytes(), out);
    return out;
}

// Each readField advances position past its field, so the reads must stay in the order of toBytes.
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
    if (id.marker == MARKER_WITH_MODE || id.marker == MARKER_WITH_ATTRIBUTES) {
        const bool withAttributes = id.marker == MARKER_WITH_ATTRIBUTES;
        // The mode now carries what the marker said. Left at 1 or 2, the marker would make the
        // decoded identity differ from the same one built by the constructor.
        id.marker = 0;
        const uint16_t mode = readField<uint16_t>(data, position);
        if ((mode & ~KEPT_MODE_BITS) != 0)
            THROW_EXCEPTION(InvalidArgException("A version record's mode has bits a version never keeps"));
        id.mode = mode;
        if (withAttributes) {
            id.attributes = KeptAttributes::fromBytes(readField<std::string>(data, position));
            // The encoder uses marker 1 when there are no attributes, so accepting empty ones
            // under marker 2 would give one identity two encodings.
            if (id.attributes.empty())
                THROW_EXCEPTION(InvalidArgException("A version record's attributes are empty"));
        }
    }
    // Also catches a record whose marker is 0 but which still has a mode after the delta size.
    checkAllDataConsumed(data, position);
    return id;
}

} // namespace Velmora
