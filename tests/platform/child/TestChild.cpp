// A child program for the process tests. Its first argument says what to do:
//   exit N            end with exit code N
//   signal N          end by signal N
//   args FILE A...    write the arguments after FILE to FILE, each followed by a NUL byte
//   wait PIDFILE      write the process id to PIDFILE, then wait until killed
//   state FILE        write "policy nice sigpipe-default fd fd ..." (the open descriptors) to FILE

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool writeFile(const char* path, const std::string& content) {
    FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && written;
}

std::string openDescriptors() {
    std::string list;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return "?";
    int own = dirfd(folder);
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        list += std::string(" ") + entry->d_name;
    }
    closedir(folder);
    return list;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 100;
    std::string command = argv[1];
    if (command == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (command == "signal" && argc == 3) {
        int number = std::atoi(argv[2]);
        signal(number, SIG_DFL);
        raise(number);
        return 101;
    }
    if (command == "args" && argc >= 3) {
        std::string content;
        for (int i = 3; i < argc; ++i) {
            content += argv[i];
            content += '\0';
        }
        return writeFile(argv[2], content) ? 0 : 102;
    }
    if (command == "wait" && argc == 3) {
        if (!writeFile(argv[2], std::to_string(getpid())))
            return 103;
        for (;;)
            pause();
    }
    if (command == "state" && argc == 3) {
        struct sigaction pipeAction {};
        sigaction(SIGPIPE, nullptr, &pipeAction);
        std::string content = std::to_string(sched_getscheduler(0)) + " " + std::to_string(getpriority(PRIO_PROCESS, 0)) +
                              " " + std::to_string(pipeAction.sa_handler == SIG_DFL) + openDescriptors();
        return writeFile(argv[2], content) ? 0 : 104;
    }
    return 100;
}
