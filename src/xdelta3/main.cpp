// The program folder's xdelta3: Corvane runs the delta tool through this wrapper, which drops
// Corvane's own option -cvnoflush (written data need not be flushed to the disk) and hands every
// other argument, in order, to the system's xdelta3. The wrapper becomes that program (exec), so
// its exit code and output are the tool's own.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#ifndef CORVANE_XDELTA3_PROGRAM
#define CORVANE_XDELTA3_PROGRAM "/usr/bin/xdelta3"
#endif

int main(int argc, char** argv) {
    static char programName[] = "xdelta3";
    std::vector<char*> arguments{programName};
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-cvnoflush") != 0)
            arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    execv(CORVANE_XDELTA3_PROGRAM, arguments.data());
    std::fprintf(stderr, "xdelta3: cannot run %s: %s\n", CORVANE_XDELTA3_PROGRAM, std::strerror(errno));
    return 127;
}
