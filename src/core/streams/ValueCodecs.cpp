/*
 * Holds the parts of the value codecs that need no template: the length checks, the one-byte
 * control code and the reading and writing of record fields. A record is written by appending its
 * fields to one string and read by passing a single position through the same fields in the same
 * order. Each read checks what remains before it advances that position, and the record's decoder
 * finally requires the position to be at the end.
 */
#include "streams/ValueCodecs.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"

namespace Velmora {

void checkDataLength(std::string_view data, size_t expected) {
    if (data.size() != expected)
        THROW_EXCEPTION(Exception("The data is not the correct length"));
}

void throwVariableLengthItemSize() {
    THROW_EXCEPTION(Exception("Cannot return size of item as it is a variable length type"));
}

void checkAllDataConsumed(std::string_view data, size_t position) {
    if (position != data.size())
        THROW_EXCEPTION(Exception("Some data was left over"));
}

std::string ValueCodec<ControlType>::toBytes(ControlType value) {
    const int32_t code = toInt(value);
    if (code > toInt(ControlType::MAX_VALUE))
        THROW_EXCEPTION(InvalidArgException("CT value " + itos(code) + " is invalid in toBytes"));
    // A negative code passes the test above; without this one the cast below would turn -1 into
    // the byte 0xFF.
    if (code < 0)
        THROW_EXCEPTION(Exception("Value is not valid: must be between 0 and 0xFF"));
    return std::string(1, static_cast<char>(code));
}

ControlType ValueCodec<ControlType>::fromBytes(std::string_view data) {
    // The byte is unsigned: 0x80 to 0xFF are codes 128 to 255, refused like any other code above 50.
    const uint8_t code = Codecs::decodeLittleEndian<uint8_t>(data);
    if (code > toInt(ControlType::MAX_VALUE))
        THROW_EXCEPTION(InvalidArgException("CT value " + uitos(code) + " is invalid in fromBytes"));
    return static_cast<ControlType>(code);
}

namespace Codecs {

void appendLengthPrefix(size_t length, std::string& out, bool longPrefix) {
    if (longPrefix) {
        if (length > 0xFFFFFFFFu)
            THROW_EXCEPTION(Exception("item is too long"));
        out += encodeLittleEndian(static_cast<uint32_t>(length));
    } else {
        // Tested before the narrowing cast, which would turn a length of 65536 into a prefix of 0.
        if (length > MAX_SHORT_FIELD_LENGTH)
            THROW_EXCEPTION(Exception("item is too long"));
        out += encodeLittleEndian(static_cast<uint16_t>(length));
    }
}

size_t readLengthPrefix(std::string_view data, size_t& position, bool longPrefix) {
    const size_t width = longPrefix ? 4 : 2;
    // A position beyond the end counts as nothing remaining, because the unsigned subtraction
    // would wrap to a huge number and pass the check.
    const size_t remaining = position < data.size() ? data.size() - position : 0;
    if (remaining < width)
        THROW_EXCEPTION(Exception("Not enough space for field length"));
    const std::string_view prefix = data.substr(position, width);
    position += width;
    return longPrefix ? decodeLittleEndian<uint32_t>(prefix) : decodeLittleEndian<uint16_t>(prefix);
}

std::string_view takeFieldBytes(std::string_view data, size_t& position, size_t length, bool fixedSize) {
    const size_t remaining = position < data.size() ? data.size() - position : 0;
    if (remaining < length)
        THROW_EXCEPTION(Exception(fixedSize ? "Not enough space for data length" : "Not enough space for item data"));
    // The result is a view into the caller's data, not a copy, so it is valid only as long as that
    // data is.
    const std::string_view field = data.substr(position, length);
    position += length;
    return field;
}

} // namespace Codecs

// An identifier of 20 bytes and a token of 300 give 14 00, the identifier, 2C 01, the token: 324
// bytes.
std::string ValueCodec<RDHPRegistrationRecord>::toBytes(const RDHPRegistrationRecord& value) {
    std::string out;
    appendField(value.id, out);
    appendField(value.token, out);
    return out;
}

RDHPRegistrationRecord ValueCodec<RDHPRegistrationRecord>::fromBytes(std::string_view data) {
    RDHPRegistrationRecord record;
    size_t position = 0;
    record.id = readField<UniqueID>(data, position);
    record.token = readField<bytes>(data, position);
    checkAllDataConsumed(data, position);
    return record;
}

} // namespace Velmora
