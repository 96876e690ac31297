/*
 * Converts between the SOAP records of the central server and the core's own types. Incoming
 * records go through the fromWebService overloads: the list forms check each pointer for null and
 * hand the record to the single-record form, which copies plain fields, validates identifiers,
 * parses addresses and decodes Base64. The toWebService overloads do the reverse for offline
 * messages, allocating in the soap context. A value that cannot be converted ends the whole call
 * with an exception rather than being skipped, so callers must expect one from any conversion.
 */
#include "supernode/WSUtils.h"

#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "platform/TextConversion.h"
#include "streams/crypto/Base64.h"

namespace Velmora {

void SuperNodeBuddyDetails::setPublicKey(const std::string& key) {
    publicKey = stripNewlines(key);
}

AddressEntry parseSingleAddressMultiplePorts(const std::string& text) {
    // The unset address of a buddy that never logged on: no ports.
    if (text == DUMMY_ADDRESS)
        return AddressEntry{"0.0.0.0", {}};
    AddressEntries entries = parseAddressesAndPorts(text);
    // An empty list fails here just as two addresses do, so front() below has an element to
    // return.
    if (entries.size() != 1)
        THROW_EXCEPTION(InvalidArgException("Expected exactly one address in " + text));
    return entries.front();
}

IPAddressAndPort parseSingleAddressAndPort(const std::string& text) {
    // The unset address, which the server sends for a buddy that has registered none; the
    // reader of peers' ports refuses port 0.
    if (text == DUMMY_ADDRESS)
        return IPAddressAndPort();
    // The unset address has to be caught before this call: the other parser would return it with
    // an empty port list, and the port count check below would then throw for a buddy that merely
    // has no address.
    AddressEntry entry = parseSingleAddressMultiplePorts(text);
    if (entry.ports.size() != 1)
        THROW_EXCEPTION(InvalidArgException("Expected exactly one port in " + text));
    return IPAddressAndPort(entry.host, entry.ports.front());
}

// Keeps order and length, so entry i of the result belongs to entry i of the input. One malformed
// identifier throws and no partial list is returned.
std::vector<UniqueID> toUniqueIDs(const std::vector<std::string>& ids) {
    std::vector<UniqueID> result;
    result.reserve(ids.size());
    for (const std::string& id : ids)
        result.emplace_back(id);
    return result;
}

SuperNodePushItem fromWebService(const cv__PushActivity& activity) {
    SuperNodePushItem item;
    const auto& choice = activity.union_PushActivity;
    // The discriminator says which union member is in use, but that member is a pointer and may
    // still be null. The kinds with a payload therefore test it before use, and a null one breaks
    // out of the switch to the exception at the end. The kinds without a payload return at once
    // and never look at the pointer.
    switch (activity.__union_PushActivity) {
    case SOAP_UNION__cv__union_PushActivity_DoRdhpPunch:
        if (choice.DoRdhpPunch) {
            item.doRdhpPunch = SuperNodePushItem::DoRdhpPunch{
                UniqueID(choice.DoRdhpPunch->buddy),
                parseSingleAddressMultiplePorts(choice.DoRdhpPunch->destAddress)};
            return item;
        }
        break;
    case SOAP_UNION__cv__union_PushActivity_DoConnectionReverse:
        if (choice.DoConnectionReverse) {
            item.doConnectionReverse = SuperNodePushItem::DoConnectionReverse{
                UniqueID(choice.DoConnectionReverse->buddy),
                parseSingleAddressMultiplePorts(choice.DoConnectionReverse->ipAddress),
                Cryptography::base64Decode(choice.DoConnectionReverse->token)};
            return item;
        }
        break;
    case SOAP_UNION__cv__union_PushActivity_BuddiesStateChange:
        if (choice.BuddiesStateChange) {
            item.buddiesStateChange = SuperNodePushItem::BuddiesStateChange{
                toUniqueIDs(choice.BuddiesStateChange->buddy),
                std::vector<bool>(choice.BuddiesStateChange->type.begin(),
                                  choice.BuddiesStateChange->type.end())};
            return item;
        }
        break;
    case SOAP_UNION__cv__union_PushActivity_PendingPermissions:
        // An empty Marker is all there is to store; that the optional is engaged is the message
        // itself.
        item.pendingPermissions.emplace();
        return item;
    case SOAP_UNION__cv__union_PushActivity_DoProxyConnect:
        if (choice.DoProxyConnect) {
            const auto& wire = *choice.DoProxyConnect;
            // The key text is taken over as sent, line breaks included, unlike the key in
            // SuperNodeBuddyDetails, which its setter strips. The token is decoded to raw bytes.
            item.doProxyConnect = SuperNodePushItem::DoProxyConnect{
                UniqueID(wire.sourceBuddy), UniqueID(wire.proxyBuddy), wire.proxyBuddyPK,
                parseSingleAddressMultiplePorts(wire.proxyBuddyAddress),
                Cryptography::base64Decode(wire.token)};
            return item;
        }
        break;
    case SOAP_UNION__cv__union_PushActivity_HostProxyConnect:
        if (choice.HostProxyConnect) {
            const auto& wire = *choice.HostProxyConnect;
            item.hostProxyConnect =
                SuperNodePushItem::HostProxyConnect{UniqueID(wire.sender), wire.senderPK, UniqueID(wire.recv),
                                                    wire.recvPK, Cryptography::base64Decode(wire.token)};
            return item;
        }
        break;
    case SOAP_UNION__cv__union_PushActivity_PendingOtherLocations:
        item.pendingOtherLocations.emplace();
        return item;
    case SOAP_UNION__cv__union_PushActivity_PendingMail:
        item.pendingMail.emplace();
        return item;
    default:
        break;
    }
    // Reached for an unknown discriminator and for a known one whose payload pointer is null, so
    // no item with all members unset is returned.
    THROW_EXCEPTION(Exception("Unexpected value in union"));
}

// Appends to items without clearing it, in the server's order. If the third of three activities
// throws, the first two are already in items, so a caller that catches the exception must reckon
// with a partly extended list.
void fromWebService(std::vector<cv__PushActivity*> activities, std::vector<SuperNodePushItem>& items) {
    for (const cv__PushActivity* activity : activities) {
        if (!activity)
            THROW_EXCEPTION(Exception("Unexpected value in union"));
        items.push_back(fromWebService(*activity));
    }
}

SuperNodeBuddyDetails fromWebService(const cv__BuddyDetails& details) {
    SuperNodeBuddyDetails result;
    // The address fields differ in what they accept. This one needs exactly one address but takes
    // any number of ports, localAddress may list several addresses, and the two rdhp addresses
    // need exactly one port each. An address with two ports thus passes here but throws for
    // rdhpServerAddress. The unset address is accepted here and for both rdhp fields.
    result.address = parseSingleAddressMultiplePorts(details.address);
    result.localAddress = parseAddressesAndPorts(details.localAddress);
    result.rdhpServerAddress = parseSingleAddressAndPort(details.rdhpServerAddress);
    result.rdhpClientAddress = parseSingleAddressAndPort(details.rdhpClientAddress);
    result.id = UniqueID(details.id);
    result.email = details.email;
    result.softwareVersion = details.softwareVersion;
    result.protocolVersion = details.protocolVersion;
    result.freeSharedSpace = details.freeSharedSpace;
    result.totalSharedSpace = details.totalSharedSpace;
    result.freeBackupAllowance = details.freeBackupAllowance;
    result.totalBackupAllowance = details.totalBackupAllowance;
    result.spareField1 = details.spareField1;
    result.spareField2 = details.spareField2;
    // Goes through the setter so that the stored key has no line breaks, whatever form the server
    // sent; keys can then be compared as plain strings.
    result.setPublicKey(details.publicKey);
    return result;
}

// Builds a list of its own, so an exception at any record leaves the caller with nothing rather
// than with part of the buddies.
std::vector<SuperNodeBuddyDetails> fromWebService(const std::vector<cv__BuddyDetails*>& details) {
    std::vector<SuperNodeBuddyDetails> result;
    for (const cv__BuddyDetails* record : details) {
        if (!record)
            THROW_EXCEPTION(Exception("Assertion failed."));
        result.push_back(fromWebService(*record));
    }
    return result;
}

OfflineMessage fromWebService(const cv__Message& message) {
    OfflineMessage result;
    // The code is signed in the core and cast to unsigned on the way out; this cast reverses that,
    // so -1, sent as 4294967295, comes back as -1.
    result.message = static_cast<int32_t>(message.ControlType);
    result.destination = UniqueID(message.dest);
    result.source = UniqueID(message.source);
    result.data = Cryptography::base64Decode(message.data);
    result.date = message.date;
    result.id = message.messageId;
    return result;
}

// Adds to the end of out and keeps what is there; messages converted before a failing one remain
// in it.
void fromWebService(const std::vector<cv__Message*>& messages, std::vector<OfflineMessage>& out) {
    for (const cv__Message* message : messages) {
        if (!message)
            THROW_EXCEPTION(Exception("Assertion failed."));
        out.push_back(fromWebService(*message));
    }
}

cv__Message* toWebService(struct soap* soap, const OfflineMessage& message) {
    // The record belongs to the soap context, so it must not be deleted by hand, and it is valid
    // only until the context's data is destroyed.
    cv__Message* record = soap_new_cv__Message(soap);
    record->ControlType = static_cast<unsigned int>(message.message);
    record->dest = message.destination.toString();
    record->source = message.source.toString();
    // The body is raw bytes in the core and has to travel as text; the matching fromWebService
    // decodes it again.
    record->data = Cryptography::base64Encode(message.data);
    record->date = message.date;
    record->messageId = message.id;
    return record;
}

// The list receives pointers, not copies, so it must not be used after the context's data is
// destroyed. Records are appended in the order of the messages.
void toWebService(struct soap* soap, const std::vector<OfflineMessage>& messages,
                  std::vector<cv__Message*>& out) {
    for (const OfflineMessage& message : messages)
        out.push_back(toWebService(soap, message));
}

} // namespace Velmora
