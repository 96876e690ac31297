/*
 * Compares a run and converts it to and from XML and bytes. The reading and writing halves mirror
 * each other field by field, so a new field has to be added to both halves of each form, and to
 * the comparisons if it is part of the identity.
 */
#include "watch/WatchedFileRun.h"

#include "platform/Conversions.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"

#include <utility>

namespace Velmora {

WatchedFileRun::WatchedFileRun(UniqueID runOwner, FilePathEncrypted runPath, TimeStamp runFirstTimestamp)
    : owner(std::move(runOwner)), path(std::move(runPath)), firstTimestamp(runFirstTimestamp) {}

bool WatchedFileRun::operator==(const WatchedFileRun& other) const {
    return firstTimestamp == other.firstTimestamp && owner == other.owner && path == other.path;
}

std::string WatchedFileRun::toString() const {
    return "[Owner=" + owner.toString() + " Path=" + path.toString() +
           "firstTimestamp=" + Platform::timeToLogString(firstTimestamp) + "]";
}

std::strong_ordering WatchedFileRun::operator<=>(const WatchedFileRun& other) const {
    if (auto order = firstTimestamp.getTicks() <=> other.firstTimestamp.getTicks(); order != 0)
        return order;
    if (auto order = owner <=> other.owner; order != 0)
        return order;
    return path <=> other.path;
}

// The path goes out as its stored text, which deSerialise hands unchanged to the FilePathEncrypted
// constructor; nothing is encrypted or decrypted here.
void WatchedFileRun::serialise(xmlw::XmlStream& x) const {
    x << xmlw::tag("WatchedFileRun") << xmlw::attr("owner") << serialiseXMLAttribute(owner)
      << xmlw::attr("path") << path.toString() << xmlw::attr("firstTimestamp")
      << serialiseXMLAttribute(firstTimestamp) << xmlw::endtag();
}

// The fields are assigned one after another, so after a false result the object may mix old and
// new values and should not be used as a run.
bool WatchedFileRun::deSerialise(XmlReader* reader) {
    const XMLNodeOrElement* element = getXMLElement(reader, "WatchedFileRun", true);
    if (!element)
        return false;
    if (!element->hasAttribute("owner"))
        return false;
    owner = deserialiseXMLAttribute<UniqueID>(element->getAttribute("owner"));
    if (!element->hasAttribute("path"))
        return false;
    path = FilePathEncrypted(element->getAttribute("path"));
    if (!element->hasAttribute("firstTimestamp"))
        return false;
    firstTimestamp = TimeStamp(atoi64(element->getAttribute("firstTimestamp").c_str()));
    return true;
}

// The fields carry no names, so their order is the format: changing it would make existing records
// unreadable.
std::string ValueCodec<WatchedFileRun>::toBytes(const WatchedFileRun& value) {
    std::string out;
    appendField(value.owner, out);
    appendField(value.path, out);
    appendField(value.firstTimestamp, out);
    return out;
}

// Each readField starts where the one before it stopped, which is why the three calls share
// position and must keep the order of toBytes.
WatchedFileRun ValueCodec<WatchedFileRun>::fromBytes(std::string_view data) {
    WatchedFileRun run;
    size_t position = 0;
    run.owner = readField<UniqueID>(data, position);
    run.path = readField<FilePathEncrypted>(data, position);
    run.firstTimestamp = readField<TimeStamp>(data, position);
    return run;
}

} // namespace Velmora
