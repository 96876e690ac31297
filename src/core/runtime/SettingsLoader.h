#pragma once
// Building the settings at start-up: the compiled defaults with the data-folder layout, then the
// constants.xml files that override them.

#include "platform/FilePath.h"

#include <cstddef>

namespace Velmora::Settings {

// The most of a constants file that is read; whatever follows is ignored.
inline constexpr size_t MAX_CONSTANTS_FILE_BYTES = 500000;

// Writes every compiled default except ROOT_DIR, BIN_DIR and DATA_ROOT_DIR, which the caller sets
// first: the log levels, STARTUP_TIME_FILENAME (now, in UTC), the data-folder layout derived from
// ROOT_DIR, BIN_DIR and the start time, then every other setting. Throws only when the clock
// cannot be read.
void setDefaultSettings();

// Places MY_FILES_DIR, OTHER_PEOPLES_FILES_DIR, QUARANTINE_DIR, DECOMP_CACHE and TEMP_DIR under
// the given folder with the layout's folder names (for a user who keeps the backup files
// elsewhere than the data folder).
void setBackupFolderLayout(const FilePath& root);

// Applies one constants.xml over the current settings. An empty path does nothing; a file that
// cannot be opened or read leaves the settings as they are (logged at level 1). Of the file, the
// first MAX_CONSTANTS_FILE_BYTES bytes are parsed; every element at any depth whose name is a key
// (exactly, letter case included) sets that setting from its text, later elements over earlier
// ones, attributes ignored. A file the XML reader refuses (zero bytes) or a path value that is not
// UTF-8 throws an Exception that names the file; the elements before it keep their effect. So
// does something by that name that is not a regular file (a FIFO), without waiting on it.
void loadConstantsFile(FilePath path);

// The settings as the root object builds them: BIN_DIR := programFolder, ROOT_DIR := dataFolder,
// DATA_ROOT_DIR := ROOT_DIR; the defaults; the program folder's constants.xml; then the one in
// ROOT_DIR as it stands after the first file (which may have moved it). Both folders are taken as
// given: resolving an empty data folder to the current one is the caller's.
void buildSettings(const FilePath& programFolder, const FilePath& dataFolder);

} // namespace Velmora::Settings
