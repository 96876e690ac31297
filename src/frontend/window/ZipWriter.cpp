/*
 * Packs files into a zip archive that is built wholly in memory and written to disk in one go at
 * the end. For each entry the file is read, checksummed and deflated, then its local header and
 * data go to one string while a matching record goes to a second. That second string is appended
 * after the last entry as the central directory, followed by the end record. Any failure is thrown
 * as an exception.
 */
#include "frontend/window/ZipWriter.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <zlib.h>

namespace Velmora::Frontend {

namespace {

// Low byte first, as zip requires whatever the machine's byte order: 0x0800 becomes the bytes 00
// 08.
void put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value & 0xffff));
    put16(out, static_cast<uint16_t>(value >> 16));
}

// Negative window bits (-15) give a bare deflate stream without zlib's header and checksum, which
// is what a zip entry holds.
std::string deflateRaw(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        THROW_EXCEPTION(Exception("Couldn't start compressing"));
    // deflateBound gives the worst-case size, so the single Z_FINISH call below has room to
    // finish; the string is cut to the real length afterwards.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const size_t written = stream.total_out;
    // Runs before the result is checked, so zlib's memory is released on the throwing path too.
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        THROW_EXCEPTION(Exception("Couldn't compress the crash files"));
    out.resize(written);
    return out;
}

} // namespace

void writeZip(const std::string& zipPath, const std::vector<ZipEntry>& entries) {
    std::string archive;
    std::string directory;
    for (const ZipEntry& entry : entries) {
        std::ifstream in(entry.path, std::ios::binary);
        if (!in)
            THROW_EXCEPTION(FileException("Can't read " + entry.path, errno));
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The size fields are 32 bits wide, so 4294967295 bytes is the largest file accepted.
        if (data.size() > 0xffffffffULL)
            THROW_EXCEPTION(FileException("Too large for the crash report: " + entry.path));
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        const std::string packed = deflateRaw(data);
        // Taken before the header is appended, because the directory must point at the header's
        // first byte. With a 5-byte name and 10 packed bytes, the first entry takes 30 + 5 + 10,
        // so the second starts at 45.
        const uint32_t offset = static_cast<uint32_t>(archive.size());
        // Local file header.
        put32(archive, 0x04034b50);
        put16(archive, 20);
        put16(archive, 0x0800); // names are UTF-8
        put16(archive, 8);      // deflate
        put16(archive, 0);
        put16(archive, 0x21); // 1 January 1980
        put32(archive, crc);
        put32(archive, static_cast<uint32_t>(packed.size()));
        put32(archive, static_cast<uint32_t>(data.size()));
        put16(archive, static_cast<uint16_t>(entry.nameInZip.size()));
        put16(archive, 0);
        archive += entry.nameInZip;
        archive += packed;
        // Central directory entry.
        put32(directory, 0x02014b50);
        put16(directory, 20);
        put16(directory, 20);
        put16(directory, 0x0800);
        put16(directory, 8);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, crc);
        put32(directory, static_cast<uint32_t>(packed.size()));
        put32(directory, static_cast<uint32_t>(data.size()));
        put16(directory, static_cast<uint16_t>(entry.nameInZip.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, offset);
        directory += entry.nameInZip;
    }
    const uint32_t directoryOffset = static_cast<uint32_t>(archive.size());
    archive += directory;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<uint16_t>(entries.size()));
    put16(archive, static_cast<uint16_t>(entries.size()));
    put32(archive, static_cast<uint32_t>(directory.size()));
    put32(archive, directoryOffset);
    put16(archive, 0);
    // Opened only now, so an unreadable input throws before an existing zip is truncated.
    std::ofstream out(zipPath, std::ios::binary | std::ios::trunc);
    // The explicit flush brings out errors of buffered data, which the stream's destructor would
    // swallow.
    if (!out.write(archive.data(), static_cast<std::streamsize>(archive.size())) || !out.flush())
        THROW_EXCEPTION(FileException("Can't write " + zipPath, errno));
}

} // namespace Velmora::Frontend
