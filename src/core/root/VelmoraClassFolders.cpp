/*
 * Creates, recognises and empties the program's own folders, going by a marker file at the top of
 * each. Clearing first checks for the marker, then gathers the files below and tries to delete
 * them one by one; subfolders stay, as only files and links are gathered.
 */
#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Utilities.h"
#include "root/VelmoraClass.h"
#include "root/VelmoraClassShared.h"

#include <filesystem>
#include <sys/stat.h>

namespace Velmora {

// Every file below the folder, hidden ones too, and every link as a link: a linked folder is
// not entered, so emptying the folder never reaches what a link points to. The marker stays.
void listOwnFolderFiles(const FilePath& folder, std::vector<FilePath>& out) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        folder.toUTF8(), std::filesystem::directory_options::skip_permission_denied, error);
    // A failed open leaves an end iterator, which would otherwise pass for an empty folder.
    if (error)
        THROW_EXCEPTION(FileException("Can't list folder " + folder.toUTF8(), error.value()));
    const FilePath marker = folder / OWN_FOLDER_MARKER;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            THROW_EXCEPTION(FileException("Can't list folder " + folder.toUTF8(), error.value()));
        const std::filesystem::directory_entry& entry = *it;
        // is_directory follows links, so the link test is needed to list a linked folder as an
        // entry to delete.
        if (!entry.is_symlink() && entry.is_directory())
            continue;
        FilePath file(entry.path().string());
        // Whole paths are compared: a file of the marker's name in a subfolder is still listed.
        if (file != marker)
            out.push_back(file);
    }
}

void VelmoraClass::createOwnFolder(const FilePath& folder) {
    // A folder that already exists gains no marker here, so one made by the user is never claimed.
    if (!Platform::doesFolderExist(folder)) {
        Platform::createDirectoryRecursive(folder);
        ::chmod(folder.toUTF8().c_str(), 0700);
        createFlagFile(folder / OWN_FOLDER_MARKER);
    }
}

bool VelmoraClass::isOwnFolder(const FilePath& folder) {
    return Platform::doesFileExist(folder / OWN_FOLDER_MARKER);
}

void VelmoraClass::clearTempFolder() {
    logStep("BEGIN Clearing temp folder");
    try {
        if (!Platform::doesFolderExist(TEMP_DIR)) {
            // Nothing to clear.
        } else if (!isOwnFolder(TEMP_DIR)) {
            LOG_WARNING("Not clearing the temp folder " + TEMP_DIR.toUTF8() +
                        ": it was not made by this program");
        } else {
            // The list is complete before the first deletion, so the walk never runs over a
            // changing tree.
            std::vector<FilePath> files;
            listOwnFolderFiles(TEMP_DIR, files);
            for (const FilePath& file : files)
                tryDeleteFile(file);
        }
        logStep("FINISHED Clearing temp folder");
    } catch (FileException& e) {
        // A failed listing ends here as a warning, and shutdown can go on to its last steps.
        LOG_WARNING_EX("Couldn't clear temp folder " + TEMP_DIR.toUTF8(), e);
    }
}

} // namespace Velmora
