// The corvane program. Until the root object exists it offers only what is built so far.

#include <cstring>
#include <iostream>

#include "platform/Lifecycle.h"
#include "runtime/Constants.h"

namespace {

void printVersion() {
    std::cout << "Corvane " << Velmora::SOFTWARE_VERSION << " (protocol " << Velmora::PROTOCOL_VERSION << ")\n";
}

void printUsage() { std::cerr << "usage: corvane --version\n"; }

} // namespace

int main(int argc, char** argv) {
    // First of all: a write to a closed connection must fail, not end the process.
    Velmora::Platform::init();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            printVersion();
            return 0;
        }
        std::cerr << "corvane: unknown option " << argv[i] << "\n";
        printUsage();
        return 2;
    }
    printVersion();
    return 0;
}
