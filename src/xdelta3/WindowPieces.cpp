#include "WindowPieces.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace CorvaneXdelta {

namespace {

// More tools at once gain little on this work and take cores from everything else.
constexpr unsigned MAX_TOOLS = 4;
constexpr size_t FEED_BUFFER_SIZE = 1u << 20;
constexpr int PIPE_SIZE = 1 << 20;

void closeQuietly(int& descriptor) {
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
}

bool writeAll(int descriptor, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(descriptor, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Hands the bytes of the input at the offset to the tool's standard input. The kernel moves them
// from the page cache into the pipe where it can (splice), so they are copied once, by the tool's
// read; elsewhere they go through a buffer.
bool feed(int input, uint64_t offset, uint64_t length, int pipe) {
    uint64_t done = 0;
    while (done < length) {
        loff_t at = static_cast<loff_t>(offset + done);
        const ssize_t moved =
            splice(input, &at, pipe, nullptr,
                   static_cast<size_t>(std::min<uint64_t>(FEED_BUFFER_SIZE, length - done)), SPLICE_F_MOVE);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved < 0 && (errno == EINVAL || errno == ENOSYS))
            break; // a file system that cannot splice: the buffer below
        // A file that shrinks while it is read is not stored part-way.
        if (moved <= 0)
            return false;
        done += static_cast<uint64_t>(moved);
    }
    if (done == length)
        return true;
    std::unique_ptr<char[]> buffer(new char[FEED_BUFFER_SIZE]);
    bool ok = true;
    while (ok && done < length) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(FEED_BUFFER_SIZE, length - done));
        const ssize_t got = pread(input, buffer.get(), want, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        ok = got > 0 && writeAll(pipe, buffer.get(), static_cast<size_t>(got));
        done += got > 0 ? static_cast<uint64_t>(got) : 0;
    }
    return ok;
}

// Runs one tool with its standard input on a pipe that feed writes (and closes) and its standard
// output on the descriptor. True when the feed did its part and the tool ended well.
bool runTool(const char* program, char* const* arguments, const std::function<bool(int&)>& feed, int output) {
    int toTool[2];
    if (pipe2(toTool, O_CLOEXEC) != 0)
        return false;
    fcntl(toTool[1], F_SETPIPE_SZ, PIPE_SIZE);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only what is safe after a fork in a process with threads. Every other descriptor is
        // close-on-exec, so no tool holds another piece's pipe or file open.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &standard, nullptr);
        if (dup2(toTool[0], STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0)
            _exit(127);
        execv(program, arguments);
        _exit(127);
    }
    close(toTool[0]);
    int feedPipe = toTool[1];
    if (pid < 0) {
        closeQuietly(feedPipe);
        return false;
    }
    const bool fed = feed(feedPipe);
    closeQuietly(feedPipe);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The tool's arguments as execv takes them; the words must outlive the pointers.
std::vector<char*> argumentsOf(std::vector<std::string>& words) {
    std::vector<char*> arguments;
    for (std::string& word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    return arguments;
}

// The length of the file header at the start of an encoding: the magic, the indicator, the
// secondary compressor's id and an application header. 0 for anything else.
size_t headerLength(std::string_view encoding) {
    if (encoding.size() < 5 || encoding.compare(0, 4, "\xd6\xc3\xc4\x00", 4) != 0)
        return 0;
    const unsigned char indicator = static_cast<unsigned char>(encoding[4]);
    if (indicator & ~0x05u) // a code table of its own, or bits this wrapper does not know
        return 0;
    size_t at = 5;
    if (indicator & 0x01u)
        ++at;
    if (indicator & 0x04u) {
        uint64_t length = 0;
        for (;;) {
            if (at >= encoding.size() || length > (uint64_t(1) << 40))
                return 0;
            const unsigned char byte = static_cast<unsigned char>(encoding[at++]);
            length = length << 7 | (byte & 0x7fu);
            if ((byte & 0x80u) == 0)
                break;
        }
        at += static_cast<size_t>(length);
    }
    return at < encoding.size() ? at : 0;
}

// A VCDIFF integer at the position, which it moves past the integer; false when the integer runs
// past the end or is too long to be a size.
bool readVarint(const unsigned char* data, size_t size, size_t& at, uint64_t& value) {
    value = 0;
    for (unsigned groups = 0; at < size && groups < 9; ++groups) {
        const unsigned char byte = data[at++];
        value = value << 7 | (byte & 0x7fu);
        if ((byte & 0x80u) == 0)
            return true;
    }
    return false;
}

// A run of whole windows of a stored file, and where their data goes in the decoded file.
struct DecodePiece {
    uint64_t from;
    uint64_t length;
    uint64_t targetOffset;
    uint64_t targetLength = 0;
    bool ok = false;
};

// The tool's windows are at most 16 MiB; a larger one is not the tool's.
constexpr uint64_t MOST_WINDOW_TARGET = 1u << 26;
constexpr unsigned char WINDOW_ADLER32 = 0x04;
constexpr unsigned char DJW_SECONDARY = 1;

// Cuts a stored whole-file encoding at window boundaries into pieces of about PIECE_SIZE decoded
// bytes each, and gives the file header that every piece is decoded with. False when the file is
// not one whose windows stand alone: a window that copies from a source or from earlier output,
// a code table of its own, a secondary compressor that might keep state from one window to the
// next (only the Huffman one, which the archive's encodings use, is known to keep none), or
// framing that does not add up. Those files, and small ones, are the tool's to decode whole.
bool cutIntoPieces(int descriptor, uint64_t size, std::string& header, std::vector<DecodePiece>& pieces) {
    std::string start(static_cast<size_t>(std::min<uint64_t>(size, 4096)), '\0');
    if (pread(descriptor, start.data(), start.size(), 0) != static_cast<ssize_t>(start.size()))
        return false;
    const size_t headerSize = headerLength(start);
    if (headerSize == 0 || ((start[4] & 0x01) && static_cast<unsigned char>(start[5]) != DJW_SECONDARY))
        return false;
    header = start.substr(0, headerSize);
    uint64_t target = 0;
    for (uint64_t at = headerSize; at < size;) {
        unsigned char frame[32];
        const ssize_t got = pread(descriptor, frame, sizeof frame, static_cast<off_t>(at));
        if (got <= 0)
            return false;
        const size_t available = static_cast<size_t>(got);
        if (frame[0] & ~WINDOW_ADLER32)
            return false;
        size_t position = 1;
        uint64_t deltaLength = 0, windowTarget = 0;
        if (!readVarint(frame, available, position, deltaLength))
            return false;
        size_t inside = position;
        if (!readVarint(frame, available, inside, windowTarget) || windowTarget > MOST_WINDOW_TARGET ||
            deltaLength > size || at + position + deltaLength > size)
            return false;
        const uint64_t end = at + position + deltaLength;
        if (pieces.empty() || pieces.back().targetLength >= PIECE_SIZE)
            pieces.push_back(DecodePiece{at, 0, target});
        pieces.back().length = end - pieces.back().from;
        pieces.back().targetLength += windowTarget;
        target += windowTarget;
        at = end;
    }
    return target >= PIECES_MIN_SIZE && pieces.size() >= 2;
}

// One tool decodes one piece straight into the output at the piece's place, through a descriptor
// of its own and so with a position of its own, opened on the output the wrapper holds open (not
// on its path, which could name another file by then). The piece's windows fix how many bytes it
// decodes to: the tool must leave that position at the end of the piece, exactly, or the piece
// failed.
bool decodePiece(const char* program, char* const* arguments, int input, const std::string& header,
                 int output, const DecodePiece& piece) {
    const int out = open(("/proc/self/fd/" + std::to_string(output)).c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0)
        return false;
    const off_t start = static_cast<off_t>(piece.targetOffset);
    bool ok = lseek(out, start, SEEK_SET) == start &&
              runTool(
                  program, arguments,
                  [&](int& pipe) {
                      return writeAll(pipe, header.data(), header.size()) &&
                             feed(input, piece.from, piece.length, pipe);
                  },
                  out) &&
              lseek(out, 0, SEEK_CUR) == start + static_cast<off_t>(piece.targetLength);
    if (close(out) != 0)
        ok = false;
    return ok;
}

// Closes both files; an output that failed, or whose close failed, is removed. The exit code: 0,
// or 1 for the caller to have the tool do the whole file.
int finish(int input, int output, bool ok, const std::string& outputPath) {
    close(input);
    if (close(output) != 0)
        ok = false;
    if (ok)
        return 0;
    unlink(outputPath.c_str());
    return 1;
}

} // namespace

int decodeInPieces(const char* program, const std::string& input, const std::string& output) {
    const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return 1;
    struct stat info;
    std::string header;
    std::vector<DecodePiece> pieces;
    if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode) ||
        !cutIntoPieces(in, static_cast<uint64_t>(info.st_size), header, pieces)) {
        close(in);
        return 1;
    }
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        close(in);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> words = {"xdelta3", "-d", "-c", "-D", "-R"};
    const std::vector<char*> arguments = argumentsOf(words);

    // Each piece has its own place in the output, known from its windows: the tools need not wait
    // for each other.
    std::mutex mutex;
    size_t next = 0;
    bool failed = false;
    auto work = [&] {
        for (;;) {
            size_t index;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (failed || next >= pieces.size())
                    return;
                index = next++;
            }
            DecodePiece& piece = pieces[index];
            piece.ok = decodePiece(program, arguments.data(), in, header, out, piece);
            std::lock_guard<std::mutex> lock(mutex);
            failed = failed || !piece.ok;
        }
    };
    const unsigned tools = static_cast<unsigned>(
        std::min<size_t>({MAX_TOOLS, std::max(1u, std::thread::hardware_concurrency()), pieces.size()}));
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < tools; ++i)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers)
        worker.join();
    return finish(in, out, !failed, output);
}

} // namespace CorvaneXdelta
