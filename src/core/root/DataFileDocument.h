#pragma once
// The document of Data.xml: the root element "VelmoraDataFile" with the program's version, and
// inside it the elements that the backup manager, the file watcher, the archiver, the work manager
// and the small interface settings write of themselves, in that order. A part that does not exist
// (null) writes nothing. Reading refuses a document of version "1.1" and one whose first three
// parts are not there; the last two may be missing (older files).

#include "runtime/Serialisable.h"

namespace Velmora {

class DataFileDocument : public Serialisable {
public:
    struct Parts {
        Serialisable* backupManager = nullptr;
        Serialisable* fileWatcher = nullptr;
        Serialisable* archiver = nullptr;
        Serialisable* workManager = nullptr;
        Serialisable* miscSettings = nullptr;
    };

    explicit DataFileDocument(Parts parts) : parts(parts) {}

    void serialise(xmlw::XmlStream& x) const override;
    bool deSerialise(XmlReader* reader) override;

private:
    Parts parts;
};

} // namespace Velmora
