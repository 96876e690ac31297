#pragma once
// Process-wide settings. Each is a variable named exactly as the constants.xml key that sets it.
// Before the defaults are built every number is 0, every flag false and every text or path empty;
// the root object then writes the compiled defaults (Settings::setDefaultSettings) and applies the
// program folder's and the data folder's constants.xml over them (runtime/ConstantsFile.cpp). The
// values are written only during start-up, before the core's threads run, and read without a lock
// afterwards.
//
// This header declares every setting. The keys, their conversion rules and compiled defaults are in
// the area files beside it (Settings*.cpp) and reach constants.xml through platform/SettingsTable.h.
//
// Units are those the names carry: _MS milliseconds, _SEC seconds, _DAYS days, _MB megabytes,
// _KBYTES_SEC kilobytes per second. Rates named _KBPS are kilobits per second: N of them allow
// N * 1000 / 8 bytes per second, and 0 means no limit.

#include "platform/FilePath.h"

#include <cstdint>
#include <string>

namespace Velmora {

// --- Folders, files and logging -------------------------------------------------------------

extern int32_t DEBUG_LEVEL;            // highest level written to the log file
extern int32_t SCREEN_DEBUG_LEVEL;     // highest level written to the console stream
extern FilePath STARTUP_TIME_FILENAME; // the UTC time the defaults were built, as a file-name part
extern int32_t LOGS_TIMEOUT_DAYS;      // log files older than this are removed by the clean-logs work
extern bool DELETE_LOG_FILES;          // whether the clean-logs work runs
// Once the open log file has passed LOG_FILE_MAX_BYTES the run goes on in a new log file (0: never),
// and the log files beyond LOGS_MAX_TOTAL_BYTES in all, oldest first, are removed (0: no bound).
extern uint64_t LOG_FILE_MAX_BYTES;
extern uint64_t LOGS_MAX_TOTAL_BYTES;

// Given by the root object before the defaults are built.
extern FilePath ROOT_DIR;      // the data folder
extern FilePath BIN_DIR;       // the program folder
extern FilePath DATA_ROOT_DIR; // the folder of the backup files; ROOT_DIR unless the user moved them

// Derived from the folders above when the defaults are built (the data-folder layout).
extern FilePath MY_FILES_DIR;
extern FilePath OTHER_PEOPLES_FILES_DIR;
extern FilePath QUARANTINE_DIR;
extern FilePath DECOMP_CACHE;
extern FilePath TEMP_DIR;
extern FilePath LOGS_DIR;
extern FilePath SSL_CERT_PEM_FILE; // certificate authorities for TLS, in the program folder
extern FilePath USER_FILEPATH;
extern FilePath DATA_FILEPATH;
extern FilePath FIRST_RUN_FLAG_FILE;
extern FilePath CLEANSHUTDOWN_FLAG_FILE;
extern FilePath CHECK_RUN_LAST_TIME;
extern FilePath LOG_FILE; // this run's log file

// --- Central server and push check ----------------------------------------------------------

extern std::string SUPERNODE_ADDRESS; // host of the central server's web service (deployment value)
extern std::string SUPERNODE_PUSH_ADDRESS;
extern int32_t SUPERNODE_TIMEOUT;       // seconds
extern std::string CHAT_SERVER_ADDRESS; // host of the chat service (deployment value)
// The desktop program's names and addresses (deployment values): the public name of the web
// service shown in messages, the information and support e-mail addresses, the https URL crash
// reports are posted to (empty: none is sent) and the web site the help links open.
extern std::string WEB_SITE_NAME;
extern std::string INFO_EMAIL_ADDRESS;
extern std::string SUPPORT_EMAIL_ADDRESS;
extern std::string BUG_REPORT_URL;
extern std::string HELP_WEB_SITE;
extern int32_t RDHP_SUPERNODE_REG_PORT;
extern int32_t SUPERNODE_TCP_TEST_PORT;
extern int64_t RDHP_REGISTRATION_BACKOFF_MS;
extern int64_t SUPERNODE_LOGIN_TIMEOUT_MS;
extern uint64_t SUPERNODE_LOGIN_FAILURE_TIMEOUT_MS;
extern int32_t SUPERNODE_PUSH_PAUSE_MS;
extern int32_t SUPERNODE_PUSH_PAUSE_ERROR_MS;
extern bool USE_HTTP_PUSH_CHECK;
extern uint64_t HTTP_TOKEN_STALE_TIME_CLIENT_MS;
extern bool STARTUP_HANDSHAKE_SUPERNODE;
extern bool STARTUP_RDHP_ADDRESS_REG;
extern bool STARTUP_SEND_REC_MAIL;
extern bool STARTUP_CHECK_CONNECTIVITY;

// --- Ports, connections and the buddy protocol ----------------------------------------------

extern int32_t TCP_DEFAULT_SERVER_PORT;
extern int32_t RDHP_DEFAULT_SERVER_PORT;
extern int32_t RDHP_DEFAULT_CLIENT_PORT;
extern int64_t TCP_RECV_TIMEOUT;
// The receive wait of a raced connection's handshake, the longest wait of a connect race, and how
// long a relayed connection may stay silent in both directions.
extern int64_t TCP_SHORT_RECV_TIMEOUT_MS;
extern int64_t TCP_RACE_TIMEOUT_MS;
extern int64_t PROXY_RELAY_IDLE_TIMEOUT_MS;
extern int32_t MAX_INCOMING_CONNECTION_THREADS;
extern int32_t MAX_INCOMING_CONNECTION_THREADS_PER_BUDDY;
extern int64_t HANDSHAKE_TIMEOUT_MS;
extern int32_t MAX_HANDSHAKING_CONNECTIONS;
extern int32_t MAX_HANDSHAKING_CONNECTIONS_PER_ADDRESS;
extern int32_t SIGNATURE_CHALLENGE_STRING_LENGTH;
extern bool ENCRYPT_PEER_TO_PEER;
extern bool USE_IS_BUDDY_ONLINE_FEATURE;
extern bool DISABLE_TCP_LOCAL_CONNECTIONS;
extern bool DISABLE_TCP_PUBLIC_CONNECTIONS;
extern bool DISABLE_TCP_CON_REV_CONNECTIONS;
extern bool DISABLE_RDHP_CONNECTIONS;
extern bool DISABLE_PROXY_CONNECTIONS;
extern int32_t REV_CON_POOL_MAX;
extern int32_t REV_CON_POOLED_REMOVAL_TIME_MS;
extern int32_t PROXY_POOLED_REMOVAL_TIME_MS;
extern int32_t PROXY_HOST_SLOTS;
extern bool ACCEPT_ALL_INCOMING_PERMISSIONS;
extern int64_t UPNP_REGISTRATION_TIMEOUT_MS;

// --- RDHP (hole punching over ENet) ---------------------------------------------------------

extern int32_t RDHP_BUFFER_SIZE;
extern int32_t RDHP_MAX_CONNECTIONS;
extern int32_t RDHP_MAX_CONNECTIONS_PER_ADDRESS;
extern int32_t RDHP_CONNECTIONS_KEPT_FOR_BUDDIES;
extern int32_t RDHP_INCOMING_BANDWIDTH; // 0: no limit
extern int32_t RDHP_OUTGOING_BANDWIDTH; // 0: no limit
extern int32_t RDHP_HOST_SERVICE_DELAY; // ms
extern int32_t RDHP_CONNECT_TIMEOUT;
extern int32_t RDHP_SEND_TIMEOUT;
extern int32_t RDHP_RECV_TIMEOUT;
extern int32_t RDHP_DISCONNECT_TIMEOUT;
// Bytes a connection may leave unread before its peer is cut off.
extern int64_t RDHP_MAX_QUEUED_BYTES;
extern bool DEFAULT_AUTOGEN_RHDP_SERVER;

// --- Buddy pinging, buddy caches and per-send limits ----------------------------------------

extern uint64_t BUDDY_CACHE_REFRESH_TIMEOUT_MS;
extern uint64_t BUDDY_OFFLINE_CACHE_REFRESH_TIMEOUT_MS;
extern uint64_t BUDDY_OFFLINE_CACHE_REFRESH_RETRYLEN_MS;
extern int64_t BUDDY_ONLINE_PING_TIMEOUT_MS;
extern int64_t BUDDY_OFFLINE_PING_MAX_TIMEOUT_MS;
extern int32_t PING_INITIAL_OFFLINE_TIMEOUT_MS;
extern int32_t MAX_SEND_BUDDY_SIZE_BYTES;
extern int32_t MAX_SEND_BUDDY_CHUNK_COUNT;
extern int32_t MAX_SEND_BUDDY_SIZE_BYTES_LOCAL;
extern int32_t MAX_SEND_BUDDY_CHUNK_COUNT_LOCAL;

// --- Bandwidth and user activity ------------------------------------------------------------

extern int32_t MINIMUM_KBPS_LIMIT;
extern bool DONT_THROTTLE_LOCAL_CONNECTIONS;
extern int32_t DEFAULT_BW_UPLOAD_LIMIT_KBPS;
extern int32_t DEFAULT_BW_DOWNLOAD_LIMIT_KBPS;
extern int32_t DEFAULT_BW_PROXYCONNECT_LIMIT_KBPS;
extern int32_t DEFAULT_BW_PROXYCONNECT_MONTHLY_LIMIT_MB;
extern int32_t DEFAULT_BW_USER_ACTIVITY_TIMEOUT_SEC;
extern bool ENABLE_USER_ACTIVITY_REGISTRATION;

// --- Backup manager and threads -------------------------------------------------------------

extern int32_t BACKUPMANAGER_DISPATCH_PAUSE;    // ms
extern int64_t SERIALISE_TIMEOUT;               // ms
extern int64_t CHECK_ALL_LOCAL_BACKUPS_TIMEOUT; // ms
extern int32_t DELAY_DIR_SCAN_AT_STARTUP_MS;
extern int64_t CLEANUP_CHUNKS_TIMEOUT;  // ms
extern int64_t CLEANUP_HISTORY_TIMEOUT; // ms
extern int64_t REFRESH_DELETION_TIME_WORK_TIMEOUT_MS;
extern int64_t REFRESH_BACKUP_STATUS_CACHE_TIME_MS;
extern int64_t REFRESH_DATA_STORED_COUNTERS_MS;
extern int64_t GLOBAL_SPACE_ALLOWANCE_WARNING_BACKOFF_MS;
extern int64_t WEBSTORE_ALLOWANCE_WARNING_BACKOFF_MS;
extern int64_t NO_HD_SPACE_ALLOWANCE_WARNING_BACKOFF_MS;
// Backup work groups are named "BU_" + kind letter + "_" + a number from 1 up to the count of
// their kind: W (Internet buddies), L (local buddies), D (disks), A (any location).
extern bool MULTI_THREADED_BACKUPS;
extern int32_t MULTI_THREADED_BACKUPS_WAN_THREADS;
extern int32_t MULTI_THREADED_BACKUPS_LOCAL_THREADS;
extern int32_t MULTI_THREADED_BACKUPS_DISK_THREADS;
extern int32_t MULTI_THREADED_BACKUPS_ANY_THREADS;
extern int32_t THREAD_POOL_SIZE; // 0: no thread pool

// --- Snapshots and watched files ------------------------------------------------------------

extern int32_t START_NEW_RUN_MAX_VERSIONS;
extern float START_NEW_RUN_FILESIZE_RATIO;
extern int32_t SNAPSHOT_BACK_OFF_MS;
extern int32_t SNAPSHOT_ARCHIVE_WORKERS; // versions encoded at once; 0: one per core
extern uint64_t AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS;
extern uint64_t NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS;
extern bool BACKUP_SYSTEM_FILES;
extern bool BACKUP_LINKS;
extern int32_t LARGE_FILE_BACKOFF_RATE_KBYTES_SEC;
extern uint64_t LARGE_FILE_MAX_BACK_OFF_SEC;
extern int32_t LARGE_FILE_BACKOFF_MIN_SIZE_MB;
extern int32_t WATCH_FAIL_RETRY_MS;

// --- Defaults of a new user record ----------------------------------------------------------

extern int64_t DEFAULT_ARCHIVE_SIZE;
extern int32_t DEFAULT_AUTO_DELETE_HISTORY_DAYS;
extern int32_t DEFAULT_IDEAL_BACKUP_SCORE;
extern int32_t DEFAULT_MINIMUM_BACKUP_SCORE;
extern int32_t WARN_OF_LARGE_FILE_ADDED_SIZE_MB_DEFAULT;

// --- Version archive, caches and locations --------------------------------------------------

extern int32_t DONT_CHOOSE_BUDDY_PERIOD_SEC;
extern bool RECOVER_FILES_RESET_MTIME;
extern int32_t DECOMPRESSION_CACHE_SIZE_MB;
extern int32_t DECOMPRESSION_CACHE_MAX_COUNT;
extern int32_t DECOMPRESSION_CACHE_PRUNE_TIME_DAYS;
extern int32_t AUTODELETE_BUDDY_CACHE_SIZE_MB;
extern int32_t AUTODELETE_BUDDY_CACHE_MAXCOUNT;
extern uint64_t AUTODELETE_BUDDY_CACHE_PRUNETIMEOUT_MS;
extern int32_t LOCATIONS_BACKUP_CACHE_SIZE;
extern int32_t LOCATIONS_BACKUP_CACHE_SIZE_FULL_SYNC;
extern uint64_t LOCATIONS_FULL_SYNC_BACKUP_CACHE_BACKOFF_MS;

// --- Local database and file writes ---------------------------------------------------------

extern int32_t DB_DEFAULT_CACHE_SIZE; // pages
extern int32_t DB_LARGE_CACHE_SIZE;   // pages
// The two SQLite modes as text. Only the values SQLite defines for them may reach the database
// (synchronous: OFF, NORMAL, FULL; temporary store: DEFAULT, FILE, MEMORY; or 0, 1, 2).
extern std::string DB_SYNCHRONOUS;
extern std::string DB_TEMP_STORE;
extern bool DB_SHARED_CACHE_MODE;
extern bool DB_ANALYZE_STARTUP;
extern bool ALLOW_HARD_FLUSHES;

// --- Cloud storage location -----------------------------------------------------------------
// Several keys are spelt NIRAVNIX or NIVRANIX; stored files rely on the spelling.

extern std::string NIRVANIX_APP_KEY; // deployment value, empty unless a constants.xml sets it
extern std::string NIRVANIX_APP_NAME;
extern std::string NIRVANIX_UPLOAD_URL;   // {0}: the upload node's host
extern std::string NIRVANIX_DOWNLOAD_URL; // {0}: the download node's host
extern int32_t NIRVANIX_METADATA_MAX_LEN;
extern bool NIRAVNIX_USE_SSL_FOR_LOGIN;
extern std::string NIRVANIX_SSL_LOGIN_ENDPOINT;
extern int32_t MAX_SEND_NIVRANIX_SIZE_BYTES;
extern int32_t MAX_SEND_NIVRANIX_CHUNK_COUNT;
extern int64_t NIRVANIX_ONLINE_PING_TIMEOUT_MS;
extern int64_t NIRVANIX_OFFLINE_MAX_PING_TIMEOUT_MS;
extern int64_t NIRVANIX_CACHE_REFRESH_TIMEOUT_MS;

} // namespace Velmora
