/* The file-manager extension: each item's backup state as an emblem, and the back-up, remove,
 * roll-back and start commands in the item and background menus. All it learns and does goes
 * through the program's local socket; the file manager never waits on it for an emblem. */
#define _GNU_SOURCE
#include "corvane_shell_client.h"

#include <dlfcn.h>
#include <errno.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <nautilus-extension.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifndef CORVANE_SHELL_TYPE_NAME
#define CORVANE_SHELL_TYPE_NAME "CorvaneNautilusExtension"
#endif

#define EXPORT __attribute__((visibility("default")))

extern char** environ;

/* ---- module state ---- */

static GType extension_type;
static CorvaneShellClient* client;
static GMainContext* main_context;

/* One worker asks the program, so that the file manager's main thread never waits on a status. */
typedef enum { JOB_STATUS, JOB_COMMAND } JobKind;

typedef struct {
    NautilusInfoProvider* provider;
    NautilusFileInfo* file;
    GClosure* update_complete;
    char* path;
    atomic_bool cancelled;
    int status;
} StatusOperation;

typedef struct {
    JobKind kind;
    StatusOperation* operation;
    CorvaneShellRequest code;
    char** paths;
} Job;

static pthread_t worker;
static bool worker_started;
static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_ready = PTHREAD_COND_INITIALIZER;
static GQueue queue = G_QUEUE_INIT;
static bool stopping;

/* Main thread only: the items given an answer so far (by URI), for "refresh everything", and the
 * change-notice connection. */
static GHashTable* seen;
static int events_fd = -1;
static guint events_watch;
static CorvaneShellEventParser* events_parser;
static bool events_was_connected;
static atomic_bool events_wanted;
/* While the program is away, how often the extension looks whether it serves again, so that the
 * emblems come back without the user doing anything. */
#define RECONNECT_INTERVAL_MS 2000
static guint reconnect_timer;

static void operation_free(StatusOperation* operation) {
    g_object_unref(operation->provider);
    g_object_unref(operation->file);
    g_closure_unref(operation->update_complete);
    g_free(operation->path);
    g_free(operation);
}

static void job_free(Job* job) {
    if (job->operation)
        operation_free(job->operation);
    g_strfreev(job->paths);
    g_free(job);
}

static void enqueue(Job* job) {
    pthread_mutex_lock(&queue_lock);
    g_queue_push_tail(&queue, job);
    pthread_cond_signal(&queue_ready);
    pthread_mutex_unlock(&queue_lock);
}

static void attach_idle(GSourceFunc function, gpointer data) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, function, data, NULL);
    g_source_attach(source, main_context);
    g_source_unref(source);
}

/* ---- emblems ---- */

static const char* emblem_for(int status) {
    switch (status) {
    case CORVANE_SHELL_STATUS_FULL:
        return "corvane-full";
    case CORVANE_SHELL_STATUS_MINIMAL:
        return "corvane-minimal";
    case CORVANE_SHELL_STATUS_NOT:
        return "corvane-not";
    default:
        return NULL;
    }
}

static gboolean complete_status(gpointer data) {
    StatusOperation* operation = data;
    if (!atomic_load(&operation->cancelled)) {
        const char* emblem = emblem_for(operation->status);
        if (emblem)
            nautilus_file_info_add_emblem(operation->file, emblem);
        nautilus_info_provider_update_complete_invoke(operation->update_complete, operation->provider,
                                                      (NautilusOperationHandle*)operation,
                                                      NAUTILUS_OPERATION_COMPLETE);
    }
    operation_free(operation);
    return G_SOURCE_REMOVE;
}

static void* work(void* unused) {
    (void)unused;
    for (;;) {
        pthread_mutex_lock(&queue_lock);
        while (!stopping && g_queue_is_empty(&queue))
            pthread_cond_wait(&queue_ready, &queue_lock);
        if (stopping) {
            pthread_mutex_unlock(&queue_lock);
            return NULL;
        }
        Job* job = g_queue_pop_head(&queue);
        pthread_mutex_unlock(&queue_lock);

        if (job->kind == JOB_STATUS) {
            StatusOperation* operation = job->operation;
            job->operation = NULL;
            if (!atomic_load(&operation->cancelled))
                operation->status = corvane_shell_client_path_status(client, operation->path);
            /* The emblem and the completion belong to the main thread; a cancelled operation is
             * freed there too, so that a handle never dangles while the file manager holds it. */
            attach_idle(complete_status, operation);
        } else {
            corvane_shell_client_send_paths(client, job->code, (const char* const*)job->paths,
                                            g_strv_length(job->paths));
        }
        job_free(job);
    }
}

static NautilusOperationResult update_file_info(NautilusInfoProvider* provider, NautilusFileInfo* file,
                                                GClosure* update_complete, NautilusOperationHandle** handle) {
    GFile* location = nautilus_file_info_get_location(file);
    char* path = location ? g_file_get_path(location) : NULL;
    if (location)
        g_object_unref(location);
    if (!path)
        return NAUTILUS_OPERATION_COMPLETE;
    char* uri = nautilus_file_info_get_uri(file);
    if (uri)
        g_hash_table_add(seen, uri);

    StatusOperation* operation = g_new0(StatusOperation, 1);
    operation->provider = g_object_ref(provider);
    operation->file = g_object_ref(file);
    operation->update_complete = g_closure_ref(update_complete);
    operation->path = path;
    atomic_init(&operation->cancelled, false);
    Job* job = g_new0(Job, 1);
    job->kind = JOB_STATUS;
    job->operation = operation;
    *handle = (NautilusOperationHandle*)operation;
    enqueue(job);
    return NAUTILUS_OPERATION_IN_PROGRESS;
}

static void cancel_update(NautilusInfoProvider* provider, NautilusOperationHandle* handle) {
    (void)provider;
    atomic_store(&((StatusOperation*)handle)->cancelled, true);
}

/* ---- change notices ---- */

static void invalidate_uri(const char* uri) {
    NautilusFileInfo* file = nautilus_file_info_lookup_for_uri(uri);
    if (file) {
        nautilus_file_info_invalidate_extension_info(file);
        g_object_unref(file);
    }
}

static void invalidate_all(void) {
    /* Invalidation may come back into update_file_info, which adds to the set. */
    GList* uris = g_hash_table_get_keys(seen);
    GList* copies = NULL;
    for (GList* entry = uris; entry; entry = entry->next)
        copies = g_list_prepend(copies, g_strdup(entry->data));
    g_list_free(uris);
    for (GList* entry = copies; entry; entry = entry->next)
        invalidate_uri(entry->data);
    g_list_free_full(copies, g_free);
}

static void notice(const char* path, void* context) {
    (void)context;
    if (!path[0]) {
        invalidate_all();
        return;
    }
    GFile* location = g_file_new_for_path(path);
    NautilusFileInfo* file = nautilus_file_info_lookup(location);
    g_object_unref(location);
    if (file) {
        nautilus_file_info_invalidate_extension_info(file);
        g_object_unref(file);
    }
}

static void start_reconnecting(void);

static void events_close(void) {
    if (events_watch)
        g_source_remove(events_watch);
    events_watch = 0;
    if (events_fd >= 0)
        close(events_fd);
    events_fd = -1;
    corvane_shell_event_parser_free(events_parser);
    events_parser = NULL;
}

static gboolean events_readable(gint fd, GIOCondition condition, gpointer unused) {
    (void)condition;
    (void)unused;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            corvane_shell_event_parser_feed(events_parser, buffer, (size_t)got, notice, NULL);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return G_SOURCE_CONTINUE;
        /* The program went away: the emblems shown are no longer current, so every item is asked
         * again (and shows none while nothing answers), and the extension looks out for the
         * program's return. */
        events_watch = 0;
        events_close();
        invalidate_all();
        start_reconnecting();
        return G_SOURCE_REMOVE;
    }
}

/* Opens the change notices when the program serves them; true when they are open. */
static bool events_connect(void) {
    if (events_fd >= 0)
        return true;
    events_fd = corvane_shell_events_open(client);
    if (events_fd < 0)
        return false;
    events_parser = corvane_shell_event_parser_new();
    GSource* source = g_unix_fd_source_new(events_fd, G_IO_IN | G_IO_HUP | G_IO_ERR);
    g_source_set_callback(source, (GSourceFunc)(void (*)(void))events_readable, NULL, NULL);
    events_watch = g_source_attach(source, main_context);
    g_source_unref(source);
    /* Notices sent while no connection was open are lost: every answer given may be stale. */
    if (events_was_connected)
        invalidate_all();
    events_was_connected = true;
    return true;
}

static gboolean events_ensure(gpointer unused) {
    (void)unused;
    atomic_store(&events_wanted, false);
    events_connect();
    return G_SOURCE_REMOVE;
}

static gboolean reconnect_tick(gpointer unused) {
    (void)unused;
    if (events_fd < 0) {
        /* The notices' socket answers only while the program runs. The back-off ends first, so
         * that the requests of the items that a new connection refreshes connect at once instead
         * of after the back-off of the time the program was away. */
        corvane_shell_client_retry_now(client);
        if (!events_connect())
            return G_SOURCE_CONTINUE;
    }
    reconnect_timer = 0;
    return G_SOURCE_REMOVE;
}

static void start_reconnecting(void) {
    if (reconnect_timer)
        return;
    GSource* source = g_timeout_source_new(RECONNECT_INTERVAL_MS);
    g_source_set_callback(source, reconnect_tick, NULL, NULL);
    reconnect_timer = g_source_attach(source, main_context);
    g_source_unref(source);
}

static void client_connected(void* unused) {
    (void)unused;
    if (!atomic_exchange(&events_wanted, true))
        attach_idle(events_ensure, NULL);
}

/* ---- the start command ---- */

/* The installer records the folder of the program beside the extension it puts in place; the start
 * command runs the program of that folder, never one found on a search path or in the working
 * folder. */
#define RECORD_NAME "libcorvane-nautilus.conf"
#define RECORD_GROUP "Corvane"
#define RECORD_KEY "rootdir"
#define PROGRAM_NAME "corvane"

static void show_start_failure(const char* error) {
    char* text = g_strdup_printf("Couldn't start Corvane. Error: %s", error);
    GtkWidget* dialog = gtk_message_dialog_new(NULL, 0, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), NULL);
    gtk_window_present(GTK_WINDOW(dialog));
    g_free(text);
}

/* The record beside this module: the folder the file manager loaded it from. */
static char* record_path(void) {
    Dl_info self;
    if (dladdr((const void*)&show_start_failure, &self) == 0 || !self.dli_fname || self.dli_fname[0] != '/')
        return NULL;
    char* folder = g_path_get_dirname(self.dli_fname);
    char* record = g_build_filename(folder, RECORD_NAME, NULL);
    g_free(folder);
    return record;
}

/* The recorded program, or NULL with the reason in *error. */
static char* recorded_program(const char** error) {
    char* record = record_path();
    GKeyFile* settings = g_key_file_new();
    char* program = NULL;
    if (!record || !g_key_file_load_from_file(settings, record, G_KEY_FILE_NONE, NULL) ||
        !g_key_file_has_group(settings, RECORD_GROUP)) {
        *error = "Installation record not found";
    } else {
        char* folder = g_key_file_get_string(settings, RECORD_GROUP, RECORD_KEY, NULL);
        /* Only an absolute folder that leaves room for the program's name counts. */
        if (!folder || folder[0] != '/' || strlen(folder) + sizeof PROGRAM_NAME + 1 > PATH_MAX)
            *error = "Installation record value not found";
        else
            program = g_build_filename(folder, PROGRAM_NAME, NULL);
        g_free(folder);
    }
    g_key_file_free(settings);
    g_free(record);
    return program;
}

static void reap(GPid pid, gint status, gpointer unused) {
    (void)status;
    (void)unused;
    g_spawn_close_pid(pid);
}

static void start_program(void) {
    const char* reason = NULL;
    char* program = recorded_program(&reason);
    if (!program) {
        show_start_failure(reason);
        return;
    }
    /* The program gets a session of its own and none of the file manager's descriptors. */
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* arguments[] = {program, NULL};
    pid_t pid = 0;
    int error = posix_spawn(&pid, program, &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    g_free(program);
    if (error != 0) {
        char* text = g_strdup_printf("Couldn't run process - error code=%d", error);
        show_start_failure(text);
        g_free(text);
        return;
    }
    GSource* watch = g_child_watch_source_new(pid);
    g_source_set_callback(watch, (GSourceFunc)(void (*)(void))reap, NULL, NULL);
    g_source_attach(watch, main_context);
    g_source_unref(watch);
}

/* ---- menus ---- */

static void activate_command(NautilusMenuItem* item, gpointer data) {
    (void)item;
    Job* job = g_new0(Job, 1);
    job->kind = JOB_COMMAND;
    job->code = (CorvaneShellRequest)GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "corvane-code"));
    job->paths = g_strdupv(data);
    enqueue(job);
}

static void activate_start(NautilusMenuItem* item, gpointer data) {
    (void)item;
    (void)data;
    start_program();
}

/* The file manager keys the actions of both menus by the items' names: the background's items have
 * names of their own, or one menu's command would run with the other's paths. */
static char* item_name(const char* prefix, const char* command) {
    return g_strconcat(prefix, command, NULL);
}

static NautilusMenuItem* command_item(const char* prefix, const char* command, const char* label,
                                      const char* tip, CorvaneShellRequest code, char** paths) {
    char* name = item_name(prefix, command);
    NautilusMenuItem* item = nautilus_menu_item_new(name, label, tip, NULL);
    g_free(name);
    g_object_set_data(G_OBJECT(item), "corvane-code", GINT_TO_POINTER(code));
    g_signal_connect_data(item, "activate", G_CALLBACK(activate_command), g_strdupv(paths),
                          (GClosureNotify)(void (*)(void))g_strfreev, 0);
    return item;
}

static int compare_paths(gconstpointer a, gconstpointer b) {
    return strcmp(*(char* const*)a, *(char* const*)b);
}

/* The local paths of the items, sorted and without duplicates; NULL when none has one. */
static char** local_paths(GList* files) {
    GPtrArray* paths = g_ptr_array_new();
    for (GList* entry = files; entry; entry = entry->next) {
        GFile* location = nautilus_file_info_get_location(entry->data);
        char* path = location ? g_file_get_path(location) : NULL;
        if (location)
            g_object_unref(location);
        if (path)
            g_ptr_array_add(paths, path);
    }
    if (paths->len == 0) {
        g_ptr_array_free(paths, TRUE);
        return NULL;
    }
    g_ptr_array_sort(paths, compare_paths);
    guint kept = 0;
    for (guint i = 0; i < paths->len; ++i) {
        if (kept > 0 && strcmp(paths->pdata[kept - 1], paths->pdata[i]) == 0)
            g_free(paths->pdata[i]);
        else
            paths->pdata[kept++] = paths->pdata[i];
    }
    g_ptr_array_set_size(paths, kept);
    g_ptr_array_add(paths, NULL);
    return (char**)g_ptr_array_free(paths, FALSE);
}

static GList* menu_for(GList* files, const char* prefix) {
    if (!corvane_shell_client_context_menu_enabled(client))
        return NULL;
    char** paths = local_paths(files);
    if (!paths)
        return NULL;
    GList* items = NULL;
    /* The menu is what the program answered: a status request that failed means the program is
     * gone (it ended since the connection was made), which is the start command's case, not an
     * unmanaged item's. */
    bool reachable = corvane_shell_client_is_reachable(client);
    bool all_managed = true;
    if (reachable) {
        /* The first unmanaged item decides the menu; asking no further keeps a hung program to
         * one time-out on the file manager's main thread. */
        for (char** path = paths; *path && all_managed && reachable; ++path) {
            int status = corvane_shell_client_request_status(client, *path);
            reachable = status >= 0;
            all_managed = status != CORVANE_SHELL_STATUS_UNMANAGED;
        }
    }
    if (reachable) {
        if (all_managed) {
            items = g_list_append(items, command_item(prefix, "remove", "Remove from Corvane",
                                                      "Remove the selected backups from Corvane",
                                                      CORVANE_SHELL_REQUEST_REMOVE, paths));
            items = g_list_append(items,
                                  command_item(prefix, "rollback", "Roll-back using Corvane",
                                               "Roll-back the selected item(s) to an older backed up version",
                                               CORVANE_SHELL_REQUEST_ROLLBACK, paths));
        } else {
            items = g_list_append(items, command_item(prefix, "add", "Backup with Corvane",
                                                      "Backup the selected items using Corvane",
                                                      CORVANE_SHELL_REQUEST_ADD, paths));
        }
    } else {
        char* name = item_name(prefix, "start");
        NautilusMenuItem* start = nautilus_menu_item_new(
            name, "Corvane not running - start now", "Corvane isn't currently running; start it now", NULL);
        g_free(name);
        g_signal_connect(start, "activate", G_CALLBACK(activate_start), NULL);
        items = g_list_append(items, start);
    }
    g_strfreev(paths);
    return items;
}

static GList* get_file_items(NautilusMenuProvider* provider, GList* files) {
    (void)provider;
    return menu_for(files, "Corvane::");
}

static GList* get_background_items(NautilusMenuProvider* provider, NautilusFileInfo* current_folder) {
    (void)provider;
    GList one = {.data = current_folder, .next = NULL, .prev = NULL};
    return current_folder ? menu_for(&one, "Corvane::background-") : NULL;
}

/* ---- the type and the module's entry points ---- */

static void info_provider_init(gpointer interface, gpointer data) {
    (void)data;
    NautilusInfoProviderInterface* info = interface;
    info->update_file_info = update_file_info;
    info->cancel_update = cancel_update;
}

static void menu_provider_init(gpointer interface, gpointer data) {
    (void)data;
    NautilusMenuProviderInterface* menu = interface;
    menu->get_file_items = get_file_items;
    menu->get_background_items = get_background_items;
}

static void class_init(gpointer klass, gpointer data) {
    (void)klass;
    (void)data;
}

static void instance_init(GTypeInstance* instance, gpointer klass) {
    (void)instance;
    (void)klass;
}

EXPORT void nautilus_module_initialize(GTypeModule* module) {
    const GTypeInfo info = {
        .class_size = sizeof(GObjectClass),
        .class_init = class_init,
        .instance_size = sizeof(GObject),
        .instance_init = instance_init,
    };
    extension_type = g_type_module_register_type(module, G_TYPE_OBJECT, CORVANE_SHELL_TYPE_NAME, &info, 0);
    const GInterfaceInfo info_provider = {.interface_init = info_provider_init};
    const GInterfaceInfo menu_provider = {.interface_init = menu_provider_init};
    g_type_module_add_interface(module, extension_type, NAUTILUS_TYPE_INFO_PROVIDER, &info_provider);
    g_type_module_add_interface(module, extension_type, NAUTILUS_TYPE_MENU_PROVIDER, &menu_provider);

    if (client)
        return;
    main_context = g_main_context_ref(g_main_context_default());
    seen = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    CorvaneShellClientOptions options;
    memset(&options, 0, sizeof options);
    options.connected = client_connected;
    client = corvane_shell_client_new(&options);
    stopping = false;
    worker_started = pthread_create(&worker, NULL, work, NULL) == 0;
}

EXPORT void nautilus_module_shutdown(void) {
    if (!client)
        return;
    pthread_mutex_lock(&queue_lock);
    stopping = true;
    pthread_cond_broadcast(&queue_ready);
    pthread_mutex_unlock(&queue_lock);
    if (worker_started)
        pthread_join(worker, NULL);
    worker_started = false;
    Job* job;
    while ((job = g_queue_pop_head(&queue)))
        job_free(job);
    if (reconnect_timer)
        g_source_remove(reconnect_timer);
    reconnect_timer = 0;
    events_close();
    corvane_shell_client_free(client);
    client = NULL;
    g_hash_table_destroy(seen);
    seen = NULL;
    g_main_context_unref(main_context);
    main_context = NULL;
}

EXPORT void nautilus_module_list_types(const GType** types, int* num_types) {
    *types = &extension_type;
    *num_types = 1;
}
