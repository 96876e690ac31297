/*
 * Writes the data file's root element around the parts' own elements and reads them back through
 * one shared XmlReader. Reading checks the root's name and version first, then lets the parts take
 * their elements in the order serialise wrote them, so the two orders must stay the same. The
 * document only borrows its parts and does not delete them.
 */
#include "root/DataFileDocument.h"

#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/Logging.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"

namespace Velmora {

void DataFileDocument::serialise(xmlw::XmlStream& x) const {
    x << xmlw::tag("VelmoraDataFile") << xmlw::attr("version") << std::string(SOFTWARE_VERSION);
    for (Serialisable* part :
         {parts.backupManager, parts.fileWatcher, parts.archiver, parts.workManager, parts.miscSettings})
        if (part)
            part->serialise(x);
    x << xmlw::endtag();
}

bool DataFileDocument::deSerialise(XmlReader* reader) {
    XMLNodeOrElement* root = reader->peekAtTopNodeOrElement();
    if (!root || root->name != "VelmoraDataFile") {
        LOG_WARNING("Expected outer VL XML declaration");
        return false;
    }
    reader->nextElement();
    if (root->hasAttribute("version")) {
        const std::string version = root->getAttribute("version");
        // Only exactly "1.1" is refused; a version newer than the program is logged and still
        // read.
        if (version == "1.1") {
            LOG_WARNING("Found old 1.1 version of data file - ignoring");
            return false;
        }
        if (compareVersions(version, SOFTWARE_VERSION) > 0)
            LOG_WARNING("The XML data file version " + version + " is newer than the software version " +
                        SOFTWARE_VERSION);
    }
    struct Required {
        Serialisable* part;
        const char* warning;
    };
    for (const Required& required : {Required{parts.backupManager, "Expected remote backup manager as XML"},
                                     Required{parts.fileWatcher, "Expected file watcher as next XML el"},
                                     Required{parts.archiver, "Expected file archiver as next XML el"}}) {
        // Whenever Data.xml is loaded the three exist; a missing one cannot take its element.
        if (!required.part || !required.part->deSerialise(reader)) {
            LOG_WARNING(required.warning);
            return false;
        }
    }
    // The results of the last two are ignored, so their failure does not fail the load.
    if (parts.workManager)
        parts.workManager->deSerialise(reader);
    if (parts.miscSettings)
        parts.miscSettings->deSerialise(reader);
    return true;
}

} // namespace Velmora
