#include "archive/XdeltaTool.h"

#include "platform/CurrentThread.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Threads.h"
#include "platform/Utilities.h"
#include "xdelta3/CompressedWindows.h"
#include "xdelta3/StoreOnly.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Velmora {
namespace Xdelta {

namespace {

// A path as one argument. For an ordinary path this is the path between double quotes; a path
// holding a double quote or ending in a backslash is escaped so that it stays one argument and
// can never add options or files of its own to the command line.
std::wstring quoted(const FilePath& path) {
    return Platform::quoteCommandLineArgument(path);
}

std::wstring program() {
    return quoted(BIN_DIR / XDELTA_PROGRAM_NAME);
}

void requirePath(const FilePath& path) {
    if (path.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
}

void requireExists(const FilePath& path, const std::string& what) {
    if (!Platform::doesFileExist(path))
        THROW_EXCEPTION(FileException(what + path.toUTF8() + ")"));
}

// A large stored version starts going to the disk as soon as it is written. It is written without
// a flush, and a disk location on the same file system syncs the whole file system after its
// batches: that sync would otherwise wait for every version the archive wrote meanwhile, while
// the disk had been idle as the archive worked.
constexpr off_t WRITE_BACK_MIN_SIZE = 1 << 20;

void startWritingLargeToDisk(const FilePath& stored) {
    struct stat info;
    if (!ALLOW_HARD_FLUSHES && stat(stored.toUTF8().c_str(), &info) == 0 &&
        info.st_size >= WRITE_BACK_MIN_SIZE)
        Platform::startWritingToDisk(stored);
}

// Runs the tool and checks that it wrote its output; whatever a failed run leaves is removed.
void runTool(const std::wstring& commandLine, const FilePath& output, const std::string& missingOutputText) {
    uint32_t exitCode;
    try {
        exitCode = Platform::runProcess(commandLine, PRIORITY_LOW);
    } catch (...) {
        tryDeleteFile(output);
        throw;
    }
    if (exitCode != 0) {
        tryDeleteFile(output);
        THROW_EXCEPTION(FileException("Xdelta reported failure - probably file no longer exists"));
    }
    if (!Platform::doesFileExist(output))
        THROW_EXCEPTION(Exception(missingOutputText + output.toUTF8() + ")"));
}

// Writes the wrapper's compressed encoding at the idle priority the tool runs at, on a thread of
// that priority unless the caller already has it. The caller waits for it to end (a file of at
// most IN_PROCESS_COMPRESSED_MAX_SIZE, a short encoding) and takes an interruption then, with the
// output gone: no writer is left behind that could still write it once a later attempt does.
bool writeCompressedAtLowPriority(const std::string& input, const std::string& output,
                                  CorvaneXdelta::StoreOnlyFailure& failure) {
    if (Platform::getThreadPriority(Platform::getCurrentThreadID()) == PRIORITY_LOW)
        return CorvaneXdelta::writeCompressed(input, output, failure);
    bool written = false;
    std::thread helper([&] {
        // Lowering a thread's own priority is always allowed.
        Platform::trySetThreadPriority(Platform::getCurrentThreadID(), PRIORITY_LOW);
        written = CorvaneXdelta::writeCompressed(input, output, failure);
    });
    helper.join();
    if (written && Thread::isInterrupted(Thread::getCurrentThreadID())) {
        tryDeleteFile(FilePath(output));
        Thread::checkInterrupted();
    }
    return written;
}

// The whole-file encodings that the wrapper writes itself (a small file, data that does not
// compress, and data that compresses up to IN_PROCESS_COMPRESSED_MAX_SIZE) are written here, in
// this process, by the same code and so to the same bytes: a child per small file costs
// milliseconds, the encoding itself microseconds. False when the tool is to encode the file.
bool encodedInProcess(const FilePath& file, const FilePath& output) {
    const std::string input = file.toUTF8();
    const int descriptor = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false; // the tool reports it, as ever
    struct stat info;
    const bool regular = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
    const bool storeOnly =
        regular && CorvaneXdelta::shouldStoreOnly(descriptor, static_cast<uint64_t>(info.st_size));
    close(descriptor);
    const bool compressed =
        regular && !storeOnly && static_cast<uint64_t>(info.st_size) <= IN_PROCESS_COMPRESSED_MAX_SIZE;
    if (!storeOnly && !compressed)
        return false;
    Thread::checkInterrupted();
    const uint32_t caller = Thread::getCurrentThreadID();
    CorvaneXdelta::StoreOnlyFailure failure;
    if (storeOnly ? CorvaneXdelta::storeOnly(input, output.toUTF8(), failure,
                                             [caller] { return Thread::isInterrupted(caller); })
                  : writeCompressedAtLowPriority(input, output.toUTF8(), failure))
        return true;
    tryDeleteFile(output);
    Thread::checkInterrupted();
    LOG_WARNING("Couldn't store " + input + ": " + failure.what + " " + failure.path);
    THROW_EXCEPTION(FileException("Xdelta reported failure - probably file no longer exists", failure.error));
}

// The mirror of the above: a stored file that is a store-only encoding is read back here, which
// is what the tool would make of it, at no process start. False when the tool is to decode it.
// The stored file is looked for only when it cannot be opened, with requireExists's failure.
bool decodedInProcess(const FilePath& stored, const FilePath& output, const std::string& missingText) {
    Thread::checkInterrupted();
    const uint32_t caller = Thread::getCurrentThreadID();
    CorvaneXdelta::StoreOnlyFailure failure;
    switch (CorvaneXdelta::decodeStoreOnly(stored.toUTF8(), output.toUTF8(), failure,
                                           [caller] { return Thread::isInterrupted(caller); })) {
    case CorvaneXdelta::StoreOnlyDecoding::DECODED:
        return true;
    case CorvaneXdelta::StoreOnlyDecoding::NOT_STORE_ONLY:
        return false;
    case CorvaneXdelta::StoreOnlyDecoding::FAILED:
        break;
    }
    // Nothing was written to the output when the stored file could not be opened.
    if (failure.what == "cannot open" && failure.path == stored.toUTF8())
        requireExists(stored, missingText);
    tryDeleteFile(output);
    Thread::checkInterrupted();
    LOG_WARNING("Couldn't decode " + stored.toUTF8() + ": " + failure.what + " " + failure.path);
    THROW_EXCEPTION(FileException("Xdelta reported failure - probably file no longer exists", failure.error));
}

// A small stored file in the wrapper's compressed encoding is decoded here as well, by the code
// the wrapper would run: a process start costs a restored source file more than its decoding, and
// a restore of many such files would start one for each. Anything else, and an encoding that does
// not decode (left without output), is the tool's, which also says what is wrong with it.
bool decodedCompressedInProcess(const FilePath& stored, const FilePath& output) {
    struct stat info;
    if (stat(stored.toUTF8().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > IN_PROCESS_COMPRESSED_MAX_SIZE)
        return false;
    Thread::checkInterrupted();
    return CorvaneXdelta::decodeCompressed(stored.toUTF8(), output.toUTF8()) ==
           CorvaneXdelta::CompressedDecoding::DECODED;
}

} // namespace

std::wstring getFlushOption() {
    return ALLOW_HARD_FLUSHES ? std::wstring() : std::wstring(L"-cvnoflush");
}

std::wstring compressDeltaCommandLine(const FilePath& file, const FilePath& reference,
                                      const FilePath& output) {
    return program() + L" -A= -f -D -s " + getFlushOption() + L" " + quoted(reference) + L" " + quoted(file) +
           L" " + quoted(output);
}

std::wstring compressWholeCommandLine(const FilePath& file, const FilePath& output) {
    return program() + L" -A= -f -D " + getFlushOption() + L" " + quoted(file) + L" " + quoted(output);
}

std::wstring decompressDeltaCommandLine(const FilePath& stored, const FilePath& reference,
                                        const FilePath& output) {
    return program() + L" -f -R -d -s " + getFlushOption() + L" " + quoted(reference) + L" " +
           quoted(stored) + L" " + quoted(output);
}

std::wstring decompressWholeCommandLine(const FilePath& stored, const FilePath& output) {
    return program() + L" -f -R -d " + getFlushOption() + L" " + quoted(stored) + L" " + quoted(output);
}

void compressDelta(const FilePath& file, const FilePath& reference, const FilePath& output) {
    requirePath(file);
    requirePath(reference);
    requirePath(output);
    LOG_DEBUG(5, "FILEARCHIVER: Compressing: file: " + file.toUTF8() + " ref: " + reference.toUTF8() +
                     " delta: " + output.toUTF8());
    requireExists(file, "Can't compress file because the source file could not be found (");
    requireExists(reference, "Can't compress file because the reference file could not be found (");
    runTool(compressDeltaCommandLine(file, reference, output), output,
            "Couldn't compress file - the delta didn't get created (");
    startWritingLargeToDisk(output);
}

void compressWhole(const FilePath& file, const FilePath& output) {
    requirePath(file);
    requirePath(output);
    LOG_DEBUG(5, "FILEARCHIVER: Compressing: file: " + file.toUTF8() + " dest: " + output.toUTF8());
    requireExists(file, "Can't compress file because the source file could not be found (");
    Platform::deleteFile(output);
    if (!encodedInProcess(file, output))
        runTool(compressWholeCommandLine(file, output), output,
                "Couldn't compress file - the delta didn't get created (");
    startWritingLargeToDisk(output);
}

void decompressDelta(const FilePath& stored, const FilePath& reference, const FilePath& output) {
    requirePath(stored);
    requirePath(reference);
    requirePath(output);
    LOG_DEBUG(5, "FILEARCHIVER: Decompressing: fileOut: " + output.toUTF8() + " ref: " + reference.toUTF8() +
                     " delta: " + stored.toUTF8());
    requireExists(stored, "Can't decompress file because the source file could not be found (");
    requireExists(reference, "Can't decompress file because the reference file could not be found (");
    runTool(decompressDeltaCommandLine(stored, reference, output), output,
            "Couldn't decompress file - the delta didn't get created (");
}

void decompressWhole(const FilePath& stored, const FilePath& output) {
    requirePath(stored);
    requirePath(output);
    LOG_DEBUG(5, "FILEARCHIVER: Decompressing: file: " + stored.toUTF8() + " dest: " + output.toUTF8());
    const std::string missing = "Can't decompress file because the source file could not be found (";
    if (decodedInProcess(stored, output, missing) || decodedCompressedInProcess(stored, output))
        return;
    requireExists(stored, missing);
    runTool(decompressWholeCommandLine(stored, output), output,
            "Couldn't decompress file - the delta didn't get created (");
}

} // namespace Xdelta
} // namespace Velmora
