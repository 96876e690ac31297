#pragma once
// WatchedFileRun: the identity of one run of one watched file, the life of one watched-file record:
// one path of one owner from the moment its record was started. The path is always the stored,
// encrypted text, never the plain path, so buddies and cloud stores only see encrypted names.

#include "platform/TimeStamp.h"
#include "runtime/Serialisable.h"
#include "runtime/UniqueID.h"
#include "streams/FilePathEncrypted.h"
#include "streams/ValueCodecs.h"

#include <compare>
#include <string>
#include <string_view>

namespace Velmora {

// XML: <WatchedFileRun owner="..." path="..." firstTimestamp="<signed ticks>"></WatchedFileRun>
class WatchedFileRun : public Serialisable {
public:
    WatchedFileRun() = default;
    WatchedFileRun(UniqueID owner, FilePathEncrypted path, TimeStamp firstTimestamp);
    WatchedFileRun(const WatchedFileRun&) = default;
    WatchedFileRun& operator=(const WatchedFileRun&) = default;
    ~WatchedFileRun() override = default;

    void serialise(xmlw::XmlStream& x) const override;
    // False, with nothing consumed, when the element at the cursor is not a "WatchedFileRun"; false
    // when an attribute is missing (the fields read before it keep their new values). An owner
    // that is not a valid identifier throws InvalidArgException.
    bool deSerialise(XmlReader* reader) override;

    bool operator==(const WatchedFileRun& other) const;
    // First time stamp (signed), then owner text, then path text.
    std::strong_ordering operator<=>(const WatchedFileRun& other) const;
    // "[Owner=<owner> Path=<path>firstTimestamp=<log time>]", for messages.
    std::string toString() const;

    UniqueID owner;
    FilePathEncrypted path;
    TimeStamp firstTimestamp{0}; // when the run began: the watched-file record's time
};

// The run record: owner and path as short fields, then the first time stamp (8 bytes). Decoding
// stops after the time stamp and ignores whatever follows it.
template <> struct ValueCodec<WatchedFileRun> {
    static constexpr uint32_t FIXED_SIZE = 0;
    static std::string toBytes(const WatchedFileRun& value);
    static WatchedFileRun fromBytes(std::string_view data);
};

} // namespace Velmora
