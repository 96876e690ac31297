#pragma once
// OfflineMessage: one message from one user to another, carried by the central server while the
// receiver may be offline (a request for a buddy's stored chunks, the answer with that list, a
// request to delete files, ...). What each type means belongs to the backup manager; this is the
// record and its XML form:
//
//   <OfflineMessage source=".." destination=".." message="<signed>" date="<unsigned>" id=".."
//   data="<Base64, or empty>"></OfflineMessage>

#include <cstdint>
#include <string>

#include "runtime/Serialisable.h"
#include "runtime/UniqueID.h"
#include "streams/Bytes.h"

namespace Velmora {

class OfflineMessage : public Serialisable {
public:
    OfflineMessage() = default;
    OfflineMessage(const OfflineMessage&) = default;
    OfflineMessage& operator=(const OfflineMessage&) = default;
    ~OfflineMessage() override = default;

    void serialise(xmlw::XmlStream& x) const override;
    // False, with nothing consumed, when the element at the cursor is not an "OfflineMessage";
    // false when "source", "destination" or "message" is missing (what was read before stays).
    // A missing "data" or "id" leaves the field as it was; a missing "date" reads as 0. An
    // identifier that is not valid throws InvalidArgException.
    bool deSerialise(XmlReader* reader) override;

    bool operator==(const OfflineMessage& other) const {
        return message == other.message && destination == other.destination && source == other.source &&
               data == other.data && date == other.date && id == other.id;
    }

    int32_t message = 0; // the message type
    UniqueID destination;
    UniqueID source;
    bytes data;        // the payload
    uint64_t date = 0; // TimeStamp ticks, set by the sender
    std::string id;    // empty until the central server gives one
};

} // namespace Velmora
