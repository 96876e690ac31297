#include "archive/ArchiveFiles.h"

#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Utilities.h"
#include "streams/CopyStream.h"
#include "streams/FileStreams.h"
#include "streams/TempFiles.h"

#include <chrono>
#include <map>
#include <mutex>

namespace Velmora {
namespace ArchiveFiles {

namespace {

// The archive's sub-folders stay once made: making sure of one again for every new version (a
// mkdir failing with EEXIST and a stat) cost the snapshot pass more than the rest of naming the
// version. A folder made or found is taken as there for a second; one removed meanwhile (the
// data folder wiped under the running program) fails the encodings of that second, which are
// tried again later and then make it anew.
constexpr auto KNOWN_FOLDER_TIME = std::chrono::seconds(1);

class KnownFolders {
public:
    bool isKnown(const FilePath& folder) {
        std::lock_guard<std::mutex> guard(lock);
        auto found = madeAt.find(folder);
        return found != madeAt.end() && std::chrono::steady_clock::now() - found->second < KNOWN_FOLDER_TIME;
    }
    void remember(const FilePath& folder) {
        std::lock_guard<std::mutex> guard(lock);
        madeAt[folder] = std::chrono::steady_clock::now();
    }
    void forgetAll() {
        std::lock_guard<std::mutex> guard(lock);
        madeAt.clear();
    }

private:
    std::mutex lock;
    std::map<FilePath, std::chrono::steady_clock::time_point> madeAt;
};

KnownFolders& knownFolders() {
    static KnownFolders* folders = new KnownFolders(); // used until the process ends
    return *folders;
}

} // namespace

FilePath getArchiveFilePath(const FilePath&, uint32_t) {
    try {
        // As getUniqueArchiveFilePath names it: a random one of 256 sub-folders, a unique name.
        const FilePath folder = MY_FILES_DIR / getRandomHexByte();
        if (!knownFolders().isKnown(folder)) {
            // Nearly always there already: one look at it, where a mkdir refused would need a
            // second to tell a folder from a file in its place.
            if (!Platform::doesFolderExist(folder))
                Platform::createDirectory(folder);
            knownFolders().remember(folder);
        }
        return folder / getUniqueFileName();
    } catch (FileException& e) {
        LOG_ERROR("Couldn't create an archive file path dir - re-wrapping in Exception");
        THROW_EXCEPTION(Exception("Couldn't create an archive file path" + e.getMessage(), 0));
    }
}

void versionNotStoredAt(const FilePath& archivePath) {
    if (!doesFileExistNoThrow(archivePath.getParentFolder()))
        knownFolders().forgetAll();
}

void copyFile(const FilePath& from, const FilePath& to) {
    FileInputStream input(from);
    // Only a copy that this call started is deleted: a destination that could not be opened is
    // not ours to remove.
    FileOutputStream output(to, false, true);
    try {
        copyStream(input, output);
        output.close();
    } catch (...) {
        try {
            output.close();
        } catch (...) {
        }
        tryDeleteFile(to);
        throw;
    }
    input.close();
}

} // namespace ArchiveFiles
} // namespace Velmora
