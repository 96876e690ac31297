#pragma once
// The scoped owner of a C file used where the program reads or patches a file with the C library
// directly. Closing flushes it to the disk first when asked to and ALLOW_HARD_FLUSHES allows it.

#include <cstdio>

namespace Velmora {

class ScopedFile {
public:
    ScopedFile(FILE* file, bool hardFlush) : file(file), hardFlush(hardFlush) {}
    ~ScopedFile() { close(); }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

    FILE* get() const { return file; }
    void close();

private:
    FILE* file;
    bool hardFlush;
};

} // namespace Velmora
