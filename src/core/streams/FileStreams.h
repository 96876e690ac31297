#pragma once
// Streams over files. Input streams open with other writers denied and allow other readers;
// output streams deny everyone else (see platform/SharedOpen.h for what that means on Linux).
// A file stream is open from construction until close or destruction; close may be called more
// than once, and a constructor that fails leaves nothing open.
//
// Because programs outside Corvane ignore the advisory locks, the input streams also check, once
// they reach the end of what they deliver, that the file's state (platform/SharedOpen.h) is what
// it was at opening; a file changed while it was read fails with a FileException instead of
// passing a torn copy on. They never deliver more than the size the file had at opening.

#include "platform/FilePath.h"
#include "platform/SharedOpen.h"
#include "streams/Streams.h"

#include <cstdint>
#include <cstdio>
#include <memory>

namespace Velmora {

class FileInputStream : public InputStream {
public:
    explicit FileInputStream(const FilePath& path);
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    uint64_t getLength() const override { return size; }
    uint32_t read(char* buffer, uint32_t maximum) override;
    void close() override;

private:
    FilePath path;
    FILE* file = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
    Platform::FileState openedState;
};

// A window of a file: from offset for at most the requested length, never past the end of the
// file (an offset beyond the end gives an empty window).
class PartialFileInputStream : public InputStream {
public:
    PartialFileInputStream(const FilePath& path, uint64_t offset, uint64_t requestedLength);
    ~PartialFileInputStream() override;
    PartialFileInputStream(const PartialFileInputStream&) = delete;
    PartialFileInputStream& operator=(const PartialFileInputStream&) = delete;

    uint64_t getLength() const override { return length; }
    uint32_t read(char* buffer, uint32_t maximum) override;
    void close() override;

private:
    FilePath path;
    uint64_t length = 0;
    uint64_t position = 0;
    FILE* file = nullptr;
    Platform::FileState openedState;
};

class FileOutputStream : public OutputStream {
public:
    // append false: created or truncated; append true: opened or created, writing at its end.
    FileOutputStream(const FilePath& path, bool append, bool hardFlush);
    ~FileOutputStream() override;
    // A file that must not exist yet (FileException "Can't open file " with EEXIST when it does):
    // for temporary files whose names are chosen at random.
    static std::unique_ptr<FileOutputStream> createNew(const FilePath& path, bool hardFlush);
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    using OutputStream::write;
    // Writes every byte or fails with FileException "Didn't write all the data".
    void write(const char* data, uint32_t length) override;
    // With hardFlush, the data is flushed to the disk first (whatever ALLOW_HARD_FLUSHES says); a
    // failing flush is logged, not thrown.
    void close() override;

private:
    FileOutputStream(const FilePath& path, int flags, bool seekToEnd, bool hardFlush);

    static constexpr int INVALID_HANDLE = -1;
    int handle = INVALID_HANDLE;
    bool hardFlush;
};

} // namespace Velmora
