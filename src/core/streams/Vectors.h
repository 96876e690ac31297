#pragma once
// The list blob: how a list of chunks, watched-file runs or control values travels between users
// and between components as one byte string.
//
//   blob: compress flag (1 byte: 0x01 deflated, anything else plain), then the body, raw Deflate
//         compressed exactly when the list holds more than 50 items
//   body: item count (unsigned 32-bit LE), then per item its size (unsigned 32-bit LE, only for a
//         type without a fixed size) and its toBytes encoding
//
// Counts and sizes come from peers, so reading never reserves or allocates more than the input can
// still deliver: a blob claiming four billion items fails at its first missing item, cheaply.
//
// A list too long to hold in memory (the chunks stored for a buddy, walked from a database cursor)
// is written by the streaming writer: it spools the body through a temporary file, patches the
// count in place at the end, and copies or deflates the file into the destination.

#include "platform/Exceptions.h"
#include "platform/FilePath.h"
#include "streams/Bytes.h"
#include "streams/FileStreams.h"
#include "streams/MemoryStreams.h"
#include "streams/ProgressCallback.h"
#include "streams/Streams.h"
#include "streams/TempFiles.h"
#include "streams/ValueCodecs.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora {

// Lists of more items than this are deflated.
inline constexpr uint32_t MAX_UNCOMPRESSED_VECTOR_ITEMS = 50;
// The most a deflated body may inflate to. A list blob on a buddy connection is at most
// MAX_LIST_BLOB_SIZE (50 MiB); this leaves room for well-compressed lists while keeping a deflate
// bomb from exhausting memory.
inline constexpr size_t MAX_LIST_BODY_SIZE = 256u * 1024u * 1024u;

// The most memory reading one list may take by default, counted as the decoded items' own size
// plus the bytes each encodes (what its strings hold). Bodies can encode millions of tiny items
// that each cost far more decoded than their bytes; callers that know better limits (the network
// layer's receive limits) pass their own.
inline constexpr uint64_t DEFAULT_MAX_DECODED_LIST_BYTES = 128u * 1024u * 1024u;

// Raw Deflate of a body, and its inverse bounded by MAX_LIST_BODY_SIZE. A malformed deflate stream
// fails with Exception "Data is corrupted: " followed by the decompressor's own text.
bytes compress(const std::string& data);
bytes decompress(const std::string& data);
// The same, bounded by limit instead.
bytes decompress(const std::string& data, size_t limit);

// A one-pass source of items, walked once: start, then moveNext before the first item and after
// each one until it answers false. Implementations fail with Exception "Assertion failed." when
// the current item is taken outside the walk or the walk is advanced past its end.
template <class T> class Iterator {
public:
    virtual ~Iterator() = default;
    virtual T getCurrent() = 0;
    virtual bool moveNext() = 0;

    // Exception "Assertion failed." when the walk was started before.
    void start() {
        if (started)
            THROW_EXCEPTION(Exception("Assertion failed."));
        started = true;
    }
    bool isStarted() const { return started; }

private:
    bool started = false;
};

// An Iterator over a list held in memory.
template <class T> class VectorIterator : public Iterator<T> {
public:
    explicit VectorIterator(std::vector<T> items) : items(std::move(items)) {}

    T getCurrent() override {
        if (position == 0 || position > items.size())
            THROW_EXCEPTION(Exception("Assertion failed."));
        return items[position - 1];
    }
    bool moveNext() override {
        if (position > items.size())
            THROW_EXCEPTION(Exception("Assertion failed."));
        ++position;
        return position <= items.size();
    }

private:
    std::vector<T> items;
    size_t position = 0; // 1-based index of the current item; 0 before the first
};

// Holds the path of a spooled file and deletes the file when it goes (a missing file is no error;
// a failure is logged, not thrown). Kept in a shared pointer where a spooled file is handed on, so
// that the file disappears with the last reference.
class TemporaryFile {
public:
    explicit TemporaryFile(FilePath path) : path(std::move(path)) {}
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const FilePath& getPath() const { return path; }
    // Keeps the file: the destructor no longer deletes it.
    void release() { path.clear(); }

private:
    FilePath path;
};

namespace Vectors {

[[noreturn]] void throwCorrupted(const std::string& what);
[[noreturn]] void throwCorruptedItem(const char* field, uint32_t index);
// "Data is corrupted: the list takes more than <limit> bytes decoded".
[[noreturn]] void throwTooLarge(uint64_t limit);

// Reads exactly length bytes into a string, in pieces of at most READ_PIECE bytes so that a size
// claimed by a peer never allocates much more than the stream actually delivers. False when the
// stream ends first.
bool readExactly(InputStream& in, uint64_t length, std::string& out);

// Writes the count over the 4-byte placeholder at the start of a spooled body. FileException (errno)
// "Can't reopen file <path> for adding length", "Couldn't fseek to start of file <path>" or
// "Couldn't write vector size to file <path>".
void patchCount(const FilePath& path, uint32_t count);
// Writes the flag byte, then the spooled body copied (plain) or deflated into out.
void copySpooledBody(const FilePath& path, bool compressed, OutputStream& out, ProgressCallback* progress);

inline uint64_t remainingBound(const InputStream& in, uint64_t consumed) {
    const uint64_t length = in.getLength();
    return length > consumed ? length - consumed : 0;
}

} // namespace Vectors

// Writes the body (count, then the items) to the stream, each piece through its string write.
template <class T> void writeVector(const std::vector<T>& list, OutputStream& out) {
    out.write(toBytes(static_cast<uint32_t>(list.size())));
    for (const T& item : list) {
        const std::string encoded = toBytes(item);
        if constexpr (!hasFixedSize<T>())
            out.write(toBytes(static_cast<uint32_t>(encoded.size())));
        out.write(encoded);
    }
}

// Reads one body from the stream and appends its items to the list (which is not cleared; after a
// failure it may hold the items decoded before it). Bytes after the last item are left unread.
// What the decoded items take is bounded by maxDecodedBytes (see DEFAULT_MAX_DECODED_LIST_BYTES),
// checked item by item: a list that would take more fails as corrupt data.
template <class T>
void readVector(InputStream& in, std::vector<T>& list,
                uint64_t maxDecodedBytes = DEFAULT_MAX_DECODED_LIST_BYTES) {
    std::string field;
    if (!Vectors::readExactly(in, 4, field))
        Vectors::throwCorrupted("not large enough for initial size field");
    const uint32_t count = fromBytes<uint32_t>(field);

    // Each item takes at least its size field or its fixed size, so the stream's length bounds how
    // many can follow; the count alone is never trusted for the reservation, and the reservation
    // stays within the bound in bytes.
    constexpr uint64_t leastItemBytes = hasFixedSize<T>() ? ValueCodec<T>::FIXED_SIZE : 4;
    const uint64_t possible = Vectors::remainingBound(in, 4) / leastItemBytes;
    const uint64_t affordable = maxDecodedBytes / sizeof(T);
    list.reserve(list.size() + static_cast<size_t>(std::min<uint64_t>({count, possible, affordable})));

    uint64_t decodedBytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t size = ValueCodec<T>::FIXED_SIZE;
        if constexpr (!hasFixedSize<T>()) {
            if (!Vectors::readExactly(in, 4, field))
                Vectors::throwCorruptedItem("item size", i);
            size = fromBytes<uint32_t>(field);
        }
        decodedBytes += sizeof(T) + size;
        if (decodedBytes > maxDecodedBytes)
            Vectors::throwTooLarge(maxDecodedBytes);
        if (!Vectors::readExactly(in, size, field))
            Vectors::throwCorruptedItem("item data", i);
        list.push_back(fromBytes<T>(field));
    }
}

// The blob of a list.
template <class T> bytes serialiseVector(const std::vector<T>& list) {
    std::string body;
    MemoryOutputStream out(&body);
    writeVector(list, out);
    const bool compressed = list.size() > MAX_UNCOMPRESSED_VECTOR_ITEMS;
    std::string blob = toBytes(compressed);
    blob += compressed ? compress(body) : body;
    return bytes(std::move(blob));
}

// Appends the items of a blob to the list, within maxDecodedBytes as readVector.
template <class T>
void deserialiseVector(std::string_view blob, std::vector<T>& list,
                       uint64_t maxDecodedBytes = DEFAULT_MAX_DECODED_LIST_BYTES) {
    if (blob.empty())
        Vectors::throwCorrupted("not large enough for compress field");
    const bool compressed = fromBytes<bool>(blob.substr(0, 1));
    std::string body(blob.substr(1));
    if (compressed)
        body = decompress(body);
    MemoryInputStream in(std::move(body));
    readVector(in, list, maxDecodedBytes);
}

// A list that a peer sends with one request, which can need only so many items: refused as corrupt
// data when the body would inflate past maxBodyBytes or its count claims more than maxItems items,
// before any item is decoded. What reading it takes stays within a few times maxBodyBytes however
// well the blob compresses.
template <class T>
void deserialiseBoundedVector(std::string_view blob, std::vector<T>& list, uint32_t maxItems,
                              size_t maxBodyBytes) {
    if (blob.empty())
        Vectors::throwCorrupted("not large enough for compress field");
    const bool compressed = fromBytes<bool>(blob.substr(0, 1));
    std::string body(blob.substr(1));
    if (compressed) {
        try {
            body = decompress(body, maxBodyBytes);
        } catch (InvalidArgException&) {
            Vectors::throwCorrupted("the list is larger than " + std::to_string(maxBodyBytes) + " bytes");
        }
    } else if (body.size() > maxBodyBytes) {
        Vectors::throwCorrupted("the list is larger than " + std::to_string(maxBodyBytes) + " bytes");
    }
    if (body.size() >= 4) {
        const uint32_t count = fromBytes<uint32_t>(std::string_view(body).substr(0, 4));
        if (count > maxItems)
            Vectors::throwCorrupted("the list holds " + std::to_string(count) + " items, more than " +
                                    std::to_string(maxItems));
    }
    MemoryInputStream in(std::move(body));
    readVector(in, list, static_cast<uint64_t>(maxBodyBytes) + static_cast<uint64_t>(maxItems) * sizeof(T));
}

// A body spooled to a temporary file, and its item count.
struct SpooledVector {
    FilePath path;
    uint32_t count = 0;
};

// Walks the iterator once and writes the body into a fresh temporary file: a placeholder count,
// the items, then the real count patched in place. progressUnknown is called once per 100 items.
// When a step fails (the iterator or the callback included) the file is deleted and the exception
// passes on.
template <class T>
SpooledVector writeVectorToTempFile(Iterator<T>& items, ProgressCallback* progress = nullptr) {
    SpooledVector spooled{getTempFilePath(), 0};
    TemporaryFile onFailure(spooled.path);
    {
        FileOutputStream out(spooled.path, false, false);
        out.write(toBytes(uint32_t{0}));
        items.start();
        while (items.moveNext()) {
            const std::string encoded = toBytes(items.getCurrent());
            if constexpr (!hasFixedSize<T>())
                out.write(toBytes(static_cast<uint32_t>(encoded.size())));
            out.write(encoded);
            ++spooled.count;
            if (progress && spooled.count % 100 == 0)
                progress->progressUnknown();
        }
        out.close();
    }
    Vectors::patchCount(spooled.path, spooled.count);
    onFailure.release();
    return spooled;
}

// Writes the whole blob of the iterator's items to out, spooling the body through a temporary file
// that is deleted afterwards. The item count goes to *count when count is not null. The blob has
// the layout of serialiseVector over the same items (byte for byte when it is not deflated).
template <class T>
void serialiseVectorToStream(Iterator<T>& items, OutputStream& out, ProgressCallback* progress = nullptr,
                             uint32_t* count = nullptr) {
    const SpooledVector spooled = writeVectorToTempFile(items, progress);
    TemporaryFile file(spooled.path);
    if (count)
        *count = spooled.count;
    Vectors::copySpooledBody(spooled.path, spooled.count > MAX_UNCOMPRESSED_VECTOR_ITEMS, out, progress);
}

} // namespace Velmora
