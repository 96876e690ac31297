// The settings of folders, files and logging. Their defaults are built by setDefaultSettings
// (runtime/SettingsLoader.cpp): the paths from the folders the root object gives, the rest in the
// order that start-up relies on.

#include "platform/Settings.h"

#include "platform/SettingsTable.h"

namespace Velmora {

// The numbers and flags are set by constant initialisation, before any constructor runs, so a
// static object in another source file that reads one early finds 0 or false, not garbage.
int32_t DEBUG_LEVEL = 0;
int32_t SCREEN_DEBUG_LEVEL = 0;
FilePath STARTUP_TIME_FILENAME;
int32_t LOGS_TIMEOUT_DAYS = 0;
bool DELETE_LOG_FILES = false;
// The two byte limits are the settings here whose rows below carry a compiled default: 33554432 is
// 32 * 1024 * 1024 and 268435456 is eight times that.
uint64_t LOG_FILE_MAX_BYTES = 0;
uint64_t LOGS_MAX_TOTAL_BYTES = 0;
FilePath ROOT_DIR;
FilePath BIN_DIR;
FilePath DATA_ROOT_DIR;
FilePath MY_FILES_DIR;
FilePath OTHER_PEOPLES_FILES_DIR;
FilePath QUARANTINE_DIR;
FilePath DECOMP_CACHE;
FilePath TEMP_DIR;
FilePath LOGS_DIR;
FilePath SSL_CERT_PEM_FILE;
FilePath USER_FILEPATH;
FilePath DATA_FILEPATH;
FilePath FIRST_RUN_FLAG_FILE;
FilePath CLEANSHUTDOWN_FLAG_FILE;
FilePath CHECK_RUN_LAST_TIME;
FilePath LOG_FILE;

namespace Settings::detail {

// A new setting needs its definition above, its extern line in the header and a row here; without
// the row findKey returns null for its name.
const std::vector<Key>& folderKeys() {
    // The rows hold addresses, not values, so building the list early is harmless.
    // LOGS_TIMEOUT_DAYS is 32 bits wide under the Signed rule, which keeps the low 32 bits: the
    // text 4294967297 would store 1.
    static const std::vector<Key> keys = {
        SETTING_KEY_NO_DEFAULT(CInt, DEBUG_LEVEL),
        SETTING_KEY_NO_DEFAULT(CInt, SCREEN_DEBUG_LEVEL),
        SETTING_KEY_NO_DEFAULT(Path, STARTUP_TIME_FILENAME),
        SETTING_KEY_NO_DEFAULT(Signed, LOGS_TIMEOUT_DAYS),
        SETTING_KEY_NO_DEFAULT(Bool, DELETE_LOG_FILES),
        SETTING_KEY(Unsigned, LOG_FILE_MAX_BYTES, 33554432),
        SETTING_KEY(Unsigned, LOGS_MAX_TOTAL_BYTES, 268435456),
        SETTING_KEY_NO_DEFAULT(Path, ROOT_DIR),
        SETTING_KEY_NO_DEFAULT(Path, BIN_DIR),
        SETTING_KEY_NO_DEFAULT(Path, DATA_ROOT_DIR),
        SETTING_KEY_NO_DEFAULT(Path, MY_FILES_DIR),
        SETTING_KEY_NO_DEFAULT(Path, OTHER_PEOPLES_FILES_DIR),
        SETTING_KEY_NO_DEFAULT(Path, QUARANTINE_DIR),
        SETTING_KEY_NO_DEFAULT(Path, DECOMP_CACHE),
        SETTING_KEY_NO_DEFAULT(Path, TEMP_DIR),
        SETTING_KEY_NO_DEFAULT(Path, LOGS_DIR),
        SETTING_KEY_NO_DEFAULT(Path, SSL_CERT_PEM_FILE),
        SETTING_KEY_NO_DEFAULT(Path, USER_FILEPATH),
        SETTING_KEY_NO_DEFAULT(Path, DATA_FILEPATH),
        SETTING_KEY_NO_DEFAULT(Path, FIRST_RUN_FLAG_FILE),
        SETTING_KEY_NO_DEFAULT(Path, CLEANSHUTDOWN_FLAG_FILE),
        SETTING_KEY_NO_DEFAULT(Path, CHECK_RUN_LAST_TIME),
        SETTING_KEY_NO_DEFAULT(Path, LOG_FILE),
    };
    return keys;
}

} // namespace Settings::detail
} // namespace Velmora
