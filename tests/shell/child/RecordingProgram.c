/* Stands in for the program that the extension's start command runs: records how it was started
 * (arguments, folder, session, open descriptors) into the file named by CORVANE_TEST_START_RECORD,
 * through a rename so that the test never reads half a record. */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* record = getenv("CORVANE_TEST_START_RECORD");
    if (!record)
        return 2;
    /* The descriptors first, before this program opens any of its own. */
    char open_fds[4096] = "";
    size_t used = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[16];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target) >= 0 && used < sizeof open_fds - 16)
            used += (size_t)snprintf(open_fds + used, sizeof open_fds - used, "%s%d", used ? "," : "", fd);
    }
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.part", record);
    FILE* out = fopen(temporary, "w");
    if (!out)
        return 3;
    fprintf(out, "argc=%d\n", argc);
    for (int i = 0; i < argc; ++i)
        fprintf(out, "argv%d=%s\n", i, argv[i]);
    char folder[4096];
    fprintf(out, "cwd=%s\n", getcwd(folder, sizeof folder) ? folder : "?");
    fprintf(out, "pid=%d\nsid=%d\n", (int)getpid(), (int)getsid(0));
    fprintf(out, "fds=%s\n", open_fds);
    fclose(out);
    return rename(temporary, record) == 0 ? 0 : 4;
}
