#pragma once
// Constants shared by many parts of the core; defined once here. All are compile-time texts, so
// they exist before any code runs, static initialisers included.

namespace Velmora {

inline constexpr const char* SOFTWARE_VERSION = "2.0.0.2";
inline constexpr const char* PROTOCOL_VERSION = "1.9.3";

// An address string that stands for no address.
inline constexpr const char* DUMMY_ADDRESS = "0.0.0.0:0";

// The separator the root object joins paths with.
inline constexpr const wchar_t* PATHSEPS = L"/";
// The temporary folder under the data folder (TEMP_DIR).
inline constexpr const wchar_t* TEMP_FILE_DIR_PART = L"Temp";
// The settings file looked for in the program folder and then in the data folder.
inline constexpr const wchar_t* CONSTANTS_FILE = L"constants.xml";
// The name of the marker file in each of the program's own folders.
inline constexpr const wchar_t* OWN_FOLDER_MARKER = L".corvane-folder";

// The identifier that stands for the central server wherever a user identifier is expected.
inline constexpr const char* SUPERNODE_UNIQUE_ID = "supernode";

// The compiled default of NIRVANIX_APP_KEY. The cloud store's application key is a deployment
// value that arrives through constants.xml, so nothing is compiled in.
inline constexpr const char* NIRVANIX_DEFAULT_APP_ID = "";

// Fixed work groups: work of one group never overlaps.
inline constexpr const char* DOWNLOAD_WORK_GROUP = "DL";
inline constexpr const char* SYSTEM_WORK_GROUP = "SY";
inline constexpr const char* SUPERNODE_HANDSHAKE_WORK_GROUP = "HA";
inline constexpr const char* PUSHCHECK_WORK_GROUP = "PU";
inline constexpr const char* SNAPSHOTS_WORK_GROUP = "SN";
inline constexpr const char* RDHP_PACKET_REG_WORK_GROUP = "RD";

// The element under which the work manager saves itself.
inline constexpr const char* WORK_MANAGER_XML_NAME = "WorkManager";

// The watched-files table. Both column lists give the same indexes: 0 FILE, 1 TIME,
// 2 ENCRYPTEDPATH, 3 ROWID, 4 RECOVEREDSTATUS, 5 RECOVEREDTIME, 6 ORIGDELETETIME, 7 BACKUPSTATUS.
#define VELMORA_WF_SQL_COLUMNS                                                                               \
    "FILE, TIME, ENCRYPTEDPATH, ROWID, RECOVEREDSTATUS, RECOVEREDTIME, ORIGDELETETIME, BACKUPSTATUS"
inline constexpr const char* WF_SQL_COLUMNS = VELMORA_WF_SQL_COLUMNS;
// Ends with a space, so a condition ("WHERE ...") can follow directly.
inline constexpr const char* WF_SQL_SELECT = "SELECT " VELMORA_WF_SQL_COLUMNS " FROM WATCHEDFILES ";
#undef VELMORA_WF_SQL_COLUMNS
// The same columns qualified by the table, for queries that join it with others.
inline constexpr const char* WF_SQL_COLUMNS_FULL =
    "WATCHEDFILES.FILE AS FILE, WATCHEDFILES.TIME AS TIME, WATCHEDFILES.ENCRYPTEDPATH AS ENCRYPTEDPATH, "
    "WATCHEDFILES.ROWID AS ROWID, "
    "WATCHEDFILES.RECOVEREDSTATUS AS RECOVEREDSTATUS, WATCHEDFILES.RECOVEREDTIME AS RECOVEREDTIME, "
    "WATCHEDFILES.ORIGDELETETIME AS ORIGDELETETIME, "
    "WATCHEDFILES.BACKUPSTATUS AS BACKUPSTATUS";

// Tables of the version archive.
inline constexpr const char* RECEIVEDFILES_TABLE_NAME = "RECEIVEDFILES";
inline constexpr const char* QUARANTINE_TABLE_NAME = "QUARANTINE";

} // namespace Velmora
