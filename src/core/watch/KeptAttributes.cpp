/*
 * Orders the attributes a version keeps, and turns them into bytes or column text and back.
 * toColumn wraps toBytes in Base64 and fromColumn undoes both, so the layout is set by toBytes and
 * fromBytes alone, and those two must change together. Writing drops the mode bits that reading
 * would refuse.
 */
#include "watch/KeptAttributes.h"

#include "platform/Exceptions.h"
#include "streams/Bytes.h"
#include "streams/ValueCodecs.h"
#include "streams/crypto/Base64.h"

namespace Velmora {

namespace {
constexpr uint8_t HAS_GROUP = 1;
} // namespace

// A missing group sorts before any group, and fewer folders sort before more, whatever they hold.
// Once the counts are equal, the loop's index is valid in both lists.
std::strong_ordering KeptAttributes::operator<=>(const KeptAttributes& other) const {
    if (auto order = group <=> other.group; order != 0)
        return order;
    if (auto order = folders.size() <=> other.folders.size(); order != 0)
        return order;
    for (size_t i = 0; i < folders.size(); ++i) {
        if (auto order = folders[i].mode <=> other.folders[i].mode; order != 0)
            return order;
        if (auto order = folders[i].modified.getTicks() <=> other.folders[i].modified.getTicks(); order != 0)
            return order;
    }
    return std::strong_ordering::equal;
}

std::string KeptAttributes::toBytes() const {
    if (folders.size() > MAX_FOLDERS)
        THROW_EXCEPTION(InvalidArgException("A version keeps at most 255 folders"));
    std::string out;
    appendField(static_cast<uint8_t>(group ? HAS_GROUP : 0), out);
    if (group)
        appendField(*group, out);
    appendField(static_cast<uint16_t>(folders.size()), out);
    for (const KeptFolder& folder : folders) {
        // A mode of 02755 is written as 0755, since fromBytes throws on any bit outside the mask.
        appendField(static_cast<uint16_t>(folder.mode & KEPT_MODE_BITS), out);
        appendField(folder.modified, out);
    }
    return out;
}

KeptAttributes KeptAttributes::fromBytes(std::string_view data) {
    KeptAttributes attributes;
    size_t position = 0;
    const uint8_t flags = readField<uint8_t>(data, position);
    if ((flags & ~HAS_GROUP) != 0)
        THROW_EXCEPTION(InvalidArgException("A version record's attributes have unknown flags"));
    if (flags & HAS_GROUP)
        attributes.group = readField<uint32_t>(data, position);
    const uint16_t count = readField<uint16_t>(data, position);
    // The 16-bit field could hold up to 65535, so a count of 256 is refused here before any folder
    // is read.
    if (count > MAX_FOLDERS)
        THROW_EXCEPTION(InvalidArgException("A version record keeps more folders than a version can"));
    for (uint16_t i = 0; i < count; ++i) {
        KeptFolder folder;
        folder.mode = readField<uint16_t>(data, position);
        if ((folder.mode & ~KEPT_MODE_BITS) != 0)
            THROW_EXCEPTION(
                InvalidArgException("A version record's folder mode has bits a version never keeps"));
        folder.modified = readField<TimeStamp>(data, position);
        attributes.folders.push_back(folder);
    }
    checkAllDataConsumed(data, position);
    return attributes;
}

std::string KeptAttributes::toColumn() const {
    // Empty attributes would still encode to three bytes (flags 0, then a count of 0), so the
    // empty text has to be chosen here.
    return empty() ? std::string() : Cryptography::base64Encode(bytes(toBytes()));
}

KeptAttributes KeptAttributes::fromColumn(const std::string& value) {
    if (value.empty())
        return KeptAttributes();
    return fromBytes(Cryptography::base64Decode(value).str());
}

} // namespace Velmora
