/*
 * Carries the backups view's requests to the core and lists the folders that belong to the system
 * or the desktop. A request for another window goes through a replaceable hook, and an unset hook
 * costs no more than a log entry. The core calls go through process-wide objects that may still be
 * null: queries then answer null or false, while deletions throw, so that a caller cannot take
 * them for done.
 */
#include "frontend/views/BackupsViewSources.h"

#include "platform/FileListing.h"
#include "platform/Logging.h"
#include "root/VelmoraClass.h"
#include "watch/FileWatcher.h"
#include "watch/WatchedFileDeletion.h"
#include "watch/WatchedFilePaths.h"

#include <cstdlib>

namespace Velmora::Frontend {

void BackupsViewActions::openVersions(const FilePath& file, WatchedFilesType type) {
    if (versionWindow)
        versionWindow(file, type);
    else
        LOG_WARNING("No version window to show the versions of " + FilePathUTF8(file).str());
}

void BackupsViewActions::restore(const std::vector<FilePath>& files, const std::vector<FilePath>& dirs,
                                 const FilePath& sourceRoot) {
    if (restoreWindow)
        restoreWindow(files, dirs, sourceRoot);
    else
        LOG_WARNING("No restore window to restore from " + FilePathUTF8(sourceRoot).str());
}

BackupSets* BackupsViewActions::liveBackupSets() {
    return fileWatcher ? &fileWatcher->getBackupSets() : nullptr;
}

bool BackupsViewActions::isFileToBeIgnored(const FilePath& path) {
    return fileWatcher ? fileWatcher->_isFileToBeIgnored(path) : false;
}

// When this returns false for want of a database, level keeps the value the caller gave it.
bool BackupsViewActions::getCachedBackedUpLevel(const FilePath& file, BackedUpLevel& level) {
    if (!velmoraClass || !velmoraClass->getDatabase())
        return false;
    return WatchedFilePaths::instance(true)->getCachedBackedUpLevel(file, level);
}

void BackupsViewActions::deleteBackups(std::vector<FilePath>& files, std::vector<FilePath>& dirs,
                                       WatchedFilesType type, ActivityAndProgressCallback* progress) {
    if (!fileWatcher || !fileWatcher->getDeletion())
        THROW_EXCEPTION(Exception("Deleting backups is not available yet"));
    fileWatcher->getDeletion()->deleteBackupsFilesAndDirectories(files, dirs, type, true, progress);
}

void BackupsViewActions::deleteBackupsByExtension(const std::wstring& extension, WatchedFilesType type,
                                                  ActivityAndProgressCallback* progress) {
    if (!fileWatcher || !fileWatcher->getDeletion())
        THROW_EXCEPTION(Exception("Deleting backups is not available yet"));
    fileWatcher->getDeletion()->deleteBackupsByExtension(extension, type, progress);
}

bool BackupsViewActions::includeHiddenSystemItemRecursive(const FilePath& path) {
    return Platform::includeHiddenSystemItemRecursive(path);
}

namespace {

FilePath fromEnvironment(const char* name, const FilePath& fallback) {
    const char* value = std::getenv(name);
    // An absolute path is required: an unset, empty or relative value such as "cache" gives the
    // fallback.
    if (value && *value == '/')
        return FilePathUTF8(std::string(value)).toFilePath();
    return fallback;
}

} // namespace

std::vector<FilePath> systemFolderCandidates() {
    std::vector<FilePath> folders;
    const FilePath home = fromEnvironment("HOME", FilePath());
    // Without an absolute HOME the three XDG folders are left out, even where their own variables
    // are set.
    if (!home.empty()) {
        folders.push_back(fromEnvironment("XDG_CONFIG_HOME", home / L".config"));
        folders.push_back(fromEnvironment("XDG_DATA_HOME", home / L".local/share"));
        folders.push_back(fromEnvironment("XDG_CACHE_HOME", home / L".cache"));
    }
    for (const wchar_t* fixed : {L"/etc", L"/var", L"/usr", L"/opt", L"/boot"})
        folders.emplace_back(fixed);
    FilePath temp = fromEnvironment("TMPDIR", FilePath(L"/tmp"));
    // Trailing slashes go, so "/tmp//" becomes "/tmp"; the size test stops at one character, which
    // keeps a lone "/" from turning into an empty path.
    while (temp.size() > 1 && temp.back() == L'/')
        temp.pop_back();
    folders.push_back(temp);
    return folders;
}

} // namespace Velmora::Frontend
