// The program folder's xdelta3: Corvane runs the delta tool through this wrapper, which drops
// Corvane's own option -cvnoflush (written data need not be flushed to the disk) and hands every
// other argument, in order, to the system's xdelta3. The wrapper becomes that program (exec), so
// its exit code and output are the tool's own.
//
// A decode (-d) also gets -D: without it the tool takes a source or input that begins like a
// gzip, bzip2, xz or compress stream for an externally compressed file and runs a decompressor on
// it, so a version of a user's .gz file could not be decoded (nor the next version encoded). The
// encodings carry -D already.
//
// A whole-file encoding is written by the wrapper itself: of data that does not compress, stored
// without compression (StoreOnly.h); of data that does, with the wrapper's own matcher and the
// tool's Huffman coder, in windows encoded on a few threads at once (CompressedWindows.h). The
// wrapper decodes such encodings itself the same way; another large whole-file encoding is decoded
// in pieces on a few tools at once (WindowPieces.h); everything else is the tool's with the
// options given. Every stored file stays one that plain `xdelta3 -d`
// decodes. Every tool it runs uses only as much
// memory for a small source as it needs, and huge pages where the kernel allows them
// (ToolMemory.h).
//
// The tool must not outlive Corvane: a restore cut short would have it write on beside the user's
// file. So the wrapper asks for SIGKILL when its parent goes, which lasts through the exec, and
// ends at once when its parent is already not the Corvane process that started it (named in
// CORVANE_PARENT_PID).

#include "CompressedWindows.h"
#include "StoreOnly.h"
#include "ToolMemory.h"
#include "WindowPieces.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef CORVANE_XDELTA3_PROGRAM
#define CORVANE_XDELTA3_PROGRAM "/usr/bin/xdelta3"
#endif

namespace {

// True when the input is a regular file that is small or whose sample does not compress.
bool shouldStoreOnly(const std::string& input) {
    const int descriptor = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false; // the tool reports the missing input in its own words
    struct stat info;
    const bool result = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) &&
                        CorvaneXdelta::shouldStoreOnly(descriptor, static_cast<uint64_t>(info.st_size));
    close(descriptor);
    return result;
}

bool isRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// False when the process is gone or has ended (a zombie waiting to be reaped).
bool isRunning(pid_t pid) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat)
        return false;
    char line[512];
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* end = read ? std::strrchr(line, ')') : nullptr;
    return end && end[1] == ' ' && end[2] != 'Z' && end[2] != 'X';
}

// Bound to the life of the program that started the wrapper, when Corvane did.
void dieWithParent() {
    const char* parent = std::getenv("CORVANE_PARENT_PID");
    if (!parent)
        return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Corvane may have gone before the request: the wrapper then has another parent. (So has a
    // wrapper run by a script that Corvane started, which goes on while Corvane runs.)
    const pid_t corvane = static_cast<pid_t>(std::strtol(parent, nullptr, 10));
    if (getppid() != corvane && !isRunning(corvane))
        raise(SIGKILL);
}

// The source buffer for the delta whose source follows -s: 0 when the caller chose one (-B), when
// there is no source, or when it is not a regular file or the tool's default suits it.
uint64_t sourceWindow(const std::vector<std::string>& given) {
    std::string source;
    for (size_t i = 0; i < given.size(); ++i) {
        if (given[i].rfind("-B", 0) == 0)
            return 0;
        if (given[i] == "-s" && i + 1 < given.size())
            source = given[i + 1];
    }
    struct stat info;
    if (source.empty() || stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0; // the tool reports a missing source in its own words
    return CorvaneXdelta::sourceWindowFor(static_cast<uint64_t>(info.st_size));
}

} // namespace

int main(int argc, char** argv) {
    dieWithParent();
    // Before any tool starts, the one this process becomes and the ones it starts for pieces.
    setenv(CorvaneXdelta::TUNABLES_VARIABLE,
           CorvaneXdelta::tunablesWithHugePages(std::getenv(CorvaneXdelta::TUNABLES_VARIABLE)).c_str(), 1);
    static char programName[] = "xdelta3";
    static char noExternalDecompression[] = "-D";
    std::vector<char*> arguments{programName};
    std::vector<std::string> given;
    bool decoding = false, hasNoExternalDecompression = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-cvnoflush") == 0)
            continue;
        decoding = decoding || std::strcmp(argv[i], "-d") == 0;
        hasNoExternalDecompression = hasNoExternalDecompression || std::strcmp(argv[i], "-D") == 0;
        arguments.push_back(argv[i]);
        given.emplace_back(argv[i]);
    }
    if (decoding && !hasNoExternalDecompression)
        arguments.insert(arguments.begin() + 1, noExternalDecompression);
    static char sourceWindowOption[] = "-B";
    static std::string sourceWindowSize;
    if (const uint64_t window = sourceWindow(given)) {
        sourceWindowSize = std::to_string(window);
        arguments.insert(arguments.begin() + 1, {sourceWindowOption, sourceWindowSize.data()});
    }

    std::string input, output;
    // The wrapper's own encodings are decoded here; a file that is not one, or does not decode,
    // goes to the tool (in pieces when it can be), which also reports what is wrong with it.
    if (decoding && CorvaneXdelta::isWholeFileDecoding(given, input, output) &&
        (CorvaneXdelta::decodeCompressed(input, output) == CorvaneXdelta::CompressedDecoding::DECODED ||
         CorvaneXdelta::decodeInPieces(CORVANE_XDELTA3_PROGRAM, input, output) == 0))
        return 0;
    // Anything but a regular file (a missing one too) is left to the tool, which reports it.
    if (!decoding && CorvaneXdelta::isWholeFileEncoding(given, input, output) && isRegularFile(input)) {
        if (shouldStoreOnly(input))
            return CorvaneXdelta::writeStoreOnly(input, output);
        return CorvaneXdelta::writeCompressed(input, output);
    }

    arguments.push_back(nullptr);
    execv(CORVANE_XDELTA3_PROGRAM, arguments.data());
    std::fprintf(stderr, "xdelta3: cannot run %s: %s\n", CORVANE_XDELTA3_PROGRAM, std::strerror(errno));
    return 127;
}
