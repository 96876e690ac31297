#include "StoreOnly.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

namespace CorvaneXdelta {

namespace {

constexpr size_t WINDOW_SIZE = 8u << 20; // the tool's own default window
constexpr unsigned SAMPLE_COUNT = 16;
constexpr size_t SAMPLE_SIZE = 16u << 10;
// VCDIFF: the magic "VCD" with the high bits set, version 0, and a header indicator without a
// secondary compressor, code table or application header (the tool's -A= writes none either).
constexpr char HEADER[] = {'\xd6', '\xc3', '\xc4', '\x00', '\x00'};
constexpr unsigned char WINDOW_HAS_ADLER32 = 0x04;     // the tool's extension of the window indicator
constexpr unsigned char ADD_WITH_SEPARATE_SIZE = 0x01; // the default code table's ADD, size 0

bool writeAll(int descriptor, iovec* parts, int count);

// The same through a buffer, for file systems that cannot copy ranges.
bool copyRangeByBuffer(int in, off_t offset, int out, uint64_t length) {
    std::unique_ptr<char[]> buffer(new char[1u << 20]);
    while (length > 0) {
        const ssize_t n = pread(in, buffer.get(), std::min<uint64_t>(length, 1u << 20), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        iovec part{buffer.get(), static_cast<size_t>(n)};
        if (!writeAll(out, &part, 1))
            return false;
        offset += n;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

bool writeAll(int descriptor, iovec* parts, int count) {
    while (count > 0) {
        const ssize_t n = writev(descriptor, parts, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        size_t written = static_cast<size_t>(n);
        while (count > 0 && written >= parts->iov_len) {
            written -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + written;
            parts->iov_len -= written;
        }
    }
    return true;
}

// Copies the byte range of the input to the output's current end, in the kernel where it can.
bool copyRange(int in, off_t offset, int out, uint64_t length) {
    while (length > 0) {
        const ssize_t n = copy_file_range(in, &offset, out, nullptr, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
            return copyRangeByBuffer(in, offset, out, length);
        if (n <= 0)
            return false;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

int fail(const std::string& what, const std::string& path, int outputDescriptor, const std::string& output) {
    const int error = errno;
    if (outputDescriptor >= 0) {
        close(outputDescriptor);
        unlink(output.c_str());
    }
    std::fprintf(stderr, "xdelta3: %s %s: %s\n", what.c_str(), path.c_str(), std::strerror(error));
    return 1;
}

} // namespace

void appendVarint(std::string& out, uint64_t value) {
    char groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<char>(value & 0x7f);
        value >>= 7;
    } while (value != 0);
    while (count > 0) {
        --count;
        out += static_cast<char>(groups[count] | (count > 0 ? 0x80 : 0));
    }
}

bool isWholeFileEncoding(const std::vector<std::string>& arguments, std::string& input, std::string& output) {
    if (arguments.size() != 5 || arguments[0] != "-A=" || arguments[1] != "-f" || arguments[2] != "-D")
        return false;
    if (arguments[3].empty() || arguments[3][0] == '-' || arguments[4].empty() || arguments[4][0] == '-')
        return false;
    input = arguments[3];
    output = arguments[4];
    return true;
}

bool looksIncompressible(int descriptor, uint64_t size) {
    if (size < STORE_ONLY_MIN_SIZE)
        return false;
    std::unique_ptr<Bytef[]> sample(new Bytef[SAMPLE_SIZE]);
    uLongf bound = compressBound(SAMPLE_SIZE);
    std::unique_ptr<Bytef[]> packed(new Bytef[bound]);
    uint64_t raw = 0, deflated = 0;
    for (unsigned i = 0; i < SAMPLE_COUNT; ++i) {
        const uint64_t offset = (size - SAMPLE_SIZE) / (SAMPLE_COUNT - 1) * i;
        const ssize_t got = pread(descriptor, sample.get(), SAMPLE_SIZE, static_cast<off_t>(offset));
        if (got <= 0)
            return false;
        uLongf packedSize = bound;
        if (compress2(packed.get(), &packedSize, sample.get(), static_cast<uLong>(got), 1) != Z_OK)
            return false;
        raw += static_cast<uint64_t>(got);
        deflated += packedSize;
    }
    return deflated * 100 > raw * 95;
}

int writeStoreOnly(const std::string& input, const std::string& output) {
    const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail("cannot open", input, -1, output);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        const int result = fail("cannot create", output, -1, output);
        close(in);
        return result;
    }
    struct stat info;
    if (fstat(in, &info) != 0) {
        close(in);
        return fail("cannot read", input, out, output);
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // The window sums are read from a mapping of the input; the bytes themselves are copied by the
    // kernel, file to file, without passing through this process.
    void* mapped = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0) : nullptr;
    if (size > 0 && mapped == MAP_FAILED) {
        close(in);
        return fail("cannot read", input, out, output);
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(mapped);
    iovec header{const_cast<char*>(HEADER), sizeof HEADER};
    bool written = writeAll(out, &header, 1);
    for (uint64_t offset = 0; written && offset < size; offset += WINDOW_SIZE) {
        const uint64_t got = std::min<uint64_t>(WINDOW_SIZE, size - offset);
        const uint32_t adler = isal_adler32(1, bytes + offset, got);
        std::string instructions(1, static_cast<char>(ADD_WITH_SEPARATE_SIZE));
        appendVarint(instructions, got);
        // The delta encoding: target size, delta indicator, the three section lengths, the
        // checksum, then the sections (data, instructions, no addresses).
        std::string encoding;
        appendVarint(encoding, got);
        encoding += '\0';
        appendVarint(encoding, got);
        appendVarint(encoding, instructions.size());
        appendVarint(encoding, 0);
        for (int shift = 24; shift >= 0; shift -= 8)
            encoding += static_cast<char>((adler >> shift) & 0xff);
        std::string windowHeader(1, static_cast<char>(WINDOW_HAS_ADLER32));
        appendVarint(windowHeader, encoding.size() + got + instructions.size());
        windowHeader += encoding;
        iovec head{windowHeader.data(), windowHeader.size()};
        iovec tail{instructions.data(), instructions.size()};
        written = writeAll(out, &head, 1) && copyRange(in, static_cast<off_t>(offset), out, got) &&
                  writeAll(out, &tail, 1);
    }
    if (mapped && mapped != MAP_FAILED)
        munmap(mapped, size);
    if (!written) {
        close(in);
        return fail("cannot write", output, out, output);
    }
    close(in);
    if (close(out) != 0) {
        const int result = fail("cannot write", output, -1, output);
        unlink(output.c_str());
        return result;
    }
    return 0;
}

} // namespace CorvaneXdelta
