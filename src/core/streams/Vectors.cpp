#include "streams/Vectors.h"

#include "platform/Conversions.h"
#include "platform/SharedOpen.h"
#include "platform/Utilities.h"
#include "streams/CopyStream.h"
#include "streams/InputStreamWithProgressCallback.h"
#include "streams/ScopedFile.h"
#include "streams/crypto/Compression.h"

#include <cerrno>
#include <cstdio>

namespace Velmora {

namespace {

// Reads of item data go in pieces of this size, so that memory follows the data actually present.
constexpr uint64_t READ_PIECE = 65536;

} // namespace

bytes compress(const std::string& data) {
    return Cryptography::compressString(data);
}

bytes decompress(const std::string& data) {
    return decompress(data, MAX_LIST_BODY_SIZE);
}

bytes decompress(const std::string& data, size_t limit) {
    try {
        return Cryptography::decompressString(data, limit);
    } catch (ExceptionWithLine&) {
        throw;
    } catch (std::exception& e) {
        // The compression library reports malformed input with exceptions of its own; a blob from a
        // peer must fail like any other corrupt blob.
        THROW_EXCEPTION(Exception(std::string("Data is corrupted: ") + e.what()));
    }
}

TemporaryFile::~TemporaryFile() {
    tryDeleteFile(path);
}

namespace Vectors {

void throwCorrupted(const std::string& what) {
    THROW_EXCEPTION(Exception("Data is corrupted: " + what));
}

void throwTooLarge(uint64_t limit) {
    throwCorrupted("the list takes more than " + ui64tos(limit) + " bytes decoded");
}

void throwCorruptedItem(const char* field, uint32_t index) {
    throwCorrupted(std::string("not large enough for ") + field + " of item # " + uitos(index));
}

bool readExactly(InputStream& in, uint64_t length, std::string& out) {
    out.clear();
    while (out.size() < length) {
        const uint64_t piece = std::min<uint64_t>(length - out.size(), READ_PIECE);
        const size_t start = out.size();
        out.resize(start + piece);
        const uint32_t got = in.read(out.data() + start, static_cast<uint32_t>(piece));
        if (got != piece) {
            out.resize(start + got);
            return false;
        }
    }
    return true;
}

void patchCount(const FilePath& path, uint32_t count) {
    ScopedFile file(Platform::sharedOpen(path, "r+b", Platform::ShareMode::DenyWriters), false);
    if (!file.get())
        THROW_EXCEPTION(FileException("Can't reopen file " + path.toUTF8() + " for adding length", errno));
    if (std::fseek(file.get(), 0, SEEK_SET) != 0)
        THROW_EXCEPTION(FileException("Couldn't fseek to start of file " + path.toUTF8(), errno));
    const std::string encoded = toBytes(count);
    // The count is only in the file once the buffer is flushed: a failing flush must not leave a
    // blob that claims no items.
    if (std::fwrite(encoded.data(), 1, encoded.size(), file.get()) != encoded.size() ||
        std::fflush(file.get()) != 0)
        THROW_EXCEPTION(FileException("Couldn't write vector size to file " + path.toUTF8(), errno));
    file.close();
}

void copySpooledBody(const FilePath& path, bool compressed, OutputStream& out, ProgressCallback* progress) {
    out.write(toBytes(compressed));
    FileInputStream in(path);
    InputStreamWithProgressCallback reporting(&in, progress);
    if (compressed)
        Cryptography::compressStream(reporting, out);
    else
        copyStream(reporting, out);
    in.close();
}

} // namespace Vectors

} // namespace Velmora
