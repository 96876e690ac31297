/*
 * Moves the data file and the user record between memory and disk as XML. Each has its own gate,
 * shared by its load and its save: a save writes nothing and returns false until that gate is
 * marked safe.
 */
#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/MiscSettings.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "root/DataFileDocument.h"
#include "root/VelmoraClass.h"
#include "runtime/WorkManager.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"

namespace Velmora {

void VelmoraClass::serialise(xmlw::XmlStream& x) const {
    // Built afresh from the objects current at this call; deSerialise passes the same five in the
    // same order.
    DataFileDocument({backupManager, fileWatcher, archiver, workManager.get(), miscSettings.get()})
        .serialise(x);
}

bool VelmoraClass::deSerialise(XmlReader* reader) {
    return DataFileDocument({backupManager, fileWatcher, archiver, workManager.get(), miscSettings.get()})
        .deSerialise(reader);
}

bool VelmoraClass::loadData(FilePath path) {
    return loadXmlFile(*this, path, dataGate, "data");
}

bool VelmoraClass::loadUserFile(FilePath path) {
    // globalUser is dereferenced, so it must be set before this call; saveUser returns false
    // without one.
    return loadXmlFile(*globalUser, path, userGate, "user");
}

bool VelmoraClass::saveData(FilePath path) {
    if (!dataGate.markedSafe) {
        LOG_WARNING("Aborting saveData as not marked as safe yet");
        return false;
    }
    LOG_DEBUG(4, "Saving main data file to " + path.toUTF8());
    // Must come before the write, while the earlier copies are still as the load found them.
    setAsideUnreadableCopies(path, dataGate);
    writeXmlFileSafely(*this, path);
    return true;
}

bool VelmoraClass::saveUser(FilePath path) {
    if (!userGate.markedSafe) {
        LOG_WARNING("Aborting saveUser as not marked as safe yet");
        return false;
    }
    if (!globalUser)
        return false;
    // An incomplete record is never written over a complete one.
    if (!globalUser->isFullySetUp())
        THROW_EXCEPTION(Exception("Assertion failed."));
    LOG_DEBUG(4, "Saving main user file to " + path.toUTF8());
    setAsideUnreadableCopies(path, userGate);
    writeXmlFileSafely(*globalUser, path);
    return true;
}

} // namespace Velmora
