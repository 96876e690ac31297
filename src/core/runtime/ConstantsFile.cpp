// Reading one constants.xml over the current settings.

#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/SettingsTable.h"
#include "platform/SharedOpen.h"
#include "runtime/SettingsLoader.h"
#include "runtime/XmlReader.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace Velmora::Settings {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() { Platform::sharedCloseDescriptor(fd); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// Up to MAX_CONSTANTS_FILE_BYTES of the file; false when it cannot be opened or read.
bool readHead(const FilePath& path, std::string& content) {
    // Other readers are welcome; Corvane's own writers wait until the file is read.
    FileDescriptor file(Platform::sharedOpenDescriptor(path, O_RDONLY, Platform::ShareMode::DenyWriters));
    if (file.get() < 0) {
        // A FIFO, socket or device by that name is a mistake to report, not a missing file.
        if (errno == EINVAL)
            THROW_EXCEPTION(FileException(
                "Can't read the constants file " + path.toUTF8() + ": it is not a regular file", EINVAL));
        return false;
    }
    content.resize(MAX_CONSTANTS_FILE_BYTES);
    size_t filled = 0;
    while (filled < content.size()) {
        ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    content.resize(filled);
    return true;
}

// The text without its XML comments ("<!--" up to the next "-->", or to the end when none
// follows), which a person editing the file may well write. The program's reader would end its
// scan at a comment and pass over every key after it; what a comment holds is never a key.
std::string withoutComments(const std::string& content) {
    std::string kept;
    kept.reserve(content.size());
    size_t from = 0;
    for (;;) {
        const size_t open = content.find("<!--", from);
        if (open == std::string::npos) {
            kept.append(content, from, std::string::npos);
            return kept;
        }
        kept.append(content, from, open - from);
        const size_t close = content.find("-->", open + 4);
        if (close == std::string::npos)
            return kept;
        from = close + 3;
    }
}

void applyDocument(const std::string& text) {
    const std::string content = withoutComments(text);
    XmlReader reader(content.data(), content.size());
    for (XMLNodeOrElement* element = reader.peekAtTopNodeOrElement(); element;
         reader.nextElement(), element = reader.peekAtTopNodeOrElement()) {
        if (const Key* key = findKey(element->name))
            applyText(*key, element->value);
    }
}

} // namespace

void loadConstantsFile(FilePath path) {
    if (path.empty())
        return;
    std::string content;
    if (!readHead(path, content)) {
        if (DEBUG_LEVEL >= 1)
            debugF("Failed to find the constants file - falling back to default settings", 1, __FILE__,
                   __LINE__);
        return;
    }
    try {
        applyDocument(content);
    } catch (ExceptionWithLine& e) {
        // The reader's and the conversion's own texts do not say which file was wrong.
        THROW_EXCEPTION(Exception("Can't read the constants file " + path.toUTF8() + ": " + e.getMessage()));
    }
}

void buildSettings(const FilePath& programFolder, const FilePath& dataFolder) {
    BIN_DIR = programFolder;
    ROOT_DIR = dataFolder;
    DATA_ROOT_DIR = ROOT_DIR;
    setDefaultSettings();
    loadConstantsFile(BIN_DIR / CONSTANTS_FILE);
    loadConstantsFile(ROOT_DIR / CONSTANTS_FILE);
}

} // namespace Velmora::Settings
