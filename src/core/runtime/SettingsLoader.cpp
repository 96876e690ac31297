#include "runtime/SettingsLoader.h"

#include "platform/Constants.h"
#include "platform/Settings.h"
#include "platform/SettingsTable.h"
#include "platform/TimeStamp.h"

namespace Velmora::Settings {

void setBackupFolderLayout(const FilePath& root) {
    MY_FILES_DIR = root / L"MyFiles";
    OTHER_PEOPLES_FILES_DIR = root / L"OtherPeoplesFiles";
    QUARANTINE_DIR = root / L"Quarantine";
    DECOMP_CACHE = root / L"DecompCache";
    TEMP_DIR = root / TEMP_FILE_DIR_PART;
}

void setDefaultSettings() {
    DEBUG_LEVEL = 4;
    SCREEN_DEBUG_LEVEL = 3;
    STARTUP_TIME_FILENAME = Platform::timeToFileNameString(Platform::getCurrentTime());
    LOGS_TIMEOUT_DAYS = 5;
    DELETE_LOG_FILES = true;

    // The layout is derived once, here: a constants file that later moves ROOT_DIR, BIN_DIR or
    // LOGS_DIR leaves these paths where they are unless it sets them too.
    setBackupFolderLayout(ROOT_DIR);
    LOGS_DIR = ROOT_DIR / L"Logs";
    SSL_CERT_PEM_FILE = BIN_DIR / L"cacerts.pem";
    USER_FILEPATH = ROOT_DIR / L"User.xml";
    DATA_FILEPATH = ROOT_DIR / L"Data.xml";
    FIRST_RUN_FLAG_FILE = ROOT_DIR / L"firstrun";
    CLEANSHUTDOWN_FLAG_FILE = ROOT_DIR / L"cleanshutdown";
    CHECK_RUN_LAST_TIME = ROOT_DIR / L"checkdoneonce";
    LOG_FILE = LOGS_DIR / (L"Log_" + STARTUP_TIME_FILENAME + L".txt");

    for (const Key& key : allKeys())
        applyCompiledDefault(key);
}

} // namespace Velmora::Settings
