#pragma once
// WatchedVersionID: the identity of one version inside a run, with the sizes and check values that
// let any holder confirm the version's data.

#include "platform/TimeStamp.h"
#include "runtime/Serialisable.h"
#include "streams/Bytes.h"
#include "streams/ValueCodecs.h"
#include "watch/KeptAttributes.h"
#include "watch/WatchedFileRun.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Velmora {

class Version;
class WatchedFile;

// XML: <WatchedVersionID version=".." time="<unsigned ticks>" originalSize=".." check="<Base64>"
// checkDelta="<Base64>" deltaSize=".." [mode="<decimal>"] [attributes="<Base64>"]> holding the run's
// element. The marker is not written and reads back as 0; mode is written only when the version has
// one, attributes (KeptAttributes::toBytes) only when the version has a mode and attributes, and a
// mode or a folder mode with bits outside KEPT_MODE_BITS makes the element unreadable.
class WatchedVersionID : public Serialisable {
public:
    WatchedVersionID() = default;
    WatchedVersionID(WatchedFileRun run, uint32_t version, TimeStamp time, uint64_t originalSize, bytes check,
                     bytes checkDelta, uint64_t deltaSize, std::optional<uint16_t> mode = std::nullopt,
                     KeptAttributes attributes = KeptAttributes());
    WatchedVersionID(const WatchedVersionID&) = default;
    WatchedVersionID& operator=(const WatchedVersionID&) = default;
    ~WatchedVersionID() override = default;

    void serialise(xmlw::XmlStream& x) const override;
    // False, with nothing consumed, when the element at the cursor is not a "WatchedVersionID";
    // false when one of its attributes or its run element is missing (what was read before stays).
    bool deSerialise(XmlReader* reader) override;

    bool operator==(const WatchedVersionID& other) const;
    // Run, version, time (signed), original size, marker, check, delta size, checkDelta, the mode
    // (none first) and last the attributes: the cheap numbers before the byte strings.
    std::strong_ordering operator<=>(const WatchedVersionID& other) const;

    // "[Owner: <owner> path: <path> version: <version> time:<ticks>]"
    std::string toString() const;

    // The run's watched file, by encrypted path and time (the owner is not consulted); false when
    // there is none.
    bool findWatchedFile(WatchedFile& file) const;
    // That watched file's version of this number; false when either is missing.
    bool findVersion(Version& version) const;

    WatchedFileRun run;
    uint32_t version = 0;     // 0 for the first version of the run, counting up
    TimeStamp time{0};        // the file's last-write time when the version was taken
    uint64_t originalSize = 0; // size of the file's contents at this version
    bytes check;              // CRC-32 of the contents, most significant byte first
    bytes checkDelta;         // CRC-32 of the stored version file (delta or whole)
    uint64_t deltaSize = 0;   // size of the stored version file, which the chunks cut
    uint8_t marker = 0;       // 0 in every identity the program builds; not in the XML form
    // The file's permission bits when the version was taken (within KEPT_MODE_BITS); none for a
    // version recorded before modes were kept, which restores with the mode of any new file. It is
    // part of the identity, so that a record whose mode differs from the one signed in the chunk
    // file fails the chunk's check like any other altered field.
    std::optional<uint16_t> mode;
    // The file's group and folders, kept only with a mode, and part of the identity like it.
    KeptAttributes attributes;
};

// The version record: marker (1 byte), run record as a short field, version (4), time (8), original
// size (8), check and checkDelta as short fields, delta size (8). A version with a mode is written
// with the marker byte 1 and its mode (2 bytes, within KEPT_MODE_BITS) after the delta size; the
// marker byte 0 is the form without a mode that records made before modes were kept have. A version
// with a mode and attributes is written with the marker byte 2, its mode and then its attributes
// (KeptAttributes::toBytes) as a short field; the forms 0 and 1 stay as they were. Decoding
// consumes its input exactly; a record whose mode or folder modes have other bits is refused.
template <> struct ValueCodec<WatchedVersionID> {
    static constexpr uint32_t FIXED_SIZE = 0;
    static std::string toBytes(const WatchedVersionID& value);
    static WatchedVersionID fromBytes(std::string_view data);
};

} // namespace Velmora
