#pragma once
// UniqueID: the identifier of a user (and so of a backup buddy) or of a backup location that is not
// a buddy. Every identifier made from outside text is validated here, so a UniqueID is safe to use
// as a map key, part of a file name, a database value and a wire value.
//
// A buddy identifier is 1 to 32 characters of a-z, 0-9 and '_'. A location identifier starts with
// '!' and may be up to 80 characters long in all; the characters after the '!' follow the same
// alphabet.

#include <compare>
#include <cstddef>
#include <string>

namespace Velmora {

class UniqueID {
public:
    static constexpr size_t MAX_LENGTH = 32;
    static constexpr size_t MAX_LOCATION_LENGTH = 80;
    static constexpr char LOCATION_PREFIX = '!';

    // The empty identifier of a record that has not been filled in yet. It is never produced by
    // validation: the constructor from text refuses the empty text.
    UniqueID() = default;

    // Validates and stores the text; InvalidArgException when it is not a valid identifier.
    // isBuddy null accepts either kind; pointing to true it demands a buddy identifier, pointing to
    // false one with the leading '!'.
    explicit UniqueID(const std::string& id, const bool* isBuddy = nullptr);

    // True when the text does not begin with '!'.
    bool isBuddyID() const;

    const std::string& toString() const { return text; }
    bool empty() const { return text.empty(); }

    // Identifiers compare and order as their text, byte by byte.
    bool operator==(const UniqueID& other) const = default;
    std::strong_ordering operator<=>(const UniqueID& other) const = default;

private:
    std::string text;
};

} // namespace Velmora
