#pragma once
// A backup location of the tests: its stored-chunk records are real rows of STOREDFILES (in the
// main database of the test), everything else is a setting of the test, and every call that acts
// on the location itself is recorded. It writes itself as one "BackupLocation" element.

#include "platform/Exceptions.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "support/StubLocation.h"

#include <string>
#include <vector>

namespace Velmora::Testing {

class FakeLocation : public StoredChunksLocation {
public:
    FakeLocation() = default;
    FakeLocation(uint32_t type, const std::string& id, const std::string& name) : type(type), name(name) {
        setID(UniqueID(id));
    }

    void setID(const UniqueID& value) {
        id = value;
        bindRecords(id);
    }

    void serialise(xmlw::XmlStream& x) const override {
        x << xmlw::tag("BackupLocation") << xmlw::attr("type") << std::to_string(type) << xmlw::attr("id")
          << id.toString() << xmlw::attr("name") << name << xmlw::attr("fullSync") << (fullSync ? "1" : "0")
          << xmlw::endtag();
    }
    // False for an item whose "refuse" attribute is "1", as a class refuses an item it cannot read.
    bool deSerialise(XmlReader* reader) override {
        XMLNodeOrElement* item = getXMLElement(reader, "BackupLocation", false);
        if (!item || item->getAttribute("refuse") == "1")
            return false;
        type = static_cast<uint32_t>(std::stoul(item->getAttribute("type")));
        setID(UniqueID(item->getAttribute("id")));
        name = item->getAttribute("name");
        fullSync = item->getAttribute("fullSync") == "1";
        reader->nextElement();
        return true;
    }

    uint32_t getType() const override { return type; }
    UniqueID getUniqueID() const override { return id; }
    std::string getName() const override { return name; }
    bool isAvailable() override { return available; }
    bool isConnected() override { return available; }
    bool isFullSyncMode() override { return fullSync; }
    void deleteAllChunks() override {
        calls.push_back("deleteAllChunks");
        if (!available)
            THROW_EXCEPTION(NetworkException("location is out of reach"));
    }
    void deleteStorage() override {
        calls.push_back("deleteStorage");
        if (failDeleteStorage)
            THROW_EXCEPTION(FileException("storage is read-only"));
    }
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override {
        bytes = maxBytes;
        chunks = maxChunks;
    }
    std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks, const std::vector<FilePath>&,
                                       ChunkTransferProgress*) override {
        return std::vector<int32_t>(chunks.size(), CHUNK_NOT_RECOVERED);
    }
    uint64_t getFreeSpace() override { return freeSpace; }
    bool isInSync() override { return inSync; }
    void removeAllChunkRecords() override {
        calls.push_back("removeAllChunkRecords");
        StoredChunksLocation::removeAllChunkRecords();
    }
    void sendOfflineMessages() override { calls.push_back("sendOfflineMessages"); }
    void deSerialisedFromSuperNode() override { calls.push_back("deSerialisedFromSuperNode"); }

    uint32_t type = BACKUP_LOCATION_FILE_SYSTEM;
    UniqueID id;
    std::string name;
    bool available = true;
    bool inSync = true;
    bool fullSync = false;
    bool failDeleteStorage = false;
    uint64_t freeSpace = 1000;
    uint32_t maxBytes = 52428800;
    uint32_t maxChunks = 150;
    std::vector<std::string> calls;
};

} // namespace Velmora::Testing
