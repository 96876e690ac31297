/*
 * Checks a text's length, then its kind, then its characters, and throws at the first failure, so
 * no object exists for a refused text. Afterwards the first character alone tells the two kinds
 * apart.
 */
#include "runtime/UniqueID.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"

namespace Velmora {

namespace {

bool isIdentifierCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

} // namespace

UniqueID::UniqueID(const std::string& id, const bool* isBuddy) : text(id) {
    const bool hasPrefix = !id.empty() && id[0] == LOCATION_PREFIX;
    const size_t longest = hasPrefix ? MAX_LOCATION_LENGTH : MAX_LENGTH;
    if (id.empty() || id.size() > longest) {
        // The message names the buddy limit for location identifiers as well.
        THROW_EXCEPTION(InvalidArgException("Unique ID must be between 1 and " + uitos(MAX_LENGTH) +
                                            " characters long"));
    }

    size_t start = 0;
    if (isBuddy) {
        // A prefix and a wanted buddy exclude each other, so equal values mean the wrong kind:
        // "!ab" with *isBuddy true compares true with true and is refused.
        if (hasPrefix == *isBuddy)
            THROW_EXCEPTION(InvalidArgException("Invalid ID"));
        if (!*isBuddy)
            start = 1;
    } else if (hasPrefix) {
        start = 1;
    }

    for (size_t i = start; i < id.size(); ++i) {
        if (!isIdentifierCharacter(id[i]))
            THROW_EXCEPTION(InvalidArgException("Unique ID \"" + id + "\" is invalid"));
    }
}

bool UniqueID::isBuddyID() const { return text.empty() || text[0] != LOCATION_PREFIX; }

} // namespace Velmora
