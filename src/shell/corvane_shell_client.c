/* The client end of the program's local socket, inside the file manager's process. */
#define _GNU_SOURCE
#include "corvane_shell_client.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* A feature switch, read from the switch file at most every CORVANE_SHELL_SWITCH_CACHE_MS. Two
 * threads may refresh it at the same moment; each then reads the file once. */
typedef struct {
    const char* key;
    atomic_bool on;
    atomic_bool read_once;
    atomic_llong read_at;
} Switch;

struct CorvaneShellClient {
    CorvaneShellClock clock;
    void* clock_context;
    int io_timeout_ms;
    int busy_wait_ms;
    char* fallback_parent;
    char* config_dir;
    void (*connected)(void*);
    void* connected_context;
    void (*busy)(void*);
    void* busy_context;

    /* Serialises every use of the socket: one request's code, list and reply are one unit. */
    pthread_mutex_t lock;
    int fd;
    bool failed_once;
    int64_t failed_at;

    Switch overlays;
    Switch menu;
};

static int64_t monotonic_ms(void* context) {
    (void)context;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int64_t now_ms(const CorvaneShellClient* client) {
    return client->clock(client->clock_context);
}

CorvaneShellClient* corvane_shell_client_new(const CorvaneShellClientOptions* options) {
    CorvaneShellClientOptions defaults;
    memset(&defaults, 0, sizeof defaults);
    if (!options)
        options = &defaults;
    CorvaneShellClient* client = calloc(1, sizeof *client);
    if (!client)
        return NULL;
    client->clock = options->clock ? options->clock : monotonic_ms;
    client->clock_context = options->clock_context;
    client->io_timeout_ms = options->io_timeout_ms > 0 ? options->io_timeout_ms : CORVANE_SHELL_IO_TIMEOUT_MS;
    client->busy_wait_ms = options->busy_wait_ms > 0 ? options->busy_wait_ms : CORVANE_SHELL_BUSY_WAIT_MS;
    client->fallback_parent = strdup(options->fallback_parent ? options->fallback_parent : "/tmp");
    client->config_dir = options->config_dir ? strdup(options->config_dir) : NULL;
    client->connected = options->connected;
    client->connected_context = options->connected_context;
    client->busy = options->busy;
    client->busy_context = options->busy_context;

    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&client->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    client->fd = -1;

    client->overlays.key = "DisableIconOverlays";
    client->menu.key = "DisableContextMenu";
    atomic_init(&client->overlays.on, true);
    atomic_init(&client->menu.on, true);
    return client;
}

static void close_socket(CorvaneShellClient* client) {
    if (client->fd >= 0) {
        close(client->fd);
        client->fd = -1;
    }
}

void corvane_shell_client_free(CorvaneShellClient* client) {
    if (!client)
        return;
    close_socket(client);
    pthread_mutex_destroy(&client->lock);
    free(client->fallback_parent);
    free(client->config_dir);
    free(client);
}

/* ---- the socket's folder and name ---- */

static bool is_folder(const char* path) {
    struct stat info;
    return path && path[0] && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

char* corvane_shell_socket_folder(const char* fallback_parent) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (is_folder(runtime))
        return strdup(runtime);
    /* The fallback lies in a folder every user can write to: only a folder that is the user's
     * own, reachable by nobody else, can hold the program's socket. */
    char* folder = NULL;
    if (asprintf(&folder, "%s/corvane-%u", fallback_parent ? fallback_parent : "/tmp", (unsigned)geteuid()) <
        0)
        return NULL;
    struct stat info;
    if (lstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 07777) != 0700) {
        free(folder);
        return NULL;
    }
    return folder;
}

static char* user_name(void) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 1024)
        size = 16384;
    char* buffer = malloc((size_t)size);
    if (!buffer)
        return NULL;
    struct passwd entry;
    struct passwd* found = NULL;
    char* name = NULL;
    if (getpwuid_r(geteuid(), &entry, buffer, (size_t)size, &found) == 0 && found && found->pw_name)
        name = strdup(found->pw_name);
    free(buffer);
    return name;
}

/* <folder>/corvane_<user><suffix> in an AF_UNIX address; false when it does not fit. */
static bool socket_address(const CorvaneShellClient* client, const char* suffix,
                           struct sockaddr_un* address) {
    char* folder = corvane_shell_socket_folder(client->fallback_parent);
    char* name = user_name();
    bool ok = false;
    if (folder && name) {
        memset(address, 0, sizeof *address);
        address->sun_family = AF_UNIX;
        int written =
            snprintf(address->sun_path, sizeof address->sun_path, "%s/corvane_%s%s", folder, name, suffix);
        ok = written > 0 && (size_t)written < sizeof address->sun_path;
    }
    free(folder);
    free(name);
    return ok;
}

static bool peer_is_user(int fd) {
    struct ucred peer;
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
           peer.uid == geteuid();
}

static bool set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

/* Connects to the socket with the given suffix; busy_wait_ms > 0 allows one wait for a full
 * queue. The result is non-blocking with its peer checked, or -1. */
static int connect_socket(const CorvaneShellClient* client, const char* suffix, int busy_wait_ms) {
    struct sockaddr_un address;
    if (!socket_address(client, suffix, &address))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int rc = connect(fd, (const struct sockaddr*)&address, sizeof address);
    if (rc != 0 && errno == EAGAIN && busy_wait_ms > 0) {
        /* The program's queue of new connections is full: wait once, bounded, for room. A
         * blocking connect with a send time-out is that wait. */
        if (client->busy)
            client->busy(client->busy_context);
        struct timeval wait = {.tv_sec = busy_wait_ms / 1000, .tv_usec = (busy_wait_ms % 1000) * 1000};
        if (set_blocking(fd, true) && setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == 0)
            rc = connect(fd, (const struct sockaddr*)&address, sizeof address);
    }
    if (rc != 0 || !set_blocking(fd, false) || !peer_is_user(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

int corvane_shell_events_open(CorvaneShellClient* client) {
    return connect_socket(client, ".events", 0);
}

/* ---- connection and back-off ---- */

/* Between requests the program sends nothing: a connection with anything to read, a hang-up or an
 * error is one the program has left (it ended, or restarted). */
static bool connection_alive(int fd) {
    struct pollfd entry = {.fd = fd, .events = POLLIN | POLLRDHUP};
    int rc;
    do
        rc = poll(&entry, 1, 0);
    while (rc < 0 && errno == EINTR);
    return rc == 0;
}

static bool ensure_connected(CorvaneShellClient* client) {
    /* A connection the program has left is noticed before it is used, and a new one is tried at
     * once: the back-off is for connects that failed, not for a program that went away. */
    if (client->fd >= 0 && !connection_alive(client->fd))
        close_socket(client);
    if (client->fd >= 0)
        return true;
    int64_t now = now_ms(client);
    if (client->failed_once && now - client->failed_at < CORVANE_SHELL_BACKOFF_MS)
        return false;
    client->fd = connect_socket(client, "", client->busy_wait_ms);
    if (client->fd < 0) {
        client->failed_once = true;
        client->failed_at = now;
        return false;
    }
    if (client->connected)
        client->connected(client->connected_context);
    return true;
}

bool corvane_shell_client_is_reachable(CorvaneShellClient* client) {
    pthread_mutex_lock(&client->lock);
    bool open = ensure_connected(client);
    pthread_mutex_unlock(&client->lock);
    return open;
}

static bool wait_for(int fd, short events, int timeout_ms) {
    struct pollfd entry = {.fd = fd, .events = events};
    for (;;) {
        int rc = poll(&entry, 1, timeout_ms);
        if (rc > 0)
            return (entry.revents & events) != 0 || (entry.revents & (POLLHUP | POLLERR)) != 0;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

static bool write_all(const CorvaneShellClient* client, const void* bytes, size_t length) {
    const char* next = bytes;
    while (length > 0) {
        ssize_t sent = send(client->fd, next, length, MSG_NOSIGNAL);
        if (sent > 0) {
            next += sent;
            length -= (size_t)sent;
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(client->fd, POLLOUT, client->io_timeout_ms))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

static bool read_byte(const CorvaneShellClient* client, unsigned char* byte) {
    for (;;) {
        ssize_t got = recv(client->fd, byte, 1, 0);
        if (got == 1)
            return true;
        if (got == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        if (!wait_for(client->fd, POLLIN, client->io_timeout_ms))
            return false;
    }
}

/* ---- requests ---- */

/* One path as UTF-16LE bytes with its zero unit. */
typedef struct {
    unsigned char* bytes;
    size_t length;
} Encoded;

static bool encode(const char* path, Encoded* out) {
    if (!path || !g_utf8_validate(path, -1, NULL))
        return false;
    glong units = 0;
    gunichar2* wide = g_utf8_to_utf16(path, -1, NULL, &units, NULL);
    if (!wide)
        return false;
    out->length = ((size_t)units + 1) * 2;
    out->bytes = malloc(out->length);
    if (!out->bytes) {
        g_free(wide);
        return false;
    }
    for (glong i = 0; i <= units; ++i) {
        gunichar2 unit = i < units ? wide[i] : 0;
        out->bytes[2 * i] = (unsigned char)(unit & 0xff);
        out->bytes[2 * i + 1] = (unsigned char)(unit >> 8);
    }
    g_free(wide);
    return true;
}

uint64_t corvane_shell_path_list_length(const char* const* paths, size_t count) {
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!paths[i] || !g_utf8_validate(paths[i], -1, NULL))
            return UINT64_MAX;
        total += 2 * (uint64_t)g_utf8_strlen(paths[i], -1);
        /* Characters outside the basic plane take two units. */
        for (const char* p = paths[i]; *p; p = g_utf8_next_char(p))
            if (g_utf8_get_char(p) > 0xffff)
                total += 2;
        total += 2;
    }
    return total;
}

void corvane_shell_client_retry_now(CorvaneShellClient* client) {
    pthread_mutex_lock(&client->lock);
    client->failed_once = false;
    pthread_mutex_unlock(&client->lock);
}

/* Sends one request and reads its reply byte; -1 when nothing was sent or anything failed. */
static int exchange(CorvaneShellClient* client, CorvaneShellRequest code, const char* const* paths,
                    size_t count) {
    uint64_t total = corvane_shell_path_list_length(paths, count);
    if (total == UINT64_MAX || total > CORVANE_SHELL_MAX_PAYLOAD)
        return -1;
    Encoded* encoded = calloc(count ? count : 1, sizeof *encoded);
    if (!encoded)
        return -1;
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i)
        ok = encode(paths[i], &encoded[i]);

    int reply = -1;
    if (ok) {
        pthread_mutex_lock(&client->lock);
        if (ensure_connected(client)) {
            unsigned char head[5] = {
                (unsigned char)code, (unsigned char)(total & 0xff), (unsigned char)((total >> 8) & 0xff),
                (unsigned char)((total >> 16) & 0xff), (unsigned char)((total >> 24) & 0xff)};
            bool sent = write_all(client, head, 1) && write_all(client, head + 1, 4);
            for (size_t i = 0; i < count && sent; ++i)
                sent = write_all(client, encoded[i].bytes, encoded[i].length);
            unsigned char byte = 0;
            if (sent && read_byte(client, &byte))
                reply = byte;
            else
                close_socket(client);
        }
        pthread_mutex_unlock(&client->lock);
    }
    for (size_t i = 0; i < count; ++i)
        free(encoded[i].bytes);
    free(encoded);
    return reply;
}

int corvane_shell_client_request_status(CorvaneShellClient* client, const char* path) {
    if (!corvane_shell_client_overlays_enabled(client))
        return CORVANE_SHELL_STATUS_UNMANAGED;
    const char* one[1] = {path};
    return exchange(client, CORVANE_SHELL_REQUEST_STATUS, one, 1);
}

int corvane_shell_client_path_status(CorvaneShellClient* client, const char* path) {
    int reply = corvane_shell_client_request_status(client, path);
    return reply < 0 ? CORVANE_SHELL_STATUS_UNMANAGED : reply;
}

bool corvane_shell_client_send_paths(CorvaneShellClient* client, CorvaneShellRequest code,
                                     const char* const* paths, size_t count) {
    if (code == CORVANE_SHELL_REQUEST_STATUS || !corvane_shell_client_context_menu_enabled(client))
        return false;
    return exchange(client, code, paths, count) >= 0;
}

/* ---- switches ---- */

/* True while the key is absent; a missing or unreadable file, or a missing group, means on. */
static bool key_absent(const CorvaneShellClient* client, const char* key) {
    const char* base = client->config_dir ? client->config_dir : g_get_user_config_dir();
    char* file = g_build_filename(base, "Corvane", "shell.conf", NULL);
    GKeyFile* settings = g_key_file_new();
    bool absent = true;
    if (g_key_file_load_from_file(settings, file, G_KEY_FILE_NONE, NULL))
        absent = !g_key_file_has_key(settings, "Corvane", key, NULL);
    g_key_file_free(settings);
    g_free(file);
    return absent;
}

static bool switch_on(CorvaneShellClient* client, Switch* feature) {
    int64_t now = now_ms(client);
    if (atomic_load(&feature->read_once) &&
        now - atomic_load(&feature->read_at) < CORVANE_SHELL_SWITCH_CACHE_MS)
        return atomic_load(&feature->on);
    bool on = key_absent(client, feature->key);
    atomic_store(&feature->on, on);
    atomic_store(&feature->read_at, now);
    atomic_store(&feature->read_once, true);
    return on;
}

bool corvane_shell_client_overlays_enabled(CorvaneShellClient* client) {
    return switch_on(client, &client->overlays);
}

bool corvane_shell_client_context_menu_enabled(CorvaneShellClient* client) {
    return switch_on(client, &client->menu);
}

/* ---- change notices ---- */

struct CorvaneShellEventParser {
    GByteArray* pending;
};

CorvaneShellEventParser* corvane_shell_event_parser_new(void) {
    CorvaneShellEventParser* parser = calloc(1, sizeof *parser);
    if (parser)
        parser->pending = g_byte_array_new();
    return parser;
}

void corvane_shell_event_parser_free(CorvaneShellEventParser* parser) {
    if (!parser)
        return;
    g_byte_array_free(parser->pending, TRUE);
    free(parser);
}

void corvane_shell_event_parser_feed(CorvaneShellEventParser* parser, const char* bytes, size_t length,
                                     void (*path)(const char* utf8_path, void* context), void* context) {
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != '\0') {
            g_byte_array_append(parser->pending, (const guint8*)&bytes[i], 1);
            continue;
        }
        g_byte_array_append(parser->pending, (const guint8*)"", 1);
        const char* text = (const char*)parser->pending->data;
        /* A notice that is not UTF-8 names nothing the extension has shown. */
        if (g_utf8_validate(text, -1, NULL))
            path(text, context);
        g_byte_array_set_size(parser->pending, 0);
    }
}
