/* The file-manager extension's client of the program's local socket: status and command requests,
 * the reconnect back-off, the two feature switches and the change-notice socket.
 *
 * Every failure stays inside: a status request that fails answers 0, a command that fails is
 * dropped, and the connection is closed so that the next request reconnects (after the back-off).
 * A client is safe to use from several threads; one request is one unit on the socket. */
#ifndef CORVANE_SHELL_CLIENT_H
#define CORVANE_SHELL_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The code byte of a request. */
typedef enum {
    CORVANE_SHELL_REQUEST_STATUS = 0,
    CORVANE_SHELL_REQUEST_ADD = 1,
    CORVANE_SHELL_REQUEST_REMOVE = 2,
    CORVANE_SHELL_REQUEST_ROLLBACK = 3
} CorvaneShellRequest;

/* The reply to a status request; also the value of every failure. */
enum {
    CORVANE_SHELL_STATUS_UNMANAGED = 0,
    CORVANE_SHELL_STATUS_FULL = 1,
    CORVANE_SHELL_STATUS_MINIMAL = 2,
    CORVANE_SHELL_STATUS_NOT = 3
};

#define CORVANE_SHELL_IO_TIMEOUT_MS 10000
#define CORVANE_SHELL_BACKOFF_MS 10000
#define CORVANE_SHELL_BUSY_WAIT_MS 1000
#define CORVANE_SHELL_SWITCH_CACHE_MS 2000
#define CORVANE_SHELL_MAX_PAYLOAD 16777216u

/* Milliseconds of a monotonic clock. */
typedef int64_t (*CorvaneShellClock)(void* context);

typedef struct {
    /* NULL: CLOCK_MONOTONIC. Back-off and switch cache read this clock. */
    CorvaneShellClock clock;
    void* clock_context;
    /* Time-out of each wait for the socket to take or give bytes; 0: CORVANE_SHELL_IO_TIMEOUT_MS. */
    int io_timeout_ms;
    /* How long a connect waits once for a program whose queue is full; 0: CORVANE_SHELL_BUSY_WAIT_MS. */
    int busy_wait_ms;
    /* The folder that holds the fallback socket folder when $XDG_RUNTIME_DIR is not a folder;
     * NULL: "/tmp". */
    const char* fallback_parent;
    /* The folder that holds "Corvane/shell.conf"; NULL: g_get_user_config_dir(). */
    const char* config_dir;
    /* Called with the client's lock held after every new connection to the program. */
    void (*connected)(void* context);
    void* connected_context;
    /* Called when a connect found the program's queue full, before the one wait. */
    void (*busy)(void* context);
    void* busy_context;
} CorvaneShellClientOptions;

typedef struct CorvaneShellClient CorvaneShellClient;

/* options may be NULL (all defaults). The client copies the strings. */
CorvaneShellClient* corvane_shell_client_new(const CorvaneShellClientOptions* options);
void corvane_shell_client_free(CorvaneShellClient* client);

/* The status of one path (UTF-8): 0 to 3; 0 when the overlays are off, the path is not valid
 * UTF-8, or anything fails. */
int corvane_shell_client_path_status(CorvaneShellClient* client, const char* path);
/* The same, but -1 when the request failed (the program did not answer), so that a caller can tell
 * an unmanaged item from a program that is gone. */
int corvane_shell_client_request_status(CorvaneShellClient* client, const char* path);

/* Hands the paths (UTF-8) to the program with the code ADD, REMOVE or ROLLBACK. Nothing is sent
 * when the context menu is off, a path is not valid UTF-8 or the list exceeds the payload limit.
 * True when the program replied. */
bool corvane_shell_client_send_paths(CorvaneShellClient* client, CorvaneShellRequest code,
                                     const char* const* paths, size_t count);

/* Connects when not connected (subject to the back-off); true when the connection is open. A
 * connection the program has left is closed first and replaced at once. */
bool corvane_shell_client_is_reachable(CorvaneShellClient* client);

/* Ends the back-off: the next request connects at once (the program was seen to serve again). */
void corvane_shell_client_retry_now(CorvaneShellClient* client);

/* The feature switches; true while the feature is on. */
bool corvane_shell_client_overlays_enabled(CorvaneShellClient* client);
bool corvane_shell_client_context_menu_enabled(CorvaneShellClient* client);

/* Payload bytes of a path list in UTF-16LE with a zero unit after each path; UINT64_MAX when a
 * path is not valid UTF-8. */
uint64_t corvane_shell_path_list_length(const char* const* paths, size_t count);

/* The folder of the program's sockets: $XDG_RUNTIME_DIR when it is a folder, else
 * <fallback_parent>/corvane-<uid> when that is a real folder of the user with mode 0700.
 * NULL when neither qualifies. Free with free(). */
char* corvane_shell_socket_folder(const char* fallback_parent);

/* The change-notice socket: connected, non-blocking, close-on-exec, its peer the user. -1 when
 * it is absent or refused. */
int corvane_shell_events_open(CorvaneShellClient* client);

/* Splits the change-notice stream into paths. Each complete NUL-ended path goes to the callback;
 * an empty one means "every item". A partial path waits for the rest. */
typedef struct CorvaneShellEventParser CorvaneShellEventParser;
CorvaneShellEventParser* corvane_shell_event_parser_new(void);
void corvane_shell_event_parser_free(CorvaneShellEventParser* parser);
void corvane_shell_event_parser_feed(CorvaneShellEventParser* parser, const char* bytes, size_t length,
                                     void (*path)(const char* utf8_path, void* context), void* context);

#ifdef __cplusplus
}
#endif

#endif
