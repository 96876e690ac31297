/* corvane-shell-install install|uninstall [--root DIR]
 *
 * The file manager loads extensions only from its own compiled-in folder, so registering the
 * extension means copying it there, with the three emblems into the hicolor theme, and recording
 * beside it the folder of the program its start command runs: the folder of this installer, where
 * the program is built or installed. For the user who runs it, it also puts the program into the
 * desktop's applications menu (a desktop entry in $XDG_DATA_HOME/applications, the icon in the
 * user's hicolor theme) and starts it hidden at log-in (an entry in $XDG_CONFIG_HOME/autostart),
 * both running that same program. Every file is written through a temporary file and a rename,
 * so a second install leaves one copy; a failed install takes back what it wrote, the folders it
 * made included. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CORVANE_NAUTILUS_EXTENSION_DIR
#error "CORVANE_NAUTILUS_EXTENSION_DIR is the file manager's extension folder"
#endif
#ifndef CORVANE_ICON_DIR
#error "CORVANE_ICON_DIR is the system icon folder"
#endif
#define MODULE_NAME "libcorvane-nautilus.so"
#define RECORD_NAME "libcorvane-nautilus.conf"
#define PROGRAM_NAME "corvane"
#define PROGRAM_ICON "corvane.png"
#define DESKTOP_ENTRY "corvane.desktop"
#define ICON_SIZE_FOLDER "icons/hicolor/64x64/apps"
#define ICON_CACHE_TOOL "/usr/bin/gtk-update-icon-cache"

extern char** environ;

static const int SIZES[] = {16, 24, 32, 48};
static const char* const EMBLEMS[] = {"full", "minimal", "not"};

typedef struct {
    GPtrArray* written; /* files put in place, to take back on failure */
    GPtrArray* created; /* folders made, in the order made */
} Undo;

static void fail(const char* format, const char* what, const char* why) {
    fprintf(stderr, "corvane-shell-install: ");
    fprintf(stderr, format, what, why);
    fputc('\n', stderr);
}

/* Makes every missing folder of path below root; a component that exists and is not a folder is
 * a failure. */
static gboolean make_folders(const char* root, const char* relative, Undo* undo) {
    char** parts = g_strsplit(relative, "/", -1);
    char* current = g_strdup(root);
    gboolean ok = TRUE;
    for (char** part = parts; *part && ok; ++part) {
        if (!**part)
            continue;
        char* next = g_build_filename(current, *part, NULL);
        g_free(current);
        current = next;
        struct stat info;
        /* A link to a folder is a folder: merged-/usr systems link some of these. */
        if (stat(current, &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                fail("%s is not a folder%s", current, "");
                ok = FALSE;
            }
        } else if (errno == ENOENT && g_mkdir(current, 0755) == 0) {
            g_ptr_array_add(undo->created, g_strdup(current));
        } else {
            fail("cannot make the folder %s: %s", current, g_strerror(errno));
            ok = FALSE;
        }
    }
    g_free(current);
    g_strfreev(parts);
    return ok;
}

/* The root itself, with its missing ancestors; an absolute root is made from "/", a relative one
 * from the working folder. */
static gboolean make_root(const char* root, Undo* undo) {
    if (g_file_test(root, G_FILE_TEST_IS_DIR))
        return TRUE;
    return make_folders(root[0] == '/' ? "/" : ".", root, undo);
}

static gboolean write_file(const char* root, const char* folder, const char* name, const char* bytes,
                           gsize length, Undo* undo) {
    if (!make_folders(root, folder, undo))
        return FALSE;
    char* directory = g_build_filename(root, folder, NULL);
    char* target = g_build_filename(directory, name, NULL);
    char* temporary = g_strdup_printf("%s/.%s.XXXXXX", directory, name);
    gboolean ok = FALSE;
    int fd = g_mkstemp_full(temporary, O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("cannot write in %s: %s", directory, g_strerror(errno));
    } else {
        gsize done = 0;
        while (done < length) {
            ssize_t put = write(fd, bytes + done, length - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                break;
            done += (gsize)put;
        }
        gboolean complete = done == length && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
        if (close(fd) != 0)
            complete = FALSE;
        if (!complete || rename(temporary, target) != 0) {
            fail("cannot write %s: %s", target, g_strerror(errno));
            g_unlink(temporary);
        } else {
            g_ptr_array_add(undo->written, g_strdup(target));
            ok = TRUE;
        }
    }
    g_free(temporary);
    g_free(target);
    g_free(directory);
    return ok;
}

/* A round badge: green for fully, amber half-filled for minimally, a red ring for not backed up. */
static const guchar WHITE[3] = {0xff, 0xff, 0xff};

static GBytes* draw_emblem(const char* kind, int size) {
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    int stride = gdk_pixbuf_get_rowstride(picture);
    guchar* pixels = gdk_pixbuf_get_pixels(picture);
    double centre = size / 2.0;
    double radius = size / 2.0 - 0.5;
    double ring = size / 8.0 < 1.5 ? 1.5 : size / 8.0;
    guchar fill[3], edge[3];
    if (strcmp(kind, "full") == 0) {
        memcpy(fill, (guchar[]){0x3a, 0xb5, 0x4a}, 3);
        memcpy(edge, (guchar[]){0x1e, 0x6b, 0x2a}, 3);
    } else if (strcmp(kind, "minimal") == 0) {
        memcpy(fill, (guchar[]){0xf5, 0xb0, 0x26}, 3);
        memcpy(edge, (guchar[]){0x9a, 0x64, 0x00}, 3);
    } else {
        memcpy(fill, (guchar[]){0xff, 0xff, 0xff}, 3);
        memcpy(edge, (guchar[]){0xc6, 0x28, 0x28}, 3);
    }
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            guchar* pixel = pixels + y * stride + x * 4;
            double distance = hypot(x + 0.5 - centre, y + 0.5 - centre);
            double coverage = radius + 0.5 - distance;
            coverage = coverage < 0 ? 0 : coverage > 1 ? 1 : coverage;
            const guchar* colour = distance > radius - ring ? edge : fill;
            if (strcmp(kind, "minimal") == 0 && distance <= radius - ring && y + 0.5 < centre)
                colour = WHITE;
            memcpy(pixel, colour, 3);
            pixel[3] = (guchar)(coverage * 255.0 + 0.5);
        }
    }
    gchar* buffer = NULL;
    gsize length = 0;
    GBytes* png = NULL;
    if (gdk_pixbuf_save_to_buffer(picture, &buffer, &length, "png", NULL, NULL))
        png = g_bytes_new_take(buffer, length);
    g_object_unref(picture);
    return png;
}

/* The folder of this installer, where the extension and the program were built or installed. */
static char* own_folder(void) {
    char* self = g_file_read_link("/proc/self/exe", NULL);
    if (!self)
        return NULL;
    char* folder = g_path_get_dirname(self);
    g_free(self);
    return folder;
}

/* The record the extension's start command reads: the program's folder, in key-file form. */
static gboolean write_record(const char* root, const char* folder, Undo* undo) {
    char* program = g_build_filename(folder, PROGRAM_NAME, NULL);
    gboolean ok = g_file_test(program, G_FILE_TEST_IS_REGULAR | G_FILE_TEST_IS_EXECUTABLE) &&
                  access(program, X_OK) == 0;
    if (!ok)
        fail("cannot find the program %s beside the installer%s", program, "");
    g_free(program);
    if (!ok)
        return FALSE;
    GKeyFile* record = g_key_file_new();
    g_key_file_set_string(record, "Corvane", "rootdir", folder);
    gsize length = 0;
    char* text = g_key_file_to_data(record, &length, NULL);
    ok = text && write_file(root, CORVANE_NAUTILUS_EXTENSION_DIR, RECORD_NAME, text, length, undo);
    g_free(text);
    g_key_file_free(record);
    return ok;
}

/* Rebuilds a hicolor cache when the theme has one: a stale cache hides new icons. */
static gboolean refresh_theme_cache(const char* theme) {
    char* cache = g_build_filename(theme, "icon-theme.cache", NULL);
    gboolean ok = TRUE;
    if (g_file_test(cache, G_FILE_TEST_EXISTS)) {
        char* arguments[] = {(char*)ICON_CACHE_TOOL, (char*)"-q", (char*)"-f", (char*)"-t",
                             (char*)theme,           NULL};
        pid_t pid;
        int status = 0;
        ok = posix_spawn(&pid, ICON_CACHE_TOOL, NULL, NULL, arguments, environ) == 0 &&
             waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok)
            fail("cannot refresh the icon cache %s%s", cache, "");
    }
    g_free(cache);
    return ok;
}

static gboolean refresh_icon_cache(const char* root) {
    char* theme = g_build_filename(root, CORVANE_ICON_DIR, "hicolor", NULL);
    gboolean ok = refresh_theme_cache(theme);
    g_free(theme);
    return ok;
}

static gboolean remove_file(const char* path) {
    if (g_unlink(path) == 0 || errno == ENOENT)
        return TRUE;
    fail("cannot remove %s: %s", path, g_strerror(errno));
    return FALSE;
}

/* The program as the first word of an Exec line: quoted, with the characters the desktop entry
 * format reserves inside quotes escaped, and then escaped again as a key-file string. A path with
 * a line break cannot be written. */
static char* exec_word(const char* path) {
    if (strpbrk(path, "\n\r")) {
        fail("the program's path %s has a line break%s", path, "");
        return NULL;
    }
    GString* word = g_string_new("\"");
    for (const char* c = path; *c; ++c) {
        if (*c == '"' || *c == '`' || *c == '$')
            g_string_append(word, "\\\\");
        else if (*c == '\\')
            g_string_append(word, "\\\\\\");
        else if (*c == '%')
            g_string_append_c(word, '%');
        g_string_append_c(word, *c);
    }
    g_string_append_c(word, '"');
    return g_string_free(word, FALSE);
}

/* A desktop entry that runs the program of folder with the given arguments. */
static char* desktop_entry(const char* folder, const char* arguments, gboolean autostart) {
    char* program = g_build_filename(folder, PROGRAM_NAME, NULL);
    char* exec = exec_word(program);
    g_free(program);
    if (!exec)
        return NULL;
    char* text = g_strdup_printf(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Corvane\n"
        "GenericName=Backup\n"
        "Comment=%s\n"
        "Exec=%s%s\n"
        "Icon=corvane\n"
        "Terminal=false\n"
        "%s",
        autostart ? "Starts Corvane hidden at log-in, so that your files are protected"
                  : "Back up your files to your buddies, disks and the cloud",
        exec, arguments,
        autostart ? "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n" : "Categories=Utility;Archiving;\n");
    g_free(exec);
    return text;
}

/* The user's own data and configuration folders; the root does not move them. */
static char* user_folder(gboolean config, const char* below) {
    return g_build_filename(config ? g_get_user_config_dir() : g_get_user_data_dir(), below, NULL);
}

static gboolean install_for_user(const char* folder, Undo* undo) {
    char* source = g_build_filename(folder, PROGRAM_ICON, NULL);
    gchar* icon = NULL;
    gsize length = 0;
    GError* error = NULL;
    gboolean ok = g_file_get_contents(source, &icon, &length, &error);
    if (!ok)
        fail("cannot read the program's icon %s: %s", source, error ? error->message : "");
    g_clear_error(&error);
    g_free(source);

    char* menu = desktop_entry(folder, "", FALSE);
    char* autostart = desktop_entry(folder, " -hide", TRUE);
    char* applications = user_folder(FALSE, "applications");
    char* icons = user_folder(FALSE, ICON_SIZE_FOLDER);
    char* login = user_folder(TRUE, "autostart");
    ok = ok && menu && autostart && write_file("/", applications, DESKTOP_ENTRY, menu, strlen(menu), undo) &&
         write_file("/", icons, PROGRAM_NAME ".png", icon, length, undo) &&
         write_file("/", login, DESKTOP_ENTRY, autostart, strlen(autostart), undo);
    g_free(login);
    g_free(icons);
    g_free(applications);
    g_free(autostart);
    g_free(menu);
    g_free(icon);
    char* theme = user_folder(FALSE, "icons/hicolor");
    ok = ok && refresh_theme_cache(theme);
    g_free(theme);
    return ok;
}

static gboolean uninstall_for_user(void) {
    gboolean ok = TRUE;
    char* paths[] = {user_folder(FALSE, "applications/" DESKTOP_ENTRY),
                     user_folder(FALSE, ICON_SIZE_FOLDER "/" PROGRAM_NAME ".png"),
                     user_folder(TRUE, "autostart/" DESKTOP_ENTRY)};
    for (size_t i = 0; i < G_N_ELEMENTS(paths); ++i) {
        ok = remove_file(paths[i]) && ok;
        g_free(paths[i]);
    }
    char* theme = user_folder(FALSE, "icons/hicolor");
    ok = refresh_theme_cache(theme) && ok;
    g_free(theme);
    return ok;
}

static void take_back(Undo* undo) {
    for (guint i = undo->written->len; i > 0; --i)
        g_unlink(undo->written->pdata[i - 1]);
    for (guint i = undo->created->len; i > 0; --i)
        g_rmdir(undo->created->pdata[i - 1]);
}

static char* emblem_folder(int size) {
    return g_strdup_printf("%s/hicolor/%dx%d/emblems", CORVANE_ICON_DIR, size, size);
}

static int install(const char* root) {
    Undo undo = {g_ptr_array_new_with_free_func(g_free), g_ptr_array_new_with_free_func(g_free)};
    /* A root that does not exist yet is made, like every folder below it. */
    gboolean ok = make_root(root, &undo);

    char* folder = own_folder();
    char* source = folder ? g_build_filename(folder, MODULE_NAME, NULL) : NULL;
    gchar* module = NULL;
    gsize length = 0;
    GError* error = NULL;
    if (!source || !g_file_get_contents(source, &module, &length, &error)) {
        fail("cannot read the extension %s: %s", source ? source : MODULE_NAME, error ? error->message : "");
        ok = FALSE;
    }
    g_clear_error(&error);
    if (ok)
        ok = write_file(root, CORVANE_NAUTILUS_EXTENSION_DIR, MODULE_NAME, module, length, &undo);
    if (ok)
        ok = write_record(root, folder, &undo);
    g_free(module);
    g_free(source);

    for (size_t s = 0; ok && s < G_N_ELEMENTS(SIZES); ++s) {
        char* emblems = emblem_folder(SIZES[s]);
        for (size_t e = 0; ok && e < G_N_ELEMENTS(EMBLEMS); ++e) {
            GBytes* png = draw_emblem(EMBLEMS[e], SIZES[s]);
            char* name = g_strdup_printf("emblem-corvane-%s.png", EMBLEMS[e]);
            gsize size = 0;
            const char* bytes = png ? g_bytes_get_data(png, &size) : NULL;
            ok = bytes && write_file(root, emblems, name, bytes, size, &undo);
            g_free(name);
            if (png)
                g_bytes_unref(png);
        }
        g_free(emblems);
    }
    if (ok)
        ok = install_for_user(folder, &undo);
    g_free(folder);
    if (ok)
        ok = refresh_icon_cache(root);
    if (!ok)
        take_back(&undo);
    g_ptr_array_free(undo.written, TRUE);
    g_ptr_array_free(undo.created, TRUE);
    return ok ? 0 : 1;
}

static int uninstall(const char* root) {
    gboolean ok = TRUE;
    for (const char* const* name = (const char* const[]){MODULE_NAME, RECORD_NAME, NULL}; *name; ++name) {
        char* file = g_build_filename(root, CORVANE_NAUTILUS_EXTENSION_DIR, *name, NULL);
        ok = remove_file(file) && ok;
        g_free(file);
    }
    for (size_t s = 0; s < G_N_ELEMENTS(SIZES); ++s) {
        char* folder = emblem_folder(SIZES[s]);
        for (size_t e = 0; e < G_N_ELEMENTS(EMBLEMS); ++e) {
            char* name = g_strdup_printf("emblem-corvane-%s.png", EMBLEMS[e]);
            char* path = g_build_filename(root, folder, name, NULL);
            ok = remove_file(path) && ok;
            g_free(path);
            g_free(name);
        }
        g_free(folder);
    }
    ok = refresh_icon_cache(root) && ok;
    ok = uninstall_for_user() && ok;
    return ok ? 0 : 1;
}

static int usage(void) {
    fprintf(stderr, "usage: corvane-shell-install install|uninstall [--root DIR]\n");
    return 2;
}

int main(int argc, char** argv) {
    const char* action = NULL;
    const char* root = "/";
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else if (strcmp(argv[i], "--user") == 0) {
            fprintf(stderr,
                    "corvane-shell-install: there is no per-user registration: the file manager loads "
                    "extensions only from its own folder\n");
            return 2;
        } else if (!action && (strcmp(argv[i], "install") == 0 || strcmp(argv[i], "uninstall") == 0)) {
            action = argv[i];
        } else {
            return usage();
        }
    }
    if (!action || !root[0])
        return usage();
    if (strcmp(action, "install") == 0)
        return install(root);
    /* Nothing was installed below a root that does not exist; the user's entries may still be. */
    if (!g_file_test(root, G_FILE_TEST_EXISTS))
        return uninstall_for_user() ? 0 : 1;
    if (!g_file_test(root, G_FILE_TEST_IS_DIR)) {
        fail("the root %s is not a folder%s", root, "");
        return 1;
    }
    return uninstall(root);
}
