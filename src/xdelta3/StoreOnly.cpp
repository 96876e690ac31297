#include "StoreOnly.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace CorvaneXdelta {

namespace {

constexpr size_t WINDOW_SIZE = 8u << 20; // the tool's own default window
constexpr size_t COPY_BUFFER_SIZE = 1u << 20;
// Reading and summing run beside each other; more threads gain nothing, as the writes to the one
// output file take turns in the kernel.
constexpr unsigned MAX_THREADS = 3;
constexpr unsigned SAMPLE_COUNT = 16;
constexpr size_t SAMPLE_SIZE = 16u << 10;
// VCDIFF: the magic "VCD" with the high bits set, version 0, and a header indicator without a
// secondary compressor, code table or application header (the tool's -A= writes none either).
constexpr char HEADER[] = {'\xd6', '\xc3', '\xc4', '\x00', '\x00'};
constexpr unsigned char WINDOW_HAS_ADLER32 = 0x04;     // the tool's extension of the window indicator
constexpr unsigned char ADD_WITH_SEPARATE_SIZE = 0x01; // the default code table's ADD, size 0

// One window of the output: where its bytes come from and where its parts go. Every size is known
// before any byte is read (the sum has a fixed width), so the windows can be written in any order.
struct Window {
    uint64_t inputOffset;
    uint64_t length;
    uint64_t headerOffset; // the window header, written last, once the sum is known
    uint64_t dataOffset;   // the window's bytes, followed by its instructions
    std::string instructions;
};

std::string windowHeader(uint64_t length, size_t instructionsSize, uint32_t adler) {
    // The delta encoding: target size, delta indicator, the three section lengths, the checksum,
    // then the sections (data, instructions, no addresses).
    std::string encoding;
    appendVarint(encoding, length);
    encoding += '\0';
    appendVarint(encoding, length);
    appendVarint(encoding, instructionsSize);
    appendVarint(encoding, 0);
    for (int shift = 24; shift >= 0; shift -= 8)
        encoding += static_cast<char>((adler >> shift) & 0xff);
    std::string header(1, static_cast<char>(WINDOW_HAS_ADLER32));
    appendVarint(header, encoding.size() + length + instructionsSize);
    header += encoding;
    return header;
}

std::vector<Window> layOut(uint64_t size) {
    std::vector<Window> windows;
    uint64_t at = sizeof HEADER;
    for (uint64_t offset = 0; offset < size; offset += WINDOW_SIZE) {
        Window window;
        window.inputOffset = offset;
        window.length = std::min<uint64_t>(WINDOW_SIZE, size - offset);
        window.instructions.assign(1, static_cast<char>(ADD_WITH_SEPARATE_SIZE));
        appendVarint(window.instructions, window.length);
        window.headerOffset = at;
        window.dataOffset = at + windowHeader(window.length, window.instructions.size(), 0).size();
        at = window.dataOffset + window.length + window.instructions.size();
        windows.push_back(std::move(window));
    }
    // An empty file still gets one window, empty, as the tool writes it: a decoder refuses a file
    // without windows ("nothing to output").
    if (size == 0) {
        Window window{0, 0, at, 0, std::string()};
        window.dataOffset = at + windowHeader(0, 0, 0).size();
        windows.push_back(std::move(window));
    }
    return windows;
}

// What the threads share: the next window to take and the first failure, which stops the rest.
class Copier {
public:
    Copier(int in, int out, const std::vector<Window>& windows, const std::function<bool()>& shouldStop)
        : input(in), output(out), windows(windows), shouldStop(shouldStop) {}

    void run() {
        // The first window is the largest; a small file needs no more than its own size.
        const size_t size = static_cast<size_t>(std::max<uint64_t>(
            1, std::min<uint64_t>(COPY_BUFFER_SIZE, windows.empty() ? 1 : windows[0].length)));
        std::unique_ptr<char[]> buffer(new char[size]);
        for (size_t index = nextWindow++; index < windows.size() && !hasFailed; index = nextWindow++)
            copyWindow(windows[index], buffer.get(), size);
    }

    bool failed() const { return hasFailed; }
    bool failedReading() const { return readFailed; }
    int error() const { return failureErrno; }

private:
    void copyWindow(const Window& window, char* buffer, size_t bufferSize) {
        uint32_t adler = 1;
        for (uint64_t done = 0; done < window.length && !hasFailed;) {
            if (shouldStop && shouldStop())
                return recordFailure(true, ECANCELED);
            const size_t want = static_cast<size_t>(std::min<uint64_t>(bufferSize, window.length - done));
            const ssize_t got = pread(input, buffer, want, static_cast<off_t>(window.inputOffset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) // a file that shrinks while it is read is not stored part-way
                return recordFailure(true, got == 0 ? EIO : errno);
            adler = isal_adler32(adler, reinterpret_cast<const unsigned char*>(buffer),
                                 static_cast<uint64_t>(got));
            if (!writeAt(output, buffer, static_cast<size_t>(got), window.dataOffset + done))
                return recordFailure(false, errno);
            done += static_cast<uint64_t>(got);
        }
        if (hasFailed)
            return;
        const std::string header = windowHeader(window.length, window.instructions.size(), adler);
        if (!writeAt(output, window.instructions.data(), window.instructions.size(),
                     window.dataOffset + window.length) ||
            !writeAt(output, header.data(), header.size(), window.headerOffset))
            recordFailure(false, errno);
    }

    void recordFailure(bool reading, int error) {
        std::lock_guard<std::mutex> lock(failureMutex);
        if (hasFailed)
            return;
        readFailed = reading;
        failureErrno = error;
        hasFailed = true;
    }

    const int input;
    const int output;
    const std::vector<Window>& windows;
    const std::function<bool()>& shouldStop;
    std::atomic<size_t> nextWindow{0};
    std::atomic<bool> hasFailed{false};
    std::mutex failureMutex;
    bool readFailed = false;
    int failureErrno = 0;
};

bool fail(StoreOnlyFailure& failure, const char* what, const std::string& path, int outputDescriptor,
          const std::string& output, int error = errno) {
    if (outputDescriptor >= 0) {
        close(outputDescriptor);
        unlink(output.c_str());
    }
    failure.what = what;
    failure.path = path;
    failure.error = error;
    return false;
}

// Buffered reads of the stored file, in order, for the decoder.
class Reader {
public:
    explicit Reader(int descriptor) : descriptor(descriptor), buffer(new char[COPY_BUFFER_SIZE]) {}

    // False at the end of the file, or on an error (error() then tells which).
    bool byte(unsigned char& out) {
        if (at == filled && !refill())
            return false;
        out = static_cast<unsigned char>(buffer[at++]);
        return true;
    }
    bool varint(uint64_t& out) {
        out = 0;
        for (int i = 0; i < 10; ++i) {
            unsigned char b;
            if (!byte(b) || (out >> 57) != 0)
                return false;
            out = (out << 7) | (b & 0x7f);
            if ((b & 0x80) == 0)
                return true;
        }
        return false;
    }
    // Up to length bytes straight from the buffer; zero at the end or on an error.
    size_t take(const char*& data, uint64_t length) {
        if (at == filled && !refill())
            return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, filled - at));
        data = buffer.get() + at;
        at += n;
        return n;
    }
    bool atEnd() { return at == filled && !refill() && error == 0; }
    int error = 0;

private:
    bool refill() {
        for (;;) {
            const ssize_t n = read(descriptor, buffer.get(), COPY_BUFFER_SIZE);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                error = errno;
            at = 0;
            filled = n > 0 ? static_cast<size_t>(n) : 0;
            return n > 0;
        }
    }
    const int descriptor;
    std::unique_ptr<char[]> buffer;
    size_t at = 0;
    size_t filled = 0;
};

size_t varintSize(uint64_t value) {
    std::string bytes;
    appendVarint(bytes, value);
    return bytes.size();
}

enum class Step { WINDOW, END, NOT_MINE, READ_FAILED, WRITE_FAILED, SUM_FAILED, STOPPED };

// One window, its data written to the output as it is read.
Step decodeWindow(Reader& in, int out, const std::function<bool()>& shouldStop) {
    unsigned char indicator;
    if (!in.byte(indicator))
        return in.error ? Step::READ_FAILED : Step::END;
    uint64_t encodingLength, length, dataLength, instructionsLength, addressesLength;
    unsigned char deltaIndicator;
    if (indicator != WINDOW_HAS_ADLER32 || !in.varint(encodingLength) || !in.varint(length) ||
        !in.byte(deltaIndicator) || deltaIndicator != 0 || !in.varint(dataLength) || dataLength != length ||
        !in.varint(instructionsLength) || !in.varint(addressesLength) || addressesLength != 0)
        return in.error ? Step::READ_FAILED : Step::NOT_MINE;
    const uint64_t expectedInstructions = length == 0 ? 0 : 1 + varintSize(length);
    if (instructionsLength != expectedInstructions ||
        encodingLength != varintSize(length) + 1 + varintSize(dataLength) + varintSize(instructionsLength) +
                              varintSize(addressesLength) + 4 + dataLength + instructionsLength)
        return Step::NOT_MINE;
    uint32_t expectedSum = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned char b;
        if (!in.byte(b))
            return in.error ? Step::READ_FAILED : Step::NOT_MINE;
        expectedSum = (expectedSum << 8) | b;
    }
    uint32_t adler = 1;
    for (uint64_t done = 0; done < length;) {
        if (shouldStop && shouldStop())
            return Step::STOPPED;
        const char* data = nullptr;
        const size_t n = in.take(data, length - done);
        if (n == 0)
            return in.error ? Step::READ_FAILED : Step::NOT_MINE;
        adler = isal_adler32(adler, reinterpret_cast<const unsigned char*>(data), n);
        for (size_t written = 0; written < n;) {
            const ssize_t w = write(out, data + written, n - written);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return Step::WRITE_FAILED;
            written += static_cast<size_t>(w);
        }
        done += n;
    }
    if (length > 0) {
        unsigned char add;
        uint64_t addSize;
        if (!in.byte(add) || add != ADD_WITH_SEPARATE_SIZE || !in.varint(addSize) || addSize != length)
            return in.error ? Step::READ_FAILED : Step::NOT_MINE;
    }
    return adler == expectedSum ? Step::WINDOW : Step::SUM_FAILED;
}

} // namespace

StoreOnlyDecoding decodeStoreOnly(const std::string& input, const std::string& output,
                                  StoreOnlyFailure& failure, const std::function<bool()>& shouldStop) {
    // Opened without waiting: anything but a plain file (a pipe, a device) is the tool's to read.
    const int in = open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        fail(failure, "cannot open", input, -1, output);
        return StoreOnlyDecoding::FAILED;
    }
    struct stat info;
    if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(in);
        return StoreOnlyDecoding::NOT_STORE_ONLY;
    }
    Reader reader(in);
    char header[sizeof HEADER];
    for (char& c : header) {
        unsigned char b;
        if (!reader.byte(b)) {
            close(in);
            return StoreOnlyDecoding::NOT_STORE_ONLY;
        }
        c = static_cast<char>(b);
    }
    if (std::memcmp(header, HEADER, sizeof HEADER) != 0) {
        close(in);
        return StoreOnlyDecoding::NOT_STORE_ONLY;
    }
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        fail(failure, "cannot create", output, -1, output);
        close(in);
        return StoreOnlyDecoding::FAILED;
    }
    Step step;
    size_t windows = 0;
    while ((step = decodeWindow(reader, out, shouldStop)) == Step::WINDOW)
        ++windows;
    const int readError = reader.error;
    const int stepError = errno;
    close(in);
    if (step == Step::END && windows == 0)
        step = Step::NOT_MINE; // a decoder refuses a file without windows: the tool says so
    switch (step) {
    case Step::END:
        if (close(out) != 0) {
            fail(failure, "cannot write", output, -1, output);
            unlink(output.c_str());
            return StoreOnlyDecoding::FAILED;
        }
        return StoreOnlyDecoding::DECODED;
    case Step::NOT_MINE:
        close(out);
        unlink(output.c_str());
        return StoreOnlyDecoding::NOT_STORE_ONLY;
    case Step::READ_FAILED:
        fail(failure, "cannot read", input, out, output, readError);
        break;
    case Step::WRITE_FAILED:
        fail(failure, "cannot write", output, out, output, stepError);
        break;
    case Step::SUM_FAILED:
        fail(failure, "checksum mismatch in", input, out, output, EIO);
        break;
    case Step::STOPPED:
        fail(failure, "stopped decoding", input, out, output, ECANCELED);
        break;
    case Step::WINDOW:
        break;
    }
    return StoreOnlyDecoding::FAILED;
}

bool writeAt(int descriptor, const char* data, size_t length, uint64_t offset) {
    while (length > 0) {
        const ssize_t n = pwrite(descriptor, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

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

namespace {

// True when the arguments are exactly the three options, in order, then two paths (neither of
// which could be read as an option), which fill input and output.
bool isExactly(const std::vector<std::string>& arguments, const char* const (&options)[3], std::string& input,
               std::string& output) {
    if (arguments.size() != 5 || arguments[0] != options[0] || arguments[1] != options[1] ||
        arguments[2] != options[2])
        return false;
    if (arguments[3].empty() || arguments[3][0] == '-' || arguments[4].empty() || arguments[4][0] == '-')
        return false;
    input = arguments[3];
    output = arguments[4];
    return true;
}

} // namespace

bool isWholeFileEncoding(const std::vector<std::string>& arguments, std::string& input, std::string& output) {
    static const char* const options[3] = {"-A=", "-f", "-D"};
    return isExactly(arguments, options, input, output);
}

bool isWholeFileDecoding(const std::vector<std::string>& arguments, std::string& input, std::string& output) {
    static const char* const options[3] = {"-f", "-R", "-d"};
    return isExactly(arguments, options, input, output);
}

bool looksIncompressible(int descriptor, uint64_t size) {
    if (size < STORE_ONLY_MIN_SIZE)
        return false;
    std::unique_ptr<unsigned char[]> sample(new unsigned char[SAMPLE_SIZE]);
    // A slice that deflates to more than its own size overflows this buffer: it counts as whole.
    std::unique_ptr<unsigned char[]> packed(new unsigned char[SAMPLE_SIZE]);
    std::unique_ptr<unsigned char[]> levelBuffer(new unsigned char[ISAL_DEF_LVL1_DEFAULT]);
    uint64_t raw = 0, deflated = 0;
    for (unsigned i = 0; i < SAMPLE_COUNT; ++i) {
        const uint64_t offset = (size - SAMPLE_SIZE) / (SAMPLE_COUNT - 1) * i;
        const ssize_t got = pread(descriptor, sample.get(), SAMPLE_SIZE, static_cast<off_t>(offset));
        if (got <= 0)
            return false;
        isal_zstream stream;
        isal_deflate_stateless_init(&stream);
        stream.level = 1;
        stream.level_buf = levelBuffer.get();
        stream.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
        stream.end_of_stream = 1;
        stream.flush = NO_FLUSH;
        stream.next_in = sample.get();
        stream.avail_in = static_cast<uint32_t>(got);
        stream.next_out = packed.get();
        stream.avail_out = SAMPLE_SIZE;
        const int result = isal_deflate_stateless(&stream);
        if (result == COMP_OK)
            deflated += stream.total_out;
        else if (result == STATELESS_OVERFLOW)
            deflated += static_cast<uint64_t>(got);
        else
            return false;
        raw += static_cast<uint64_t>(got);
    }
    return deflated * 100 > raw * 95;
}

bool shouldStoreOnly(int descriptor, uint64_t size) {
    return size < SMALL_FILE_SIZE || looksIncompressible(descriptor, size);
}

bool storeOnly(const std::string& input, const std::string& output, StoreOnlyFailure& failure,
               const std::function<bool()>& shouldStop) {
    const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail(failure, "cannot open", input, -1, output);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        fail(failure, "cannot create", output, -1, output);
        close(in);
        return false;
    }
    struct stat info;
    if (fstat(in, &info) != 0) {
        fail(failure, "cannot read", input, out, output);
        close(in);
        return false;
    }
    const std::vector<Window> windows = layOut(static_cast<uint64_t>(info.st_size));
    if (!writeAt(out, HEADER, sizeof HEADER, 0)) {
        fail(failure, "cannot write", output, out, output);
        close(in);
        return false;
    }
    Copier copier(in, out, windows, shouldStop);
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(MAX_THREADS, windows.size()));
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i)
        helpers.emplace_back([&copier] { copier.run(); });
    copier.run();
    for (std::thread& helper : helpers)
        helper.join();
    close(in);
    if (copier.failed())
        return copier.failedReading() ? fail(failure, "cannot read", input, out, output, copier.error())
                                      : fail(failure, "cannot write", output, out, output, copier.error());
    if (close(out) != 0) {
        fail(failure, "cannot write", output, -1, output);
        unlink(output.c_str());
        return false;
    }
    return true;
}

std::string storeOnlyEncoding(const char* data, size_t size) {
    // The windows lie one after the other, each header, data, instructions: written in order here
    // where storeOnly puts each part at its place.
    const std::vector<Window> windows = layOut(size);
    std::string out(HEADER, sizeof HEADER);
    out.reserve(sizeof HEADER + size + windows.size() * 32);
    for (const Window& window : windows) {
        const char* start = data + window.inputOffset;
        const uint32_t adler =
            window.length == 0
                ? 1u
                : isal_adler32(1, reinterpret_cast<const unsigned char*>(start), window.length);
        out += windowHeader(window.length, window.instructions.size(), adler);
        out.append(start, static_cast<size_t>(window.length));
        out += window.instructions;
    }
    return out;
}

int writeStoreOnly(const std::string& input, const std::string& output) {
    StoreOnlyFailure failure;
    if (storeOnly(input, output, failure))
        return 0;
    std::fprintf(stderr, "xdelta3: %s %s: %s\n", failure.what.c_str(), failure.path.c_str(),
                 std::strerror(failure.error));
    return 1;
}

} // namespace CorvaneXdelta
