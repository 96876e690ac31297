#pragma once
// What a version keeps of a file besides its bytes: the permission bits a version may hold, and the
// group and folders recorded with its mode.

#include "platform/TimeStamp.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora {

// The permission bits a version keeps (st_mode & 0777): never set-user-ID, set-group-ID or sticky.
inline constexpr uint16_t KEPT_MODE_BITS = 0777;

// A folder above a version's file as it was when the version was taken: its permission bits
// (within KEPT_MODE_BITS) and its last-write time.
struct KeptFolder {
    uint16_t mode = 0;
    TimeStamp modified{0};
    bool operator==(const KeptFolder& other) const = default;
};

// What a version keeps of a file beside its bytes and mode: the file's group, and the folders above
// it up to the chosen folder it is backed up under (its own folder first). Empty for a version
// recorded before these were kept, which restores its group and folders as restores always did.
struct KeptAttributes {
    std::optional<uint32_t> group;
    std::vector<KeptFolder> folders;
    // The deepest a version keeps folders for: the nearest ones when a file lies deeper.
    static constexpr size_t MAX_FOLDERS = 255;

    bool empty() const { return !group && folders.empty(); }
    bool operator==(const KeptAttributes& other) const = default;
    std::strong_ordering operator<=>(const KeptAttributes& other) const;
    // Flags (1 byte: 1 for a group), the group (4) when there is one, the number of folders (2) and
    // each folder's mode (2) and time (8). Decoding consumes its input exactly and refuses a folder
    // mode with bits outside KEPT_MODE_BITS (InvalidArgException), or more than MAX_FOLDERS.
    std::string toBytes() const;
    static KeptAttributes fromBytes(std::string_view data);
    // The form of the ATTRIBUTES columns: toBytes in Base64, the empty text for none; fromColumn
    // throws as fromBytes does.
    std::string toColumn() const;
    static KeptAttributes fromColumn(const std::string& value);
};

} // namespace Velmora
