#pragma once
// The binary value codecs: every value that goes to a buddy, into a list blob or into a chunk
// header becomes a byte string through toBytes and comes back through fromBytes<T>, which refuses
// malformed input with an exception (never a partial value).
//
// Integers are fixed-width little-endian; byte strings and identifiers are their raw bytes; records
// are fields in a fixed order, each fixed-size field as its bytes and each variable-size one behind
// a 16-bit little-endian length (a "short field").
//
// Each value type has a ValueCodec<T> specialisation with FIXED_SIZE (0 for a variable-size
// encoding), toBytes and fromBytes. The identity records have theirs beside their types (watch/).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/TimeStamp.h"
#include "runtime/UniqueID.h"
#include "streams/Bytes.h"
#include "streams/ControlType.h"
#include "streams/FilePathEncrypted.h"

namespace Velmora {

// The largest value a buddy connection accepts for a variable-size value (an identifier, a byte
// string) and for a list blob; a fixed-size value is received with its own size as the limit.
inline constexpr uint64_t MAX_VARIABLE_VALUE_SIZE = 1048576;
inline constexpr uint64_t MAX_LIST_BLOB_SIZE = 52428800;

// The longest value a short field can carry.
inline constexpr size_t MAX_SHORT_FIELD_LENGTH = 0xFFFF;

template <class T>
struct ValueCodec; // no encoding for this type

// Exception "The data is not the correct length" unless data holds exactly expected bytes.
void checkDataLength(std::string_view data, size_t expected);

namespace Codecs {

template <class Unsigned>
std::string encodeLittleEndian(Unsigned value) {
    std::string out(sizeof(Unsigned), '\0');
    for (size_t i = 0; i < sizeof(Unsigned); ++i)
        out[i] = static_cast<char>(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

template <class Unsigned>
Unsigned decodeLittleEndian(std::string_view data) {
    checkDataLength(data, sizeof(Unsigned));
    Unsigned value = 0;
    for (size_t i = 0; i < sizeof(Unsigned); ++i)
        value = static_cast<Unsigned>(value | static_cast<Unsigned>(static_cast<uint8_t>(data[i])) << (8 * i));
    return value;
}

template <class Unsigned>
struct UnsignedCodec {
    static constexpr uint32_t FIXED_SIZE = sizeof(Unsigned);
    static std::string toBytes(Unsigned value) { return encodeLittleEndian(value); }
    static Unsigned fromBytes(std::string_view data) { return decodeLittleEndian<Unsigned>(data); }
};

} // namespace Codecs

template <>
struct ValueCodec<uint8_t> : Codecs::UnsignedCodec<uint8_t> {};
template <>
struct ValueCodec<uint16_t> : Codecs::UnsignedCodec<uint16_t> {};
template <>
struct ValueCodec<uint32_t> : Codecs::UnsignedCodec<uint32_t> {};
template <>
struct ValueCodec<uint64_t> : Codecs::UnsignedCodec<uint64_t> {};

template <>
struct ValueCodec<int64_t> {
    static constexpr uint32_t FIXED_SIZE = 8;
    static std::string toBytes(int64_t value) { return Codecs::encodeLittleEndian(static_cast<uint64_t>(value)); }
    static int64_t fromBytes(std::string_view data) {
        return static_cast<int64_t>(Codecs::decodeLittleEndian<uint64_t>(data));
    }
};

// 0x01 for true; decoding takes only 0x01 as true, every other byte as false.
template <>
struct ValueCodec<bool> {
    static constexpr uint32_t FIXED_SIZE = 1;
    static std::string toBytes(bool value) { return std::string(1, value ? '\x01' : '\x00'); }
    static bool fromBytes(std::string_view data) { return Codecs::decodeLittleEndian<uint8_t>(data) == 1; }
};

// The tick count as a signed 64-bit number.
template <>
struct ValueCodec<TimeStamp> {
    static constexpr uint32_t FIXED_SIZE = 8;
    static std::string toBytes(const TimeStamp& value) { return ValueCodec<int64_t>::toBytes(value.getTicks()); }
    static TimeStamp fromBytes(std::string_view data) { return TimeStamp(ValueCodec<int64_t>::fromBytes(data)); }
};

// One byte holding 0 to 50. Encoding: above 50 InvalidArgException "CT value N is invalid in
// toBytes", below 0 Exception "Value is not valid: must be between 0 and 0xFF". Decoding reads the
// byte unsigned; above 50 InvalidArgException "CT value N is invalid in fromBytes".
template <>
struct ValueCodec<ControlType> {
    static constexpr uint32_t FIXED_SIZE = 1;
    static std::string toBytes(ControlType value);
    static ControlType fromBytes(std::string_view data);
};

template <>
struct ValueCodec<std::string> {
    static constexpr uint32_t FIXED_SIZE = 0;
    static std::string toBytes(const std::string& value) { return value; }
    static std::string fromBytes(std::string_view data) { return std::string(data); }
};

template <>
struct ValueCodec<bytes> {
    static constexpr uint32_t FIXED_SIZE = 0;
    static std::string toBytes(const bytes& value) { return value; }
    static bytes fromBytes(std::string_view data) { return bytes(std::string(data)); }
};

// The identifier's text; decoding validates it through the UniqueID constructor.
template <>
struct ValueCodec<UniqueID> {
    static constexpr uint32_t FIXED_SIZE = 0;
    static std::string toBytes(const UniqueID& value) { return value.toString(); }
    static UniqueID fromBytes(std::string_view data) { return UniqueID(std::string(data)); }
};

template <>
struct ValueCodec<FilePathEncrypted> {
    static constexpr uint32_t FIXED_SIZE = 0;
    static std::string toBytes(const FilePathEncrypted& value) { return value.toString(); }
    static FilePathEncrypted fromBytes(std::string_view data) { return FilePathEncrypted(std::string(data)); }
};

template <class T>
std::string toBytes(const T& value) {
    return ValueCodec<T>::toBytes(value);
}

template <class T>
T fromBytes(std::string_view data) {
    return ValueCodec<T>::fromBytes(data);
}

template <class T>
constexpr bool hasFixedSize() {
    return ValueCodec<T>::FIXED_SIZE != 0;
}

// True and the size for a fixed-size encoding; false (size untouched) for a variable one.
template <class T>
constexpr bool hasFixedSize(uint32_t& size) {
    if (ValueCodec<T>::FIXED_SIZE == 0)
        return false;
    size = ValueCodec<T>::FIXED_SIZE;
    return true;
}

[[noreturn]] void throwVariableLengthItemSize();

// The fixed size; Exception "Cannot return size of item as it is a variable length type" for a
// variable-size type.
template <class T>
uint32_t getItemSize() {
    if constexpr (ValueCodec<T>::FIXED_SIZE == 0)
        throwVariableLengthItemSize();
    else
        return ValueCodec<T>::FIXED_SIZE;
}

// The most bytes a buddy connection accepts for one value of the type.
template <class T>
constexpr uint64_t getReceiveLimit() {
    return ValueCodec<T>::FIXED_SIZE != 0 ? ValueCodec<T>::FIXED_SIZE : MAX_VARIABLE_VALUE_SIZE;
}

namespace Codecs {
// Appends the length prefix (2 bytes, or 4 with longPrefix); Exception "item is too long" when the
// length does not fit.
void appendLengthPrefix(size_t length, std::string& out, bool longPrefix);
// Reads the length prefix at position and advances past it; Exception "Not enough space for field
// length" when it is cut off.
size_t readLengthPrefix(std::string_view data, size_t& position, bool longPrefix);
// The next length bytes at position, advancing past them; Exception "Not enough space for item
// data" (variable) or "Not enough space for data length" (fixed) when they are cut off.
std::string_view takeFieldBytes(std::string_view data, size_t& position, size_t length, bool fixedSize);
} // namespace Codecs

// Appends one record field: a fixed-size value as its bytes, a variable-size one behind a 2-byte
// (or, with longPrefix, 4-byte) little-endian length.
template <class T>
void appendField(const T& value, std::string& out, bool longPrefix = false) {
    if constexpr (ValueCodec<T>::FIXED_SIZE != 0) {
        out += ValueCodec<T>::toBytes(value);
    } else {
        const std::string encoded = ValueCodec<T>::toBytes(value);
        Codecs::appendLengthPrefix(encoded.size(), out, longPrefix);
        out += encoded;
    }
}

// Reads one record field at position and advances past it.
template <class T>
T readField(std::string_view data, size_t& position, bool longPrefix = false) {
    if constexpr (ValueCodec<T>::FIXED_SIZE != 0) {
        return ValueCodec<T>::fromBytes(Codecs::takeFieldBytes(data, position, ValueCodec<T>::FIXED_SIZE, true));
    } else {
        const size_t length = Codecs::readLengthPrefix(data, position, longPrefix);
        return ValueCodec<T>::fromBytes(Codecs::takeFieldBytes(data, position, length, false));
    }
}

// Exception "Some data was left over" unless position is at the end of data.
void checkAllDataConsumed(std::string_view data, size_t position);

// The datagram by which the hole-punching registration announces a user to the central server:
// the identifier and a byte string (the registration token), each as a short field.
struct RDHPRegistrationRecord {
    UniqueID id;
    bytes token;
    bool operator==(const RDHPRegistrationRecord& other) const = default;
};

template <>
struct ValueCodec<RDHPRegistrationRecord> {
    static constexpr uint32_t FIXED_SIZE = 0;
    static std::string toBytes(const RDHPRegistrationRecord& value);
    static RDHPRegistrationRecord fromBytes(std::string_view data);
};

} // namespace Velmora
