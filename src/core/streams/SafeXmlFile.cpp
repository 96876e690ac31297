#include "streams/SafeXmlFile.h"

#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Mutex.h"
#include "platform/Settings.h"
#include "platform/TimeStamp.h"
#include "runtime/Serialisable.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "streams/TempFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora {

namespace {

// Two saves of one file would share its ".tmp"; saves are rare, so one lock serves every file.
Mutex& saveMutex() {
    static Mutex mutex;
    return mutex;
}

// The whole text into a new private file, synced to the disk when hard flushes are allowed.
void writePrivateFile(const FilePath& path, const std::string& text) {
    const int descriptor = ::open(path.toUTF8().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        THROW_EXCEPTION(Exception("Couldn't write the user data!", errno));
    // A ".tmp" left by a failed save may have had other bits.
    ::fchmod(descriptor, 0600);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(descriptor, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(descriptor);
            THROW_EXCEPTION(Exception("Couldn't write the user data!", error));
        }
        written += static_cast<size_t>(n);
    }
    if (ALLOW_HARD_FLUSHES && ::fsync(descriptor) != 0) {
        const int error = errno;
        ::close(descriptor);
        THROW_EXCEPTION(Exception("Couldn't write the user data!", error));
    }
    if (::close(descriptor) != 0)
        THROW_EXCEPTION(Exception("Couldn't write the user data!", errno));
}

} // namespace

void writeXmlFileSafely(const Serialisable& object, FilePath target) {
    FunctionMutexLock lock(saveMutex());
    const FilePath temporary = target + L".tmp";
    try {
        std::ostringstream text(std::ios::out | std::ios::binary);
        text.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
        {
            xmlw::XmlStream x(text);
            object.serialise(x);
        }
        writePrivateFile(temporary, text.str());
    } catch (ExceptionWithLine& e) {
        const int error = e.getOSError() != 0 ? e.getOSError() : errno;
        THROW_EXCEPTION(
            FileException("Couldn't write user data (STD ex): " + std::string(e.getMessage()), error));
    } catch (std::exception& e) {
        THROW_EXCEPTION(FileException("Couldn't write user data (STD ex): " + std::string(e.what()), errno));
    }

    const FilePath backup = target + L".bak";
    if (Platform::doesFileExist(target)) {
        try {
            Platform::moveFile(target, backup, true);
            // The previous copy may have been written by hand or by an older writer.
            ::chmod(backup.toUTF8().c_str(), 0600);
        } catch (FileException&) {
            LOG_DEBUG(2, "Couldn't rename old xml file");
        }
    } else {
        try {
            Platform::copyFile(temporary, backup, true);
        } catch (FileException&) {
            LOG_DEBUG(2, "Couldn't copy to backup file");
        }
    }
    // With hard flushes the rename and its folder reach the disk before this returns.
    Platform::moveFile(temporary, target, true);
}

bool deserialiseFromFile(Serialisable& object, FilePath file) {
    LOG_DEBUG(4, "Deserialising from " + file.toUTF8());
    uint64_t size = 0;
    std::unique_ptr<char[]> bytes;
    try {
        bytes.reset(readFileIntoBuffer(file, size));
    } catch (FileException&) {
        LOG_DEBUG(3, "Couldn't load \"" + file.toUTF8() + "\" into memory");
        return false;
    } catch (Exception&) {
        return false;
    }
    XmlReader reader(bytes.get(), static_cast<size_t>(size));
    bytes.reset();
    return object.deSerialise(&reader);
}

bool loadXmlFile(Serialisable& object, FilePath target, XmlFileGate& gate, const std::string& kind) {
    LOG_DEBUG(4, "Loading " + kind + " file from " + target.toUTF8());
    const FilePath backup = target + L".bak";
    bool result = false;
    try {
        result = deserialiseFromFile(object, target);
    } catch (std::exception&) {
        // A refused main copy (an empty file after a crash) is what the backup is kept for.
        LOG_WARNING("The " + kind + " file " + target.toUTF8() + " could not be read");
        result = false;
    }
    if (!result) {
        LOG_DEBUG(3, "Can't deserialise main " + kind + " file - trying backup copy");
        // A throw from the backup too leaves, the gate still shut.
        result = deserialiseFromFile(object, backup);
    }
    gate.markedSafe = true;
    gate.setAsideBeforeSave = !result && (Platform::doesFileExist(target) || Platform::doesFileExist(backup));
    return result;
}

void setAsideUnreadableCopies(const FilePath& target, XmlFileGate& gate) {
    if (!gate.setAsideBeforeSave)
        return;
    const FilePath suffix =
        FilePath(L".unreadable-") + Platform::timeToFileNameString(Platform::getCurrentTime());
    for (const FilePath& copy : {target, target + L".bak"}) {
        if (!Platform::doesFileExist(copy))
            continue;
        const FilePath aside = copy + suffix;
        Platform::moveFile(copy, aside, true);
        LOG_WARNING("Set the unreadable file " + copy.toUTF8() + " aside as " + aside.toUTF8());
    }
    gate.setAsideBeforeSave = false;
}

} // namespace Velmora
