#include "streams/TempFiles.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Mutex.h"
#include "platform/Settings.h"
#include "platform/SharedOpen.h"
#include "platform/TextConversion.h"
#include "platform/Threads.h"
#include "streams/UniqueString.h"
#include "streams/crypto/RNGPool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace Velmora {

namespace {

uint32_t tempFileCounter = 0;

Mutex& tempFileCounterMutex() {
    static Mutex mutex;
    return mutex;
}

uint32_t nextTempFileNumber() {
    FunctionMutexLock lock(tempFileCounterMutex());
    return tempFileCounter++;
}

FilePath uniqueFilePathUnder(const FilePath& root) {
    FilePath folder = root / getRandomHexByte();
    Platform::createDirectory(folder);
    return folder / getUniqueFileName();
}

struct FileCloser {
    void operator()(FILE* file) const { Platform::sharedClose(file); }
};

// Reads the whole file into a new array of its size plus one byte, with a NUL after the data.
std::unique_ptr<char[]> readWholeFile(const FilePath& path, uint64_t& size) {
    size = Platform::getFileSize(path);
    std::unique_ptr<FILE, FileCloser> file(
        Platform::sharedOpen(path, "rb", Platform::ShareMode::DenyWriters));
    if (!file)
        THROW_EXCEPTION(FileException("Can't open file " + path.toUTF8(), errno));
    if (size > std::numeric_limits<uint32_t>::max())
        THROW_EXCEPTION(FileException("Can't read from file " + path.toUTF8(), Platform::getLastError()));
    Platform::FileState before, after;
    const bool stateKnown = Platform::getFileState(fileno(file.get()), before);
    std::unique_ptr<char[]> buffer(new char[size + 1]);
    if (std::fread(buffer.get(), 1, size, file.get()) != size)
        THROW_EXCEPTION(FileException("Can't read from file " + path.toUTF8(), Platform::getLastError()));
    // Outside programs take no lock: a writer among them shows in the file's size or time.
    if (stateKnown && (!Platform::getFileState(fileno(file.get()), after) || !(after == before)))
        THROW_EXCEPTION(FileException("The file " + path.toUTF8() + " changed while it was being read"));
    buffer[size] = '\0';
    return buffer;
}

} // namespace

FilePath getTempFilePath() {
    return TEMP_DIR / FilePath(uitos(nextTempFileNumber()));
}

FilePath getSpreadTempFilePath() {
    const uint32_t n = nextTempFileNumber();
    // Not a decimal name: the folder never takes the name of a temporary file of getTempFilePath.
    std::string name = "s";
    name += uitos(n % SPREAD_TEMP_FOLDERS);
    const FilePath folder = TEMP_DIR / FilePath(Platform::fromUTF8(name));
    // Looked at first: making a folder that is there already waits for the temporary folder's
    // lock, and a restore asks for tens of thousands of these paths.
    if (!Platform::doesFolderExist(folder))
        Platform::createDirectory(folder);
    return folder / FilePath(uitos(n));
}

FilePath getSpreadTempFilePathOrPlain() {
    try {
        return getSpreadTempFilePath();
    } catch (FileException&) {
        return getTempFilePath();
    }
}

FilePath getRandomHexByte() {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%02X", Cryptography::getRNGPool().generateWord32(0, 255));
    return FilePath(Platform::fromUTF8(digits));
}

FilePath getUniqueFileName() {
    return FilePath(Platform::fromUTF8(nextUniqueString()));
}

FilePath getUniqueChunkFilePath(const FilePath& root) {
    return uniqueFilePathUnder(root);
}

FilePath getUniqueArchiveFilePath(const FilePath& root) {
    return uniqueFilePathUnder(root);
}

std::vector<FilePath> getUniqueArchiveFilePaths(const FilePath& root, size_t count) {
    std::vector<FilePath> paths;
    if (count == 0)
        return paths;
    paths.reserve(count);
    const FilePath first = uniqueFilePathUnder(root);
    const FilePath folder = first.getParentFolder();
    paths.push_back(first);
    while (paths.size() < count)
        paths.push_back(folder / getUniqueFileName());
    return paths;
}

std::string readFileIntoString(FilePath path) {
    uint64_t size = 0;
    std::unique_ptr<char[]> buffer = readWholeFile(path, size);
    return std::string(buffer.get()); // up to the first zero byte
}

char* readFileIntoBuffer(FilePath path, uint64_t& size) {
    std::unique_ptr<char[]> buffer = readWholeFile(path, size);
    return buffer.release();
}

} // namespace Velmora
